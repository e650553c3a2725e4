// The check before an installation (zorvak-installer --check) against the real
// MariaDB server, the stand-in vendor service and download site, and the
// stand-in docker: what it finds, that it only reads, and that its plan is what
// the run then sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "database/online.h"
#include "database/prepare.h"
#include "e2e/installer_run.h"
#include "standin/download_site.h"
#include "support/private_server.h"
#include "support/test_db.h"
#include "support/transcript.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace support;

constexpr std::uint64_t kArchiveSize = kUsualArchiveSize;
const std::string kDbPassword = "Check-pw-9";

// The answers of the run, for the database of `params`.
std::string answersFor(const db::ConnectParams& params, const std::string& recordings) {
  Answers answers;
  answers.port = params.port;
  answers.dbname = params.dbname;
  answers.user = params.user;
  answers.password = params.password;
  answers.recordings = recordings;
  return answers.text();
}

// The report without its colours.
std::string plain(const std::string& out) {
  return std::regex_replace(normalised(out), std::regex("\x1b\\[[0-9;]*m"), "");
}

// Every statement of the check is a read, every docker call a read, and the
// working directory holds nothing new but the run's log.
void expectReadOnly(const std::vector<std::string>& statements, const std::string& argsFile,
                    const std::string& workDir) {
  for (const std::string& statement : statements) {
    EXPECT_TRUE(isRead(statement)) << "the check sent: " << statement;
  }
  for (const auto& call : dockerCalls(argsFile)) {
    ASSERT_FALSE(call.empty());
    const bool read = call[0] == "version" || call[0] == "info" ||
                      (call[0] == "container" && call.size() > 1 && call[1] == "inspect");
    EXPECT_TRUE(read) << "the check ran docker " << call[0];
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(workDir)) {
    const std::string name = entry.path().filename().string();
    if (name != ".docker-args") files.push_back(name);
  }
  EXPECT_EQ(files, std::vector<std::string>{"zorvak-installer.log"});
}

// A statement of a plan that the check printed: the line "-- <message>" it
// follows, and its text, up to the next such line or a blank line.
struct PrintedStatement {
  std::string line;
  std::string text;
};

// The statements of the plan that the check printed after the heading that
// ends with `start`, up to the docker commands' plan.
std::vector<PrintedStatement> printedStatements(const std::string& out, const std::string& start) {
  size_t at = out.find(start);
  if (at == std::string::npos) return {};
  at += start.size();
  const size_t end = out.find("\n\nПлан: команды docker", at);
  std::vector<PrintedStatement> statements;
  std::istringstream lines(out.substr(at, end - at));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("-- ")) {
      statements.push_back({line, ""});
    } else if (!statements.empty()) {
      std::string& text = statements.back().text;
      text += (text.empty() ? "" : "\n") + line;
    }
  }
  return statements;
}

// The statements of the plan that the check printed, as the server logs them.
std::vector<std::string> printedPlan(const std::string& out) {
  std::vector<std::string> statements;
  for (const PrintedStatement& each : printedStatements(out, "в каком их отправит установка\n\n")) {
    statements.push_back(asLogged(each.text));
  }
  return statements;
}

class Check : public UsualCustomerRun {
 protected:

  Captured check(const std::string& input, std::map<std::string, std::string> env = {}) {
    return runInstaller({.input = input,
                         .env = std::move(env),
                         .workDir = work_.path(),
                         .dockerArgsFile = argsFile_,
                         .arguments = {"--check"}});
  }

  // The installer with `arguments` on `input`, in the check's directory, with
  // its stand-in docker.
  Captured runWith(const std::string& input, std::vector<std::string> arguments) {
    return runInstaller({.input = input,
                         .workDir = work_.path(),
                         .dockerArgsFile = argsFile_,
                         .arguments = std::move(arguments)});
  }

  // --check --online on `scratch`, then --online: each must go through, and
  // what --online sent, as the server's general log holds it, must be the
  // check's plan. The check's output, its colours taken out.
  std::string checkThenOnline(ScratchDatabase& scratch);
  // The same, as `account`.
  std::string checkThenOnline(ScratchDatabase& scratch, TestAccount& account);

};

std::string grantAllOn(const ScratchDatabase& scratch) {
  return "ALL PRIVILEGES ON " + quoteIdentifier(scratch.name()) + ".*";
}

TEST_F(Check, AsteriskDatabasePassesAndTheRunSendsExactlyThePlan) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.exec(
      "INSERT INTO cdr (calldate, src, dst, recordingfile) VALUES "
      "('2024-05-01 10:00:00', '101', '202', 'a.wav')");
  TestAccount account({grantAllOn(scratch)});
  startGeneralLog();
  const std::string input = answersFor(account.params(scratch.name()), "/srv/записи");

  Captured checked = check(input);
  EXPECT_EQ(checked.exitStatus, 0) << escaped(checked.out) << escaped(checked.err);
  const std::string out = plain(checked.out);
  EXPECT_NE(out.find("Итог: препятствий для установки нет."), std::string::npos) << out;
  EXPECT_EQ(out.find("[стоп]"), std::string::npos) << out;
  // The same questions as the run, then the report.
  EXPECT_NE(out.find("Введите ваш уникальный ZorvakID: "), std::string::npos);
  EXPECT_NE(out.find("[ок]     Сервисы Zorvak: версия системы статистики 2.3"), std::string::npos)
      << out;
  EXPECT_NE(
      out.find("[учесть] Записи разговоров: каталога /srv/записи нет, Docker создаст его пустым"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("таблица cdr (около 1 строк"), std::string::npos) << out;
  EXPECT_NE(out.find("-- Создаю триггер на filename...   \n"), std::string::npos) << out;
  EXPECT_NE(out.find("/docker load -i " + work_.path() + "/quorvel_local_2.3.tgz\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" run --name=quorvel_local_2.3 -p 8768:80 -v "
                     "'/srv/записи:/var/www/html/public/user/F12345/some/path/to/files/' "
                     "--restart=always -d quorvel_local_2.3\n"),
            std::string::npos)
      << out;
  // The administrator's password never shows: the plan has *** in its place.
  EXPECT_NE(out.find("'admin@romashka.ru', ***, "), std::string::npos) << out;
  expectReadOnly(loggedStatements(account.user()), argsFile_, work_.path());
  // The log keeps the plan's size, never a value bound to a statement.
  const std::string log = readFile(work_.path() + "/zorvak-installer.log");
  EXPECT_NE(log.find(" check plan of 38 statements shown\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("admin@romashka.ru"), std::string::npos) << log;
  const std::vector<std::string> planned = printedPlan(checked.out);
  ASSERT_FALSE(planned.empty()) << out;
  const size_t checkStatements = loggedStatements(account.user()).size();

  Captured run =
      runInstaller({.input = input, .workDir = work_.path(), .dockerArgsFile = argsFile_});
  ASSERT_EQ(run.exitStatus, 0) << escaped(run.out) << escaped(run.err);
  const std::vector<std::string> logged = loggedStatements(account.user());
  const std::vector<std::string> ran(logged.begin() + checkStatements, logged.end());
  // All that the run sent, reads included, is pinned; its changes are the plan.
  EXPECT_EQ(differenceFromPinned(pinnedList(ran, scratch.name()),
                                 ZORVAK_DATABASE_TESTDATA "/run-after-check.sql"),
            "");
  std::vector<std::string> sent;
  for (const std::string& statement : ran) {
    if (!isRead(statement)) sent.push_back(statement);
  }
  for (std::string& statement : sent) {
    if (statement.starts_with("INSERT INTO `a_user`")) {
      statement =
          std::regex_replace(statement, std::regex(R"('admin@romashka\.ru', '(?:[^'\\]|\\.)*', )"),
                             "'admin@romashka.ru', ***, ");
    }
  }
  EXPECT_EQ(planned, sent);
}

struct Finding {
  const char* name;
  std::vector<std::string> setUp;
  std::vector<std::string> lines;  // each in the report
};

void PrintTo(const Finding& each, std::ostream* out) { *out << each.name; }

class CheckFinds : public Check, public ::testing::WithParamInterface<Finding> {};

TEST_P(CheckFinds, WhatStopsTheRun) {
  ScratchDatabase scratch;
  scratch.execAll(GetParam().setUp);
  TestAccount account({grantAllOn(scratch)});
  startGeneralLog();
  Captured checked = check(answersFor(account.params(scratch.name()), ""));
  EXPECT_EQ(checked.exitStatus, 1) << escaped(checked.out) << escaped(checked.err);
  const std::string out = plain(checked.out);
  for (const std::string& line : GetParam().lines) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin\n" << out;
  }
  EXPECT_NE(out.find("Итог: установка сейчас не пройдёт"), std::string::npos) << out;
  expectReadOnly(loggedStatements(account.user()), argsFile_, work_.path());
}

INSTANTIATE_TEST_SUITE_P(
    Databases, CheckFinds,
    ::testing::Values(
        Finding{.name = "fourByteCharacterInUtf8mb4Cdr",
                .setUp = {"CREATE TABLE cdr (calldate DATETIME NOT NULL, clid VARCHAR(80) NOT NULL "
                          "DEFAULT '', src VARCHAR(80) NOT NULL DEFAULT '', recordingfile "
                          "VARCHAR(255) NOT NULL DEFAULT '') ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
                          "INSERT INTO cdr (calldate, clid, src) VALUES ('2024-01-01', "
                          "CONCAT('Ива', CONVERT(0xF09F9880 USING utf8mb4)), '101'), "
                          "('2024-01-02', 'plain', '102'), ('2024-01-03', "
                          "CONVERT(0xF09F8E89 USING utf8mb4), '103')"},
                .lines = {"[стоп]   БД: в таблице cdr, поле clid, строк с символами вне utf8 "
                          "(четыре байта, например эмодзи): 2; перевод таблицы в utf8 сервер "
                          "отклонит\n         Что сделать: исправьте или удалите эти строки до "
                          "установки\n"}},
        Finding{.name = "seedRowsAlreadyThere",
                .setUp = {"CREATE TABLE a_company (id INT PRIMARY KEY, d_id VARCHAR(255))",
                          "INSERT INTO a_company VALUES (512, 'x')"},
                .lines = {"[стоп]   БД: система статистики уже установлена для этой компании"}},
        Finding{.name = "tableInPlaceOfAView",
                .setUp = {"CREATE TABLE `F12345_cel` (a INT)"},
                .lines = {"[стоп]   БД: F12345_cel — не view, а BASE TABLE"}},
        // What a stopped --online left: the run without it would change the
        // half-made live table.
        Finding{.name = "unfinishedOnlineRebuild",
                .setUp = {"CREATE TABLE zorvak_online_rebuilds (table_name VARCHAR(64) PRIMARY "
                          "KEY, stage VARCHAR(16), fills_filename TINYINT, trigger_timing "
                          "VARCHAR(6), trigger_event VARCHAR(6), trigger_body LONGTEXT, "
                          "first_new_id BIGINT, numbered TINYINT, kept_rows BIGINT, kept_top_id "
                          "BIGINT, copied_rows BIGINT, copied_to BIGINT, mid_rows BIGINT, "
                          "mid_top_id BIGINT, moved_rows BIGINT, moved_to BIGINT, fill_top_id "
                          "BIGINT, filled_to BIGINT)",
                          "INSERT INTO zorvak_online_rebuilds (table_name, stage) VALUES "
                          "('cdr', 'moving'), ('cel', 'finished')",
                          "CREATE TABLE zorvak_old_cdr (calldate DATETIME)",
                          "CREATE TABLE zorvak_mid_cdr (id INT)",
                          "CREATE TABLE zorvak_old_cel (id INT)"},
                .lines = {"[стоп]   БД: перестройка таблицы cdr, начатая установкой с --online, не "
                          "закончена (этап moving); рядом остались таблицы zorvak_old_cdr, "
                          "zorvak_mid_cdr\n         Что сделать: запустите установку с --online "
                          "ещё раз: она закончит перестройку\n"}},
        Finding{.name = "workingTablesWithoutTheirRecord",
                .setUp = {"CREATE TABLE zorvak_old_queue_log (id INT)",
                          "CREATE TABLE zorvak_rows_queue_log (zorvak_row INT)"},
                .lines = {"[стоп]   БД: рядом с таблицей queue_log остались таблицы прежней "
                          "перестройки с --online (zorvak_old_queue_log, zorvak_rows_queue_log), а "
                          "записи о ней нет\n"}}),
    [](const ::testing::TestParamInfo<Finding>& info) { return std::string(info.param.name); });

// The report opens with the answers the check acted on, never the password: an
// answers file that lacks its port line shows every later answer one place up.
TEST_F(Check, ReportOpensWithTheAnswersItActedOn) {
  ScratchDatabase scratch;
  Answers answers = testServerAnswers(scratch.name());
  answers.recordings = "/srv/записи";
  Captured complete = check(answers.text());
  std::string out = plain(complete.out);
  const std::string opening =
      "Результаты проверки:\n\n"
      "Ответы, с которыми сделана проверка (пароль не показан):\n"
      "  ZorvakID: F12345\n"
      "  IP-адрес сервера БД: 127.0.0.1\n"
      "  порт сервера БД: " +
      answers.port +
      "\n"
      "  имя БД: " +
      scratch.name() +
      "\n"
      "  имя пользователя БД: " +
      answers.user +
      "\n"
      "  путь к файлам записей разговоров: /srv/записи\n\n";
  EXPECT_NE(out.find(opening), std::string::npos) << out;
  EXPECT_EQ(complete.out.find(answers.password), std::string::npos) << out;

  // The same file without the port line: the database's name was taken for the
  // port, the user's for the database, the password for the user (and the
  // recordings line, another one here, for the password).
  answers.recordings = "/srv/другие-записи";
  std::string shifted = answers.text();
  const std::string portLine = "\n" + answers.port + "\n";
  shifted.replace(shifted.find(portLine), portLine.size(), "\n");
  out = plain(check(shifted).out);
  EXPECT_NE(
      out.find("  порт сервера БД: " + scratch.name() + "\n" + "  имя БД: " + answers.user + "\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("[стоп]   БД: подключиться не удалось"), std::string::npos) << out;
}

TEST_F(Check, AccountWithoutTheRightsStops) {
  ScratchDatabase scratch;
  TestAccount account({"SELECT, INSERT, CREATE ON " + quoteIdentifier(scratch.name()) + ".*"});
  Captured checked = check(answersFor(account.params(scratch.name()), ""));
  EXPECT_EQ(checked.exitStatus, 1);
  const std::string out = plain(checked.out);
  EXPECT_NE(out.find("[стоп]   БД: у пользователя " + account.user() +
                     " нет прав ALTER, CREATE VIEW, DROP на базу " + scratch.name() +
                     " (первым их потребует шаг «Создаю поле "),
            std::string::npos)
      << out;
  expectReadOnly(loggedStatements(account.user()), argsFile_, work_.path());
}

// --check --online: each table that the run would alter and that holds rows is
// to be rebuilt beside the live one; the report says so with the space the
// kept copy takes, and the plan is --online's, in its order: the rebuild,
// then the steps, which no longer change the rebuilt table.
TEST_F(Check, OnlineReportsEachRebuildAndItsKeptCopy) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.exec("INSERT INTO cdr (calldate, src, dst, recordingfile) VALUES "
               "('2024-05-01 10:00:00', '101', '202', 'a.wav')");
  TestAccount account({grantAllOn(scratch)});
  startGeneralLog();
  Captured checked =
      runWith(answersFor(account.params(scratch.name()), ""), {"--check", "--online"});
  EXPECT_EQ(checked.exitStatus, 0) << escaped(checked.out) << escaped(checked.err);
  const std::string out = plain(checked.out);
  EXPECT_NE(out.find("[учесть] БД: таблица cdr (около 1 строк, "), std::string::npos) << out;
  EXPECT_NE(out.find(") будет перестроена рядом с рабочей одним копированием; прежняя останется "
                     "как zorvak_old_cdr и займёт около "),
            std::string::npos)
      << out;
  // The window in which the old records are out of the live table, and what to pause for it.
  EXPECT_NE(out.find(", пока её не удалят; от первой подмены до второй (около 1 с) прежние записи "
                     "будут только в zorvak_old_cdr: отчёты их не увидят, а удаления и "
                     "исправления других программ их не коснутся — приостановите на это время "
                     "задания, которые чистят или правят таблицу\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nПлан --online: запросы к БД " + scratch.name() +
                     " в том порядке, в каком их отправит установка с --online\n\n"
                     "-- записи перестроек: каждый этап и каждая порция строк записываются в "
                     "zorvak_online_rebuilds (REPLACE INTO), порция — в одной транзакции со своей "
                     "записью\nCREATE TABLE IF NOT EXISTS `zorvak_online_rebuilds` ("),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("-- Перестраиваю таблицу cdr рядом с рабочей...\n"
                     "DROP TABLE IF EXISTS `zorvak_new_cdr`\n"
                     "-- таблица zorvak_new_cdr с изменениями установки\n"
                     "CREATE TABLE `zorvak_new_cdr` LIKE `cdr`\n"
                     "-- таблица zorvak_new_cdr с изменениями установки\n"
                     "ALTER TABLE `zorvak_new_cdr` ADD `comment_id` INT NOT NULL DEFAULT '0';\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("RENAME TABLE `cdr` TO `zorvak_old_cdr`, `zorvak_new_cdr` TO `cdr`\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\nПлан: запросы к БД"), std::string::npos) << out;
  const std::size_t steps = out.find(
      "-- нумерация удаляется (копия сверена с zorvak_old_cdr до подмены)\n"
      "DROP TABLE IF EXISTS `zorvak_rows_cdr`\n-- Создаю таблицу  a_comments\n");
  ASSERT_NE(steps, std::string::npos) << out;
  const std::string after = out.substr(steps);
  EXPECT_NE(after.find("INSERT INTO"), std::string::npos) << "the seed rows follow";
  EXPECT_NE(after.find("CREATE OR REPLACE VIEW"), std::string::npos) << "the views follow";
  EXPECT_EQ(after.find("ALTER TABLE `cdr`"), std::string::npos) << after;
  EXPECT_EQ(after.find("ALTER TABLE cdr "), std::string::npos) << after;
  EXPECT_EQ(after.find("CREATE TRIGGER"), std::string::npos) << after;
  expectReadOnly(loggedStatements(account.user()), argsFile_, work_.path());
}

// A statement of --online's plan, as the server logs it, and its marks: sent
// more than once, or not at all.
struct OnlineStatement {
  std::string text;
  bool repeats = false;
  bool optional = false;
};

// The statements of --online's plan that the check printed: each follows a
// line "-- <what it does>[ marks]".
std::vector<OnlineStatement> printedOnlinePlan(const std::string& out) {
  std::vector<OnlineStatement> statements;
  for (const PrintedStatement& each :
       printedStatements(out, "в каком их отправит установка с --online\n\n")) {
    if (each.text.empty()) continue;  // a line that announces what follows
    statements.push_back({.text = asLogged(each.text),
                          .repeats = each.line.find("может повторяться]") != std::string::npos,
                          .optional = each.line.find("[если нужно") != std::string::npos});
  }
  return statements;
}

// Whether the server logged `sent` for the planned `planned`: the same bytes,
// but where the plan writes what the run reads first (<…>), a value sent
// beside the statement (?) or the administrator's password (***): any text
// there. The text between them is found in its order, each piece as early as
// it can be and later where the rest then does not match.
bool sentAsPlanned(std::string_view planned, std::string_view sent) {
  // The plan's fixed pieces, between its stand-ins.
  std::vector<std::string> pieces(1);
  for (std::size_t at = 0; at < planned.size(); ++at) {
    const std::size_t close = planned[at] == '<' ? planned.find('>', at) : std::string_view::npos;
    std::size_t standIn = 0;
    if (close != std::string_view::npos) {
      standIn = close - at + 1;
    } else if (planned[at] == '?') {
      standIn = 1;
    } else if (planned.substr(at, 3) == "***") {
      standIn = 3;
    }
    if (standIn == 0) {
      pieces.back() += planned[at];
      continue;
    }
    pieces.emplace_back();
    at += standIn - 1;
  }
  if (pieces.size() == 1) return sent == pieces.front();
  if (!sent.starts_with(pieces.front()) || !sent.ends_with(pieces.back()) ||
      sent.size() < pieces.front().size() + pieces.back().size()) {
    return false;
  }
  // Between the first piece and the last: each middle piece at its first
  // place after the one before; where they all fit so, the statement matches
  // (a later place for a piece leaves less room for those after it).
  std::size_t from = pieces.front().size();
  const std::size_t end = sent.size() - pieces.back().size();
  for (std::size_t each = 1; each + 1 < pieces.size(); ++each) {
    const std::size_t found = sent.substr(0, end).find(pieces[each], from);
    if (found == std::string_view::npos) return false;
    from = found + pieces[each].size();
  }
  return true;
}

// Where what --online sent parts from its plan; empty where every statement
// it sent that changes something is the plan's next one, or the last one
// again where that one is marked to repeat, and every statement the plan does
// not mark as maybe left out was sent. The record's REPLACE INTO after each
// stage and batch, the batches' transactions and the session's settings,
// which the plan says once, are not compared.
std::string differenceFromOnlinePlan(const std::vector<OnlineStatement>& plan,
                                     const std::vector<std::string>& logged) {
  size_t at = 0;
  std::vector<bool> sent(plan.size(), false);
  for (const std::string& statement : logged) {
    if (isRead(statement) || statement.starts_with("REPLACE INTO `zorvak_online_rebuilds`") ||
        statement == "START TRANSACTION" || statement == "COMMIT" || statement == "ROLLBACK" ||
        statement.starts_with("SET ")) {
      continue;
    }
    // A swap that the server left half made is mended at once by renaming the
    // live table back, which no plan can foresee.
    const bool putBack = (statement.starts_with("RENAME TABLE `zorvak_old_") ||
                          statement.starts_with("RENAME TABLE `zorvak_mid_")) &&
                         statement.find(',') == std::string::npos;
    if (putBack) continue;
    while (true) {
      if (at == plan.size()) return "sent after the plan's end: " + statement;
      if (sentAsPlanned(plan[at].text, statement)) {
        sent[at] = true;
        if (!plan[at].repeats) ++at;
        break;
      }
      if (plan[at].optional || (plan[at].repeats && sent[at])) {
        ++at;
        continue;
      }
      return "sent: " + statement + "\nwhere the plan has: " + plan[at].text;
    }
  }
  for (; at < plan.size(); ++at) {
    if (!plan[at].optional && !sent[at]) return "planned and not sent: " + plan[at].text;
  }
  return "";
}

std::string Check::checkThenOnline(ScratchDatabase& scratch) {
  TestAccount account({grantAllOn(scratch)});
  return checkThenOnline(scratch, account);
}

std::string Check::checkThenOnline(ScratchDatabase& scratch, TestAccount& account) {
  startGeneralLog();
  const std::string input = answersFor(account.params(scratch.name()), "");
  Captured checked = runWith(input, {"--check", "--online"});
  EXPECT_EQ(checked.exitStatus, 0) << escaped(checked.out) << escaped(checked.err);
  const std::string out = plain(checked.out);
  const std::vector<OnlineStatement> plan = printedOnlinePlan(out);
  EXPECT_FALSE(plan.empty()) << out;
  const size_t checkStatements = loggedStatements(account.user()).size();

  Captured run = runWith(input, {"--online"});
  EXPECT_EQ(run.exitStatus, 0) << escaped(run.out) << escaped(run.err);
  const std::vector<std::string> logged = loggedStatements(account.user());
  const std::vector<std::string> ran(logged.begin() + checkStatements, logged.end());
  EXPECT_EQ(differenceFromOnlinePlan(plan, ran), "") << out;
  return out;
}

// --check --online prints what --online sends: the rebuild of cdr, stage by
// stage, from the same functions that make the ladder's statements, then the
// steps; and --online, run after it on the same database, sends exactly that,
// as the server's general log holds it.
TEST_F(Check, OnlinePlanIsWhatOnlineSends) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.exec("INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) SELECT "
               "'2024-05-01' + INTERVAL seq MINUTE, seq % 30, seq % 40, CONCAT('u.', seq), "
               "CONCAT('r', seq, '.wav') FROM seq_1_to_7000");
  checkThenOnline(scratch);
}

// An --online stopped half-way through its copy (by a disk that filled) is
// finished by the next one from the stage its record holds: the check's plan
// shows what is left from that stage on, and --online sends exactly that.
TEST_F(Check, OnlinePlanFinishesWhatAStoppedOnlineLeft) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.exec("INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) SELECT "
               "'2024-05-01' + INTERVAL seq MINUTE, seq % 30, seq % 40, CONCAT('u.', seq), "
               "CONCAT('r', seq, '.wav') FROM seq_1_to_7000");
  {
    db::Connection conn = scratch.connect();
    std::uint64_t copied = 0;
    database::RebuildReport report;
    report.progress = [&](std::string_view, std::uint64_t rows, std::uint64_t) { copied = rows; };
    report.freeRoom = [&]() -> std::optional<database::FreeRoom> {
      return database::FreeRoom{.directory = "/var/lib/mysql/",
                                .free = copied >= 5000 ? 0 : database::kRoomReserve};
    };
    Status stopped = database::prepareDatabaseOnline(conn, {}, scratch.name(), "F12345", report);
    ASSERT_FALSE(stopped);
    ASSERT_EQ(scratch.column("SELECT stage FROM zorvak_online_rebuilds"),
              std::vector<std::string>{"copying"});
  }
  const std::string out = checkThenOnline(scratch);
  EXPECT_NE(out.find("--online\n\n-- Продолжаю перестройку таблицы cdr с этапа copying...\n"
                     "-- вторая пустая копия, для прежних строк\n"
                     "CREATE TABLE IF NOT EXISTS `zorvak_new_cdr` LIKE `cdr`\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM cdr"), std::vector<std::string>{"7000"});
}

// Where --online stopped: the stage that the rebuild of cdr had just
// recorded, before any of that stage's work.
struct StopPoint {
  database::Stage stage;
  // What the check's plan shows first, after its heading.
  std::string opening;
};

void PrintTo(const StopPoint& each, std::ostream* out) {
  *out << database::stageName(each.stage);
}

// What a stop at a stage throws out of the run, as a kill there would end it.
struct Stopped {};

class CheckAfterAStop : public Check, public ::testing::WithParamInterface<StopPoint> {};

// --online stopped at each stage that its rebuild of cdr records (the cdr of
// a PBX without the filename trigger, which the rebuild makes and back-fills):
// --check --online then plans what the next --online sends from there, the
// restart of a rebuild stopped while it was built included, and that
// --online, run after it, sends exactly the plan, as the server's general
// log holds it, and finishes the rebuild.
TEST_P(CheckAfterAStop, OnlinePlanIsWhatTheNextOnlineSends) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.exec("INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) SELECT "
               "'2024-05-01' + INTERVAL seq MINUTE, seq % 30, seq % 40, CONCAT('u.', seq), "
               "CONCAT('r', seq, '.wav') FROM seq_1_to_7000");
  // As the account that the check and the next run use: the trigger that
  // the rebuild makes is that account's.
  TestAccount account({grantAllOn(scratch)});
  {
    Result<db::Connection> opened = db::Connection::open(account.params(scratch.name()));
    ASSERT_TRUE(opened) << opened.error().text;
    db::Connection& conn = *opened;
    ASSERT_TRUE(conn.ping());
    database::RebuildReport report;
    report.stage = [](std::string_view table, database::Stage stage) {
      if (table == "cdr" && stage == GetParam().stage) throw Stopped{};
    };
    try {
      Status ran = database::prepareDatabaseOnline(conn, {}, scratch.name(), "F12345", report);
      FAIL() << "not stopped: " << (ran ? std::string("done") : ran.error().text);
    } catch (const Stopped&) {
    }
  }
  ASSERT_EQ(scratch.column("SELECT stage FROM zorvak_online_rebuilds WHERE table_name = 'cdr'"),
            std::vector<std::string>{std::string(database::stageName(GetParam().stage))});
  const std::string out = checkThenOnline(scratch, account);
  EXPECT_NE(out.find("--online\n\n" + GetParam().opening), std::string::npos) << out;
  EXPECT_EQ(scratch.column("SELECT stage FROM zorvak_online_rebuilds WHERE table_name = 'cdr'"),
            std::vector<std::string>{"finished"});
  EXPECT_EQ(scratch.column("SELECT COUNT(*) = 7000 AND SUM(filename = recordingfile) = 7000 "
                           "FROM cdr"),
            std::vector<std::string>{"1"});
}

StopPoint continuedFrom(database::Stage stage) {
  return {stage, "-- Продолжаю перестройку таблицы cdr с этапа " +
                     std::string(database::stageName(stage)) + "...\n"};
}

INSTANTIATE_TEST_SUITE_P(
    Stages, CheckAfterAStop,
    ::testing::Values(
        StopPoint{database::Stage::building,
                  "-- Перестройка таблицы cdr, остановленная на этапе building, начинается "
                  "заново...\n-- перестройка, остановленная до подмены, начинается заново: "
                  "построенная zorvak_new_cdr удаляется\nDROP TABLE IF EXISTS `zorvak_new_cdr`\n"
                  "-- и её запись\nDELETE FROM `zorvak_online_rebuilds` WHERE `table_name` = ?\n"},
        continuedFrom(database::Stage::swapping), continuedFrom(database::Stage::copying),
        continuedFrom(database::Stage::indexing), continuedFrom(database::Stage::secondSwap),
        continuedFrom(database::Stage::moving), continuedFrom(database::Stage::trigger),
        continuedFrom(database::Stage::filling), continuedFrom(database::Stage::verifying)),
    [](const ::testing::TestParamInfo<StopPoint>& info) {
      return std::string(database::stageName(info.param.stage));
    });

// An --online stopped during its copy, whose kept table a DBA then dropped
// (having backed it up): the check stops on it with the run's own words, the
// run refuses before it writes anything, and once the table is back under its
// name the next --online finishes.
TEST_F(Check, OnlineNamesAWorkingTableDroppedByHandAsTheRunDoes) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.exec("INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) SELECT "
               "'2024-05-01' + INTERVAL seq MINUTE, seq % 30, seq % 40, CONCAT('u.', seq), "
               "CONCAT('r', seq, '.wav') FROM seq_1_to_7000");
  {
    db::Connection conn = scratch.connect();
    std::uint64_t copied = 0;
    database::RebuildReport report;
    report.progress = [&](std::string_view, std::uint64_t rows, std::uint64_t) { copied = rows; };
    report.freeRoom = [&]() -> std::optional<database::FreeRoom> {
      return database::FreeRoom{.directory = "/var/lib/mysql/",
                                .free = copied >= 5000 ? 0 : database::kRoomReserve};
    };
    ASSERT_FALSE(database::prepareDatabaseOnline(conn, {}, scratch.name(), "F12345", report));
  }
  scratch.execAll({"CREATE TABLE backup_old_cdr LIKE zorvak_old_cdr",
                   "INSERT INTO backup_old_cdr SELECT * FROM zorvak_old_cdr",
                   "DROP TABLE zorvak_old_cdr"});
  TestAccount account({grantAllOn(scratch)});
  const std::string input = answersFor(account.params(scratch.name()), "");
  Captured checked = runWith(input, {"--check", "--online"});
  EXPECT_EQ(checked.exitStatus, 1) << escaped(checked.out) << escaped(checked.err);
  EXPECT_NE(plain(checked.out).find("[стоп]   БД: таблицы zorvak_old_cdr нет: её удалили вручную, "
                                    "а в ней прежние записи cdr, ещё не скопированные, которых "
                                    "больше нигде нет"),
            std::string::npos)
      << plain(checked.out);
  EXPECT_NE(plain(checked.out).find("верните zorvak_old_cdr из резервной копии под тем же именем"),
            std::string::npos)
      << plain(checked.out);

  const std::vector<std::string> before = scratch.tables();
  Captured refused = runWith(input, {"--online"});
  EXPECT_EQ(refused.exitStatus, 1) << escaped(refused.out);
  EXPECT_NE(plain(refused.out).find(
                "Таблицы zorvak_old_cdr нет: её удалили вручную, а в ней прежние записи cdr, ещё "
                "не скопированные, которых больше нигде нет. Ничего не изменено.\nЧто делать: "
                "верните zorvak_old_cdr из резервной копии под тем же именем и запустите "
                "установку с --online ещё раз.\n"),
            std::string::npos)
      << escaped(refused.out);
  EXPECT_EQ(scratch.tables(), before);

  scratch.exec("RENAME TABLE backup_old_cdr TO zorvak_old_cdr");
  Captured finished = runWith(input, {"--online"});
  EXPECT_EQ(finished.exitStatus, 0) << escaped(finished.out) << escaped(finished.err);
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM cdr"), std::vector<std::string>{"7000"});
}

// An account with every right that the run needs, but not DELETE, which the
// rebuilds need to strike off the indexes they set aside: the check stops on
// it, and --online refuses before it writes anything.
TEST_F(Check, OnlineStopsOnARightThatOnlyTheRebuildsNeed) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.exec("INSERT INTO cdr (calldate, src, dst, recordingfile) VALUES "
               "('2024-05-01 10:00:00', '101', '202', 'a.wav')");
  TestAccount account({"SELECT, INSERT, UPDATE, CREATE, ALTER, DROP, TRIGGER, CREATE VIEW ON " +
                       quoteIdentifier(scratch.name()) + ".*"});
  const std::string input = answersFor(account.params(scratch.name()), "");
  Captured checked = runWith(input, {"--check", "--online"});
  EXPECT_EQ(checked.exitStatus, 1) << escaped(checked.out);
  EXPECT_NE(plain(checked.out).find("[стоп]   БД: у пользователя " + account.user() +
                                    " нет прав DELETE на базу " + scratch.name() +
                                    " (первым их потребует шаг «Перестраиваю таблицу cdr рядом с "
                                    "рабочей...»)"),
            std::string::npos)
      << plain(checked.out);

  // The run without --online needs no DELETE; --online refuses before any write.
  const std::vector<std::string> tables = scratch.tables();
  Captured run = runWith(input, {"--online"});
  EXPECT_EQ(run.exitStatus, 1) << escaped(run.out) << escaped(run.err);
  EXPECT_NE(plain(run.out).find("У пользователя " + account.user() + " нет прав DELETE на базу " +
                                scratch.name() +
                                ", нужных для перестройки таблиц без остановки.\nВыдайте права: "
                                "GRANT DELETE ON `" + scratch.name() + "`.* TO '" +
                                account.user() + "'@'<хост>';"),
            std::string::npos)
      << escaped(run.out);
  EXPECT_EQ(scratch.tables(), tables);
}

// A table that cannot be rebuilt without losing what ties to it: the check
// stops on it, and the online run refuses before it writes anything.
TEST_F(Check, OnlineRefusesATableWithForeignKeysBeforeAnythingIsWritten) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.execAll({"ALTER TABLE cdr ENGINE=InnoDB",
                   "CREATE TABLE calls (uniqueid VARCHAR(32) PRIMARY KEY) ENGINE=InnoDB",
                   "INSERT INTO calls VALUES ('u1')",
                   "INSERT INTO cdr (calldate, src, uniqueid) VALUES ('2024-05-01', '101', 'u1')",
                   "ALTER TABLE cdr ADD FOREIGN KEY (uniqueid) REFERENCES calls (uniqueid)"});
  TestAccount account({grantAllOn(scratch)});
  const std::string input = answersFor(account.params(scratch.name()), "");
  Captured checked = runWith(input, {"--check", "--online"});
  EXPECT_EQ(checked.exitStatus, 1) << escaped(checked.out) << escaped(checked.err);
  EXPECT_NE(plain(checked.out).find("[стоп]   БД: таблицу cdr нельзя перестроить без остановки: "
                                    "у таблицы cdr есть внешние ключи"),
            std::string::npos)
      << plain(checked.out);

  const std::vector<std::string> before = scratch.tables();
  Captured run = runWith(input, {"--online"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(plain(run.out).find("Таблицу cdr нельзя перестроить без остановки: у таблицы cdr есть "
                                "внешние ключи.\nУстановите без --online в нерабочее время."),
            std::string::npos)
      << plain(run.out);
  EXPECT_EQ(scratch.tables(), before);
}

// A read of the planning steps that fails (a view cel over a table that is gone)
// is a finding like any other: the report goes on to its summary line.
TEST_F(Check, PlanningReadThatFailsStopsAndTheReportEnds) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.execAll(
      {"CREATE TABLE gone (a INT)", "CREATE VIEW cel AS SELECT * FROM gone", "DROP TABLE gone"});
  TestAccount account({grantAllOn(scratch)});
  Captured checked = check(answersFor(account.params(scratch.name()), ""));
  EXPECT_EQ(checked.exitStatus, 1) << escaped(checked.err);
  const std::string out = plain(checked.out);
  EXPECT_NE(out.find("[стоп]   БД: план запросов составить не удалось: Error 1356: View '" +
                     scratch.name() + ".cel' references invalid table(s)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Что сделать: проверьте, что пользователь может читать таблицы базы"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nИтог: установка сейчас не пройдёт"), std::string::npos) << out;
  EXPECT_EQ(out.find("План: запросы к БД"), std::string::npos) << out;
  expectReadOnly(loggedStatements(account.user()), argsFile_, work_.path());
}

TEST_F(Check, UnreachableDockerEngineStops) {
  // Debian's docker client, pointed at an engine that is not there.
  ASSERT_TRUE(fs::exists("/usr/bin/docker")) << "docker.io is installed by the test command";
  ScratchDatabase scratch;
  TestAccount account({grantAllOn(scratch)});
  TempDir client;
  fs::create_symlink("/usr/bin/docker", client.path() + "/docker");
  startGeneralLog();
  Captured checked = check(answersFor(account.params(scratch.name()), ""),
                           {{"PATH", client.path() + ":/usr/bin:/bin"},
                            {"DOCKER_HOST", "unix://" + client.path() + "/no-engine.sock"},
                            {"HOME", client.path()}});
  EXPECT_EQ(checked.exitStatus, 1) << escaped(checked.out);
  const std::string out = plain(checked.out);
  EXPECT_NE(out.find("[стоп]   Docker: сервер Docker недоступен: "), std::string::npos) << out;
  EXPECT_NE(out.find("Что сделать: запустите службу docker"), std::string::npos) << out;
  // Everything else was checked: only the engine stops the run.
  EXPECT_NE(out.find("препятствий: 1."), std::string::npos) << out;
  expectReadOnly(loggedStatements(account.user()), argsFile_, work_.path());
}

TEST_F(Check, NoDockerNoVendorRecordNoDatabaseEachStopsAndTheQuestionsGoOn) {
  ScratchDatabase scratch;
  Answers answers = testServerAnswers(scratch.name());
  answers.fid = "F99999";  // the stand-in service knows no such customer
  answers.password = "wrong-password";
  Captured checked = runInstaller({.input = answers.text(),
                                   .docker = false,
                                   .workDir = work_.path(),
                                   .dockerArgsFile = argsFile_,
                                   .arguments = {"--check"}});
  EXPECT_EQ(checked.exitStatus, 1);
  const std::string out = plain(checked.out);
  for (const char* line :
       {"[стоп]   Docker: docker не найден в PATH",
        "[стоп]   Сервисы Zorvak: версию системы статистики для этого ZorvakID сервис не назвал",
        "[стоп]   БД: подключиться не удалось: ", "Введите путь к файлам записей разговоров"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin\n" << out;
  }
}

// A MariaDB server of these tests' own, for server settings that the shared
// test server must not have: strict zero dates and binary logging.
class OwnServer : public support::PrivateServer {
 public:
  using PrivateServer::PrivateServer;

  db::Connection connect(const std::string& database = "") const {
    auto conn = db::Connection::open(params(database));
    EXPECT_TRUE(conn.ok());
    Status pinged = conn->ping();
    EXPECT_TRUE(pinged.ok()) << pinged.error().text;
    return std::move(conn).value();
  }
};

void execOn(db::Connection& conn, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    Status ok = conn.execute(sql);
    ASSERT_TRUE(ok.ok()) << sql << ": " << ok.error().text;
  }
}

// Strict zero dates and binary logging, on a server started for them.
class CheckOnOwnServer : public Check {
 protected:
  static void SetUpTestSuite() {
    server_ = new OwnServer({"--log-bin=zvk-bin", "--server-id=1",
                             "--sql-mode=STRICT_TRANS_TABLES,NO_ZERO_DATE,NO_ENGINE_SUBSTITUTION"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->started()) << server_->startLog();
    Check::SetUp();
  }

  // A database and an account with every right on it but none on the server.
  db::ConnectParams prepare(const std::string& name, const std::vector<std::string>& setUp) {
    db::Connection admin = server_->connect();
    startGeneralLog(admin);
    execOn(admin, {"CREATE DATABASE " + name,
                   "CREATE USER '" + name + "'@'127.0.0.1' IDENTIFIED BY '" + kDbPassword + "'",
                   "GRANT ALL PRIVILEGES ON " + name + ".* TO '" + name + "'@'127.0.0.1'"});
    db::Connection conn = server_->connect(name);
    // The Asterisk tables were made long before the server got strict.
    execOn(conn, {"SET SESSION sql_mode = ''"});
    execOn(conn, setUp);
    db::ConnectParams params = server_->params(name);
    params.user = name;
    params.password = kDbPassword;
    return params;
  }

  std::vector<std::string> logged(const std::string& user) {
    db::Connection admin = server_->connect();
    return loggedStatements(admin, user);
  }

  static OwnServer* server_;
};
OwnServer* CheckOnOwnServer::server_ = nullptr;

TEST_F(CheckOnOwnServer, StrictZeroDatesStopTheTelephonyTables) {
  const db::ConnectParams params = prepare("strict_empty", {});
  const std::string input = answersFor(params, "");
  Captured checked = check(input);
  EXPECT_EQ(checked.exitStatus, 1) << escaped(checked.out);
  const std::string out = plain(checked.out);
  EXPECT_NE(out.find("[стоп]   БД: sql_mode сервера (STRICT_TRANS_TABLES,NO_ZERO_DATE,"
                     "NO_ENGINE_SUBSTITUTION) не допускает нулевых дат, а они есть в шаге "
                     "«Создаю таблицу  cdr»"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("бинарный лог"), std::string::npos) << "no trigger without recordingfile";
  expectReadOnly(logged(params.user), argsFile_, work_.path());

  // The run stops where the check said it would, with the product tables made.
  Captured run =
      runInstaller({.input = input, .workDir = work_.path(), .dockerArgsFile = argsFile_});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("Invalid default value for 'calldate'"), std::string::npos) << run.err;
}

TEST_F(CheckOnOwnServer, BinaryLoggingWithoutSuperStopsTheTrigger) {
  const db::ConnectParams params = prepare(
      "binlog_asterisk",
      {"CREATE TABLE cdr (calldate DATETIME NOT NULL DEFAULT '2000-01-01 00:00:00', clid "
       "VARCHAR(80) NOT NULL DEFAULT '', src VARCHAR(80) NOT NULL DEFAULT '', recordingfile "
       "VARCHAR(255) NOT NULL DEFAULT '') ENGINE=InnoDB DEFAULT CHARSET=utf8",
       "CREATE TABLE cel (id INT PRIMARY KEY) DEFAULT CHARSET=utf8",
       "CREATE TABLE queue_log (id INT PRIMARY KEY, time DATETIME NULL) DEFAULT CHARSET=utf8"});
  const std::string input = answersFor(params, "");
  Captured checked = check(input);
  EXPECT_EQ(checked.exitStatus, 1) << escaped(checked.out);
  const std::string out = plain(checked.out);
  EXPECT_NE(out.find("[стоп]   БД: включён бинарный лог, а у пользователя нет права SUPER: сервер "
                     "не даст создать триггер before_insert_cdr\n         Что сделать: включите "
                     "log_bin_trust_function_creators"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("нулевых дат"), std::string::npos) << out;
  expectReadOnly(logged(params.user), argsFile_, work_.path());

  // The run stops at the trigger, as the check said, after every table was changed.
  Captured run =
      runInstaller({.input = input, .workDir = work_.path(), .dockerArgsFile = argsFile_});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("You do not have the SUPER privilege and binary logging is enabled"),
            std::string::npos)
      << run.err;
}

// A MariaDB that writes no changed page out before its redo log is nearly
// full (innodb_max_dirty_pages_pct_lwm = 0, its default) makes a long copy
// wait for it: --check --online says so, and what to set; a server that
// flushes ahead gets no such note.
TEST_F(CheckOnOwnServer, OnlineSaysWhenTheServerFlushesOnlyAFullRedoLog) {
  const db::ConnectParams params = prepare(
      "flushing_asterisk",
      {"CREATE TABLE cdr (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, calldate DATETIME "
       "NOT NULL DEFAULT '2000-01-01 00:00:00', src VARCHAR(80) NOT NULL DEFAULT '', "
       "recordingfile VARCHAR(255) NOT NULL DEFAULT '') ENGINE=InnoDB DEFAULT CHARSET=utf8",
       "INSERT INTO cdr (calldate, src) VALUES ('2024-05-01 10:00:00', '101')"});
  const std::string input = answersFor(params, "");
  const std::string noted =
      "[учесть] БД: сервер записывает изменённые страницы на диск, только когда журнал повторов "
      "InnoDB почти заполнен (innodb_max_dirty_pages_pct_lwm = 0): перестройка больших таблиц "
      "будет доводить журнал до конца, и запись АТС в эти моменты будет ждать сброса страниц; "
      "перед --online выполните SET GLOBAL innodb_max_dirty_pages_pct_lwm = 10 и задайте это "
      "же значение в настройках сервера\n";
  db::Connection admin = server_->connect();
  std::string was;
  {
    Result<db::RowSet> rows = admin.query("SELECT @@GLOBAL.innodb_max_dirty_pages_pct_lwm");
    ASSERT_TRUE(rows && rows->next());
    Result<std::string> value = rows->text(0);
    ASSERT_TRUE(value);
    was = *value;
  }
  struct Case {
    std::string lwm;
    bool said;
  };
  for (const Case& c : {Case{"0", true}, Case{"10", false}, Case{"0.001", false}}) {
    execOn(admin, {"SET GLOBAL innodb_max_dirty_pages_pct_lwm = " + c.lwm});
    const std::string out = plain(runWith(input, {"--check", "--online"}).out);
    EXPECT_EQ(out.find(noted) != std::string::npos, c.said) << c.lwm << "\n" << out;
    EXPECT_NE(out.find("БД: таблица cdr (около 1 строк, "), std::string::npos) << out;
  }
  execOn(admin, {"SET GLOBAL innodb_max_dirty_pages_pct_lwm = " + was});
  expectReadOnly(logged(params.user), argsFile_, work_.path());
}

// A disk of its own for one test, as small as `size` ("160m"): a tmpfs
// mounted on a new directory, unmounted again at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    std::string pattern = (fs::temp_directory_path() / "zorvak-disk.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = "mkdtemp: " + std::string(std::strerror(errno));
      return;
    }
    path_ = pattern;
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      error_ = "mount tmpfs on " + path_ + ": " + std::strerror(errno) + " (the tests run as root)";
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  std::uint64_t free() const {
    struct statvfs info {};
    return ::statvfs(path_.c_str(), &info) == 0
               ? static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize
               : 0;
  }
  // Takes all of the disk's room but `left` bytes, in one file.
  bool fillLeaving(std::uint64_t left) {
    const std::uint64_t room = free();
    if (room <= left) return true;
    const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const bool filled = ::posix_fallocate(fd, 0, static_cast<off_t>(room - left)) == 0;
    ::close(fd);
    return filled;
  }
  void empty() { ::unlink((path_ + "/filler").c_str()); }

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

// --online needs room on the database server's disk for the tables it builds
// beside the live ones. Where the server runs on this host and its disk lacks
// that room, the check stops on it, and the run refuses before it writes
// anything; with room again, the check says so.
TEST_F(Check, OnlineWithoutRoomOnTheServersDiskStopsBeforeAnythingIsWritten) {
  SmallDisk disk("192m");
  ASSERT_TRUE(disk.mounted()) << disk.error();
  std::optional<OwnServer> server;
  {
    const char* was = std::getenv("TMPDIR");
    const std::string before = was ? was : "";
    setenv("TMPDIR", disk.path().c_str(), 1);
    server.emplace(std::vector<std::string>{"--innodb-log-file-size=8M"});
    if (was) {
      setenv("TMPDIR", before.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ASSERT_TRUE(server->started()) << server->startLog();
  ScratchDatabase pbx(server->params());
  pbx.execFixture("asterisk_cdr.sql");
  pbx.exec("INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) SELECT '2024-03-01' + "
           "INTERVAL seq SECOND, seq % 50, seq % 70, CONCAT('u.', seq), CONCAT('r', seq, '.wav') "
           "FROM seq_1_to_20000");
  const std::vector<std::string> tables = pbx.tables();
  const std::string input = answersFor(pbx.params(), "");
  const std::string datadir = pbx.column("SELECT @@datadir").front();

  ASSERT_TRUE(disk.fillLeaving(512 * 1024));
  Captured checked = runWith(input, {"--check", "--online"});
  EXPECT_EQ(checked.exitStatus, 1) << escaped(checked.out);
  std::string out = plain(checked.out);
  EXPECT_NE(out.find("[стоп]   БД: для перестройки таблиц нужно около "), std::string::npos) << out;
  EXPECT_NE(out.find(" на диске сервера БД (" + datadir + "), а свободно "), std::string::npos)
      << out;
  EXPECT_NE(out.find("Что сделать: освободите место или установите без --online в нерабочее время"),
            std::string::npos)
      << out;

  Captured run = runWith(input, {"--online"});
  EXPECT_EQ(run.exitStatus, 1) << escaped(run.out) << escaped(run.err);
  EXPECT_NE(plain(run.out).find("Для перестройки таблиц без остановки нужно около "),
            std::string::npos)
      << escaped(run.out);
  EXPECT_NE(plain(run.out).find("Освободите место или установите без --online в нерабочее время."),
            std::string::npos)
      << escaped(run.out);
  EXPECT_EQ(pbx.tables(), tables) << "nothing was written";

  disk.empty();
  checked = runWith(input, {"--check", "--online"});
  out = plain(checked.out);
  EXPECT_NE(out.find("[ок]     БД: для перестройки таблиц нужно около "), std::string::npos) << out;
}


// What --online cannot carry through a rebuild, and the rights it needs: the
// check lists each refusal as a stop, and the run refuses with the first,
// before it writes anything. Both read the same facts and decide with the same
// function; an account that holds a right through its default role has it.
TEST_F(Check, OnlineCheckAndRunAgreeOnEachRefusal) {
  struct Case {
    const char* name;
    // {db}: the database, quoted; {dbname}: its name; {role}: a role of the
    // test's own, quoted; {user}: the account's name.
    std::vector<std::string> setUp;
    std::vector<std::string> grants;
    std::vector<std::string> stops;  // the check's findings, in order; empty: none
    const char* refusal;             // the run's message; empty: the run goes through
  };
  const std::string rights = "SELECT, INSERT, UPDATE, CREATE, ALTER, DROP, TRIGGER, CREATE VIEW";
  const Case cases[] = {
      // Named before the plan, whose index listing ends on such an index; the
      // check's failed plan follows it.
      {"a FULLTEXT index",
       {"ALTER TABLE cdr ADD FULLTEXT INDEX ft_clid (clid)"},
       {"ALL PRIVILEGES ON {db}.*"},
       {"БД: таблицу cdr нельзя перестроить без остановки: у таблицы cdr есть индекс FULLTEXT "
        "(ft_clid)",
        "БД: план запросов составить не удалось: "},
       "Таблицу cdr нельзя перестроить без остановки: у таблицы cdr есть индекс FULLTEXT "
       "(ft_clid): сервер не строит такой индекс, не останавливая запись в таблицу (ошибка "
       "1846)"},
      {"a generated column",
       {"ALTER TABLE cdr ADD minutes INT AS (duration DIV 60) VIRTUAL"},
       {"ALL PRIVILEGES ON {db}.*"},
       {"БД: таблицу cdr нельзя перестроить без остановки: в таблице cdr есть вычисляемые поля "
        "(minutes)"},
       "Таблицу cdr нельзя перестроить без остановки: в таблице cdr есть вычисляемые поля "
       "(minutes)"},
      {"DELETE through the account's default role",
       {"CREATE ROLE {role}", "GRANT DELETE ON {db}.* TO {role}"},
       {rights + " ON {db}.*", "{role}", "DEFAULT {role}"},
       {},
       ""},
      {"DELETE through a role that is not the default one",
       {"CREATE ROLE {role}", "GRANT DELETE ON {db}.* TO {role}"},
       {rights + " ON {db}.*", "{role}"},
       {"БД: у пользователя {user} нет прав DELETE на базу {dbname} (первым их потребует шаг "
        "«Перестраиваю таблицу cdr рядом с рабочей...»)"},
       "У пользователя {user} нет прав DELETE на базу {dbname}, нужных для перестройки таблиц без "
       "остановки."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase scratch;
    const std::string role = "zr_" + scratch.name().substr(scratch.name().size() - 12);
    auto filled = [&](std::string text, const std::string& user) {
      const std::pair<std::string, std::string> names[] = {
          {"{db}", "`" + scratch.name() + "`"},
          {"{dbname}", scratch.name()},
          {"{role}", "`" + role + "`"},
          {"{user}", user}};
      for (const auto& [from, to] : names) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
          text.replace(at, from.size(), to);
          at += to.size();
        }
      }
      return text;
    };
    scratch.execFixture("asterisk_cdr.sql");
    scratch.exec("INSERT INTO cdr (calldate, src, dst, recordingfile) VALUES "
                 "('2024-05-01 10:00:00', '101', '202', 'a.wav')");
    for (const std::string& sql : c.setUp) scratch.exec(filled(sql, ""));
    std::vector<std::string> grants;
    std::vector<std::string> defaults;
    for (const std::string& grant : c.grants) {
      const bool isDefault = grant.starts_with("DEFAULT ");
      (isDefault ? defaults : grants).push_back(filled(grant.substr(isDefault ? 8 : 0), ""));
    }
    TestAccount account(grants);
    for (const std::string& granted : defaults) {
      for (const char* host : {"127.0.0.1", "localhost"}) {
        scratch.exec("SET DEFAULT ROLE " + granted + " FOR '" + account.user() + "'@'" + host + "'");
      }
    }
    const std::string input = answersFor(account.params(scratch.name()), "");
    Captured checked = runWith(input, {"--check", "--online"});
    const std::string out = plain(checked.out);
    EXPECT_EQ(checked.exitStatus, c.stops.empty() ? 0 : 1) << out;
    std::size_t at = 0;
    for (const std::string& stop : c.stops) {
      const std::string finding = filled(stop, account.user());
      at = out.find("[стоп]   " + finding, at);
      EXPECT_NE(at, std::string::npos) << finding << "\n" << out;
      if (at == std::string::npos) at = 0;
    }
    if (c.stops.empty()) {
      EXPECT_EQ(out.find("[стоп]"), std::string::npos) << out;
    }

    const std::vector<std::string> before = scratch.tables();
    Captured run = runWith(input, {"--online"});
    if (*c.refusal == '\0') {
      EXPECT_EQ(run.exitStatus, 0) << escaped(run.out) << escaped(run.err);
    } else {
      EXPECT_EQ(run.exitStatus, 1) << escaped(run.out) << escaped(run.err);
      const std::string refusal = filled(c.refusal, account.user());
      EXPECT_NE(plain(run.out).find(refusal), std::string::npos) << escaped(run.out);
      EXPECT_EQ(scratch.tables(), before) << "nothing was written";
    }
    if (!c.setUp.empty() && c.setUp.front().starts_with("CREATE ROLE")) {
      scratch.exec("DROP ROLE `" + role + "`");
    }
  }
}

// With the binary log on, a keyless table's rows are numbered by one CREATE
// TABLE … SELECT: logged as a statement (STATEMENT, MIXED), a replica numbers
// them in its own order of reading, so the check stops on it and the run
// refuses before it writes; logged as rows, the run goes through. An account
// without SUPER cannot make the trigger with the binary log on: refused as well.
// With an id, the rows are not numbered, but the move's and the back-fill's
// READ COMMITTED batches cannot be logged as statements (1665): STATEMENT is
// refused before the first swap, MIXED goes through.
struct BinaryLogCase {
  const char* format;
  bool superAccount;
  const char* stop;  // the check's finding and the run's first words; empty: none
  std::vector<std::string> setUp = {};
};

void PrintTo(const BinaryLogCase& each, std::ostream* out) {
  *out << each.format << (each.superAccount ? "" : "_without_SUPER");
}

const std::string kIdOfCdr = "ALTER TABLE cdr ADD id INT NOT NULL AUTO_INCREMENT PRIMARY KEY";

class OnlineUnderTheBinaryLog : public Check, public ::testing::WithParamInterface<BinaryLogCase> {};

TEST_P(OnlineUnderTheBinaryLog, CheckAndRunAgreeOnWhatAReplicaWouldSee) {
  const BinaryLogCase& c = GetParam();
  OwnServer server({"--log-bin=zvk-bin", "--server-id=1",
                    "--binlog-format=" + std::string(c.format)});
  ASSERT_TRUE(server.started()) << server.startLog();
  ScratchDatabase pbx(server.params());
  pbx.execFixture("asterisk_cdr.sql");
  pbx.exec("INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) SELECT '2024-03-01' + "
           "INTERVAL seq SECOND, seq % 50, seq % 70, CONCAT('u.', seq), CONCAT('r', seq, '.wav') "
           "FROM seq_1_to_300");
  pbx.execAll(c.setUp);
  db::ConnectParams params = pbx.params();
  if (!c.superAccount) {
    pbx.execAll({"CREATE USER 'pbx'@'127.0.0.1' IDENTIFIED BY '" + kDbPassword + "'",
                 "GRANT ALL PRIVILEGES ON `" + pbx.name() + "`.* TO 'pbx'@'127.0.0.1'"});
    params.user = "pbx";
    params.password = kDbPassword;
  }
  const std::string input = answersFor(params, "");
  Captured checked = runWith(input, {"--check", "--online"});
  const std::string out = plain(checked.out);
  const std::vector<std::string> before = pbx.tables();
  Captured run = runWith(input, {"--online"});
  if (*c.stop == '\0') {
    EXPECT_EQ(checked.exitStatus, 0) << out;
    EXPECT_EQ(out.find("[стоп]"), std::string::npos) << out;
    EXPECT_EQ(run.exitStatus, 0) << escaped(run.out) << escaped(run.err);
    EXPECT_EQ(pbx.column("SELECT COUNT(*) FROM cdr"), std::vector<std::string>{"300"});
    return;
  }
  EXPECT_EQ(checked.exitStatus, 1) << out;
  EXPECT_NE(out.find("[стоп]   БД: " + std::string(c.stop)), std::string::npos) << out;
  EXPECT_EQ(run.exitStatus, 1) << escaped(run.out) << escaped(run.err);
  std::string first(c.stop);
  first[1] = static_cast<char>(first[1] - 0x20);  // "в" / "В": the message begins with it
  EXPECT_NE(plain(run.out).find(first), std::string::npos) << escaped(run.out);
  EXPECT_EQ(pbx.tables(), before) << "nothing was written";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, OnlineUnderTheBinaryLog,
    ::testing::Values(
        BinaryLogCase{"STATEMENT", true,
                      "включён бинарный лог в формате STATEMENT, а у таблицы cdr нет поля id"},
        BinaryLogCase{"MIXED", true,
                      "включён бинарный лог в формате MIXED, а у таблицы cdr нет поля id"},
        BinaryLogCase{"ROW", true, ""},
        BinaryLogCase{"STATEMENT", true,
                      "включён бинарный лог в формате STATEMENT: --online переносит записи и "
                      "заполняет filename транзакциями READ COMMITTED, а их сервер в таком логе "
                      "не запишет (ошибка 1665)",
                      {kIdOfCdr}},
        BinaryLogCase{"MIXED", true, "", {kIdOfCdr}},
        BinaryLogCase{"ROW", false,
                      "включён бинарный лог, а у пользователя нет права SUPER: сервер не даст "
                      "создать триггер before_insert_cdr"}),
    [](const ::testing::TestParamInfo<BinaryLogCase>& info) {
      return std::string(info.param.format) + (info.param.superAccount ? "" : "WithoutSuper") +
             (info.param.setUp.empty() ? "" : "WithAnId");
    });

}  // namespace
}  // namespace e2e
