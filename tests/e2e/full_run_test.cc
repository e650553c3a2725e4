// Complete runs of the built installer, from the greeting to the web address,
// against the real MariaDB server, the stand-in vendor service and download
// site, and the stand-in docker; then what the run left in the database, on
// disk and in docker's arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "database/product_tables.h"
#include "e2e/installer_run.h"
#include "settings.h"
#include "standin/download_site.h"
#include "support/planted.h"
#include "support/test_db.h"
#include "support/transcript.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace support;

constexpr std::uint64_t kArchiveSize = kUsualArchiveSize;
const std::string kErase = "\r\x1b[K";

// printInfof("%s %s", message, name), the empty line, one statement under the spinner.
std::string announced(std::string_view message, std::string_view name) {
  return info(std::string(message) + " " + std::string(name)) + "\n" + kErase;
}

std::string item(std::string_view format, std::string_view column, std::string_view table) {
  std::string text(format);
  text.replace(text.find("%s"), 2, column);
  text.replace(text.find("%s"), 2, table);
  return info(text) + kErase;
}

std::string collation(std::string_view table) {
  std::string t(table);
  return info("Collation таблицы " + t + " не utf8_general_ci! Конвертирую таблицу " + t +
              " в utf8_general_ci\n") +
         kErase;
}

class FullRun : public UsualCustomerRun {
 protected:

  RunOptions options(const support::ScratchDatabase& scratch, const std::string& recordings = "") {
    Answers answers = testServerAnswers(scratch.name());
    answers.recordings = recordings;
    return {.input = answers.text(), .workDir = work_.path(), .dockerArgsFile = argsFile_};
  }

  // Everything up to and including the database prompts.
  static std::string start() {
    return kGreeting + kIdPrompt + kDatabaseIntro + databasePrompts(outboundAddress());
  }

  static std::string productTablesAndSeedRows() {
    std::string text;
    for (const auto& [name, statement] : database::productTables())
      text += announced("Создаю таблицу ", name);
    text += announced("Вношу данные в таблицу ", "a_company");
    text += announced("Вношу данные в таблицу ", "a_user");
    return text;
  }

  static std::string databaseDone() {
    return info(
               "\nРаботы с БД завершены.\nДалее скачаем и установим docker-контейнер с системой "
               "статистики\n") +
           "Начинаю загрузку docker-контейнера\n";
  }

  // Checks the output from the download on: the progress line redrawn once per
  // chunk up to the archive's size, then the recordings prompt and both docker
  // steps (with every spinner trace removed, since frames fall between docker's
  // lines as they will) up to the web address.
  static void expectArchiveAndContainer(const std::string& rest) {
    static const std::regex progress(
        "((\r {35}\rЗагружаю\\.\\.\\. [0-9.]+ k?B завершено)+)\n"
        "Загрузка завершена\n([^]*)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(rest, match, progress)) << escaped(rest.substr(0, 600));
    EXPECT_TRUE(match[1].str().ends_with("\rЗагружаю... 70 kB завершено")) << escaped(match[1]);
    std::string expected =
        "Введите путь к файлам записей разговоров [/var/spool/asterisk/monitor]: \n" +
        info("Устанавливаю docker-контейнер...\n") + "Loaded image: quorvel_local_2.3:latest\n" +
        info("docker-контейнер успешно загружен.\n") + info("Запускаю систему статистики...\n") +
        "3f4e8c0b9a1d2e7f6c5b4a39281706f5e4d3c2b1a0918273645546372819a0b1\n" +
        info(
            "Система статистики запущена!\nДля доступа в web-интерфейс скопируйте данный URL в "
            "адресную строку браузера:\n\nhttp://" +
            outboundAddress() + ":8768\n\n");
    std::string docker = withoutSpinner(match[3].str());
    EXPECT_TRUE(docker == expected) << firstDifference(docker, expected);
  }
};

TEST_F(FullRun, EmptyDatabaseFromGreetingToWebAddress) {
  support::ScratchDatabase scratch;
  auto run = runInstaller(options(scratch));
  ASSERT_EQ(run.exitStatus, 0) << escaped(run.out) << escaped(run.err);
  EXPECT_EQ(run.err, "");

  const char* field = "Создаю поле %s в таблице %s";
  const char* index = "Создаю индекс %s в таблице %s";
  std::string expected =
      start() + productTablesAndSeedRows() + announced("Создаю таблицу ", "cdr") +
      announced("Создаю таблицу ", "cel") + announced("Создаю таблицу ", "queue_log") +
      // The tables just made lack four columns of cdr and five indexes that the statistics read.
      item(field, "comment_id", "cdr") + item(field, "realdst", "cdr") +
      item(field, "realsrc", "cdr") + item(field, "recordingfile", "cdr") + "\n" + "\n" +
      item(index, "clid", "cdr") + item(index, "dstchannel", "cdr") +
      item(index, "callid", "queue_log") + item(index, "queuename", "queue_log") +
      item(index, "time", "queue_log") + "\n" +
      // The server names utf8 tables utf8mb3_general_ci: the collation is converted every run.
      collation("cdr") + collation("cel") + collation("queue_log") +
      announced("Создаю view ", "F12345_cdr") + announced("Создаю view ", "F12345_cel") +
      announced("Создаю view ", "F12345_queue_log") + databaseDone();
  std::string out = normalised(run.out);
  ASSERT_TRUE(out.starts_with(expected)) << firstDifference(out, expected);
  expectArchiveAndContainer(out.substr(expected.size()));

  // The last line of text is the web address.
  EXPECT_TRUE(
      run.out.ends_with("http://" + outboundAddress() + ":8768\n\n\x1b[39m\x1b[39m\x1b[39m\n"));

  // The database holds the product tables, the telephony tables and the views.
  auto tables = scratch.tables();
  for (const auto& [name, statement] : database::productTables()) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), name), tables.end()) << name;
  }
  for (const char* name :
       {"cdr", "cel", "queue_log", "F12345_cdr", "F12345_cel", "F12345_queue_log"}) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), name), tables.end()) << name;
  }
  EXPECT_EQ(tables.size(), 19u);
  EXPECT_EQ(scratch.column("SELECT CONCAT(id, '|', title, '|', d_id) FROM a_company"),
            std::vector<std::string>{"512|ООО \"Ромашка\"|D-512"});
  EXPECT_EQ(scratch.column("SELECT CONCAT(id, '|', password, '|', isAdmin, isActive) FROM a_user"),
            std::vector<std::string>{"1|$2y$10$abc'\\def|01"});
  EXPECT_EQ(scratch.column("SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                           "DATABASE() AND TABLE_NAME IN ('cdr','cel','queue_log')"),
            (std::vector<std::string>{"InnoDB", "InnoDB", "InnoDB"}));
  EXPECT_TRUE(scratch.column("SHOW TRIGGERS").empty());

  // The archive is under its final name with the served bytes, and no temporary file.
  std::string archive = work_.path() + "/quorvel_local_2.3.tgz";
  std::string why;
  EXPECT_TRUE(standin::fileHoldsArchive(archive, kArchiveSize, &why)) << why;
  EXPECT_FALSE(fs::exists(archive + ".tmp"));

  auto calls = dockerCalls(argsFile_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"load", "-i", archive}));
  EXPECT_EQ(calls[1],
            (std::vector<std::string>{
                "run", "--name=quorvel_local_2.3", "-p", "8768:80", "-v",
                "/var/spool/asterisk/monitor:/var/www/html/public/user/F12345/some/path/to/files/",
                "--restart=always", "-d", "quorvel_local_2.3"}));
}

// An Asterisk database as a PBX distribution leaves it: MyISAM latin1 cdr with
// call records and recordingfile, fewer columns and indexes than the statistics read.
TEST_F(FullRun, AsteriskDatabaseGetsTheTriggerAndTheBackFill) {
  support::ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.execAll({
      "INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) VALUES "
      "('2024-05-01 10:00:00', '101', '202', '1714557600.1', 'out-202-101-20240501-100000.wav'), "
      "('2024-05-01 10:05:00', '103', '204', '1714557900.2', '')",
  });
  auto run = runInstaller(options(scratch, "/srv/записи"));
  ASSERT_EQ(run.exitStatus, 0) << escaped(normalised(run.out)) << escaped(run.err);

  std::string out = normalised(run.out);
  const std::string trigger = announced("Создаю триггер на filename... ", " ") +
                              announced("Обновляю поле filename... ", " ");
  EXPECT_NE(out.find(info("Engine таблицы cdr не InnoDB! Конвертирую таблицу cdr в InnoDB\n") +
                     kErase + collation("cdr")),
            std::string::npos)
      << escaped(out.substr(0, 300));
  EXPECT_NE(out.find(collation("queue_log") + trigger + announced("Создаю view ", "F12345_cdr")),
            std::string::npos);

  EXPECT_EQ(scratch.column("SHOW TRIGGERS"), std::vector<std::string>{"before_insert_cdr"});
  EXPECT_EQ(scratch.column("SELECT filename FROM cdr ORDER BY calldate"),
            (std::vector<std::string>{"out-202-101-20240501-100000.wav", ""}));
  // New call records get filename from recordingfile through the trigger.
  scratch.exec("INSERT INTO cdr (calldate, recordingfile) VALUES (NOW(), 'in-1.wav')");
  EXPECT_EQ(scratch.column("SELECT filename FROM cdr WHERE recordingfile = 'in-1.wav'"),
            std::vector<std::string>{"in-1.wav"});
  // The call records survived the conversions.
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM cdr"), std::vector<std::string>{"3"});

  auto calls = dockerCalls(argsFile_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][5], "/srv/записи:/var/www/html/public/user/F12345/some/path/to/files/");
}

// --online on a PBX that is taking calls: the call records table is rebuilt
// beside the live one and swapped in, while a writer inserts call records all
// through the run. No record is lost, old or new, each has its filename, and
// the original table is kept under its own name with the statement that drops it.
TEST_F(FullRun, OnlineRunRebuildsTheCallRecordsBesideTheLiveTable) {
  support::ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.exec("INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) SELECT "
               "'2024-05-01' + INTERVAL seq SECOND, 100 + seq % 9, 200 + seq % 11, "
               "CONCAT('old.', seq), CONCAT('old-', seq, '.wav') FROM seq_1_to_3000");
  std::atomic<bool> stop = false;
  std::atomic<int> written = 0;
  std::atomic<int> failed = 0;
  std::thread writer([&] {
    db::Connection pbx = scratch.connect();
    while (!stop) {
      const std::string n = std::to_string(written + failed);
      Status inserted = pbx.execute(
          "INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) VALUES (NOW(), 'pbx', "
          "'pbx', 'new." + n + "', 'new-" + n + ".wav')");
      inserted ? ++written : ++failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  RunOptions run = options(scratch);
  run.arguments = {"--online"};
  auto result = runInstaller(run);
  stop = true;
  writer.join();
  ASSERT_EQ(result.exitStatus, 0) << escaped(normalised(result.out)) << escaped(result.err);
  EXPECT_EQ(result.err, "");

  const std::string out = normalised(result.out);
  EXPECT_NE(out.find(info("Перестраиваю таблицу cdr рядом с рабочей...\n")), std::string::npos)
      << escaped(out);
  // The kept table's rows: the 3000 records, and the writer's until the swap.
  const std::string kept = scratch.column("SELECT COUNT(*) FROM zorvak_old_cdr")[0];
  EXPECT_NE(out.find(info("Таблица cdr перестроена: " + kept +
                          " строк скопировано. Прежняя таблица сохранена как zorvak_old_cdr; "
                          "когда она больше не нужна: DROP TABLE `zorvak_old_cdr`;\n")),
            std::string::npos)
      << escaped(out);
  // No ALTER TABLE of the live table: it was rebuilt with the run's changes.
  EXPECT_EQ(out.find("таблицу cdr в"), std::string::npos) << escaped(out);
  EXPECT_EQ(out.find("в таблице cdr"), std::string::npos) << escaped(out);
  EXPECT_TRUE(
      result.out.ends_with("http://" + outboundAddress() + ":8768\n\n\x1b[39m\x1b[39m\x1b[39m\n"));

  EXPECT_EQ(failed, 0);
  EXPECT_GT(written, 0);
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM cdr WHERE uniqueid LIKE 'old.%'"),
            std::vector<std::string>{"3000"});
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM cdr WHERE uniqueid LIKE 'new.%'"),
            std::vector<std::string>{std::to_string(written)});
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM cdr WHERE filename <> recordingfile"),
            std::vector<std::string>{"0"});
  // The old records keep the ids that the run would give them: in the table's order.
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM cdr WHERE uniqueid = CONCAT('old.', id)"),
            std::vector<std::string>{"3000"});
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM zorvak_old_cdr WHERE uniqueid LIKE 'old.%'"),
            std::vector<std::string>{"3000"});
  EXPECT_EQ(scratch.column("SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                           "DATABASE() AND TABLE_NAME = 'zorvak_old_cdr'"),
            std::vector<std::string>{"MyISAM"});
  EXPECT_EQ(scratch.column("SHOW TRIGGERS"), std::vector<std::string>{"before_insert_cdr"});
  EXPECT_EQ(dockerCalls(argsFile_).size(), 2u);
}

// A relative answer would be a named volume to Docker: it is taken against the
// installer's working directory. An absolute one goes on exactly as typed.
TEST_F(FullRun, RelativeRecordingsDirectoryIsMountedFromTheWorkingDirectory) {
  support::ScratchDatabase scratch;
  auto run = runInstaller(options(scratch, "records"));
  ASSERT_EQ(run.exitStatus, 0) << escaped(normalised(run.out)) << escaped(run.err);
  auto calls = dockerCalls(argsFile_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][5], fs::canonical(work_.path()).string() +
                             "/records:/var/www/html/public/user/F12345/some/path/to/files/");
}

// Standard output and error with no reader: every write fails and is ignored,
// and the run goes to its end with status 0 instead of dying by SIGPIPE.
TEST_F(FullRun, CompleteRunWithClosedOutput) {
  support::ScratchDatabase scratch;
  auto run = runInstallerWithClosedOutput(options(scratch));
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, 0);
  auto calls = dockerCalls(argsFile_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][0], "run");
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM a_company"), std::vector<std::string>{"1"});
}

TEST_F(FullRun, SecondRunEndsOnTheSeedRowsBeforeTheTelephonyTables) {
  support::ScratchDatabase scratch;
  ASSERT_EQ(runInstaller(options(scratch)).exitStatus, 0);
  scratch.exec("DROP TABLE cel");

  auto run = runInstaller(options(scratch));
  EXPECT_EQ(run.exitStatus, 1);
  std::string out = withoutSpinner(run.out);
  std::string seedFailure = info("Вношу данные в таблицу  a_company") + "\n" +
                            yellow("Что-то пошло не так.\nПришлите выхлоп установщика на " +
                                   std::string(settings::supportAddress) + "\n") +
                            "\n";
  EXPECT_TRUE(out.ends_with(seedFailure)) << escaped(out.substr(out.size() - 400));
  EXPECT_EQ(normalisedLog(run.err), "<time> Error 1062: Duplicate entry '512' for key 'PRIMARY'\n");
  // missingTelephonyTables never ran: the dropped cel is still missing.
  auto tables = scratch.tables();
  EXPECT_EQ(std::find(tables.begin(), tables.end(), "cel"), tables.end());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the text holds the entry of that kind whose text starts with `start`.
bool hasEntry(const std::string& log, std::string_view kind, std::string_view start) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  std::istringstream lines(log);
  std::string line;
  const std::string prefix = std::string(kind) + " " + std::string(start);
  while (std::getline(lines, line)) {
    if (line.size() > 24 && std::regex_match(line.substr(0, 24), stamp) &&
        std::string_view(line).substr(24).starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

// The log a complete run leaves in the working directory: header, answers
// (not the password), every console message, the statements with their
// outcomes, the server's version, the vendor requests, the download and
// both docker commands; mode 0600. The secrets check of runInstaller reads it
// for the tokens, the passwords and the administrator's password value.
TEST_F(FullRun, CompleteRunLeavesItsLog) {
  support::ScratchDatabase scratch;
  auto run = runInstaller(options(scratch));
  ASSERT_EQ(run.exitStatus, 0) << escaped(run.out) << escaped(run.err);
  const std::string path = work_.path() + "/zorvak-installer.log";
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string log = readFile(path);
  auto server = support::testServerParams();

  EXPECT_TRUE(hasEntry(log, "run", "installer run, version ")) << log;
  EXPECT_NE(log.find("\n    version service " + std::string(settings::versionApiUrl) + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("\n    download site " + std::string(settings::downloadSiteUrl) + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("\n    host "), std::string::npos);
  EXPECT_NE(log.find("\n    kernel Linux "), std::string::npos);
  EXPECT_TRUE(hasEntry(log, "answer", "ZorvakID: \"F12345\""));
  EXPECT_TRUE(hasEntry(log, "answer", "Введите порт сервера БД: \"" + server.port + "\""));
  EXPECT_TRUE(hasEntry(log, "answer", "Введите пароль пользователя БД: (given, not logged)"));
  // Console messages, without their colours.
  EXPECT_TRUE(hasEntry(log, "info", "Создаю таблицу  a_company"));
  EXPECT_TRUE(hasEntry(log, "line", "Загрузка завершена"));
  EXPECT_EQ(log.find("\x1b["), std::string::npos);
  // The server and the statements.
  EXPECT_TRUE(hasEntry(log, "server",
                       "connect to 127.0.0.1 port " + server.port + ", database \"" +
                           scratch.name() + "\", user \"" + server.user + "\" -> ok"));
  // The server's version is the handshake's: no statement is sent for the log.
  EXPECT_TRUE(hasEntry(log, "server", "server version ")) << log;
  EXPECT_TRUE(hasEntry(log, "sql", "SHOW TABLES"));
  EXPECT_NE(log.find("rows affected, 0 warnings, "), std::string::npos);
  // The seed rows: the statement with its placeholders, its values never.
  EXPECT_TRUE(hasEntry(log, "sql", "INSERT INTO `a_user` (`id`, `name`, "));
  EXPECT_NE(log.find("?, ?"), std::string::npos);
  EXPECT_EQ(log.find("Ромашка"), std::string::npos);
  EXPECT_EQ(log.find("admin@romashka.ru"), std::string::npos);
  // The vendor requests and the download.
  EXPECT_TRUE(hasEntry(log, "https",
                       "GET " + std::string(settings::versionApiUrl) +
                           "?action=get_stat_version&fid=F12345 -> 200 OK, "));
  EXPECT_TRUE(
      hasEntry(log, "https", "POST " + std::string(settings::companyApiUrl) + " -> 200 OK, "));
  EXPECT_TRUE(hasEntry(log, "vendor", "get_company_fields_for_installer for ZorvakID \"F12345\""));
  EXPECT_TRUE(hasEntry(log, "vendor", "get_user_fields_for_installer for ZorvakID \"F12345\""));
  EXPECT_TRUE(hasEntry(log, "download",
                       std::string(settings::downloadSiteUrl) +
                           "/zuzoriver/12345/quorvel_local_2.3.tgz -> 200 OK, " +
                           std::to_string(kArchiveSize) + " bytes in "));
  EXPECT_NE(log.find(" MiB/s\n"), std::string::npos);
  // Both docker commands with their arguments, output and status.
  const std::string archive = work_.path() + "/quorvel_local_2.3.tgz";
  EXPECT_NE(log.find(" load -i " + archive + "\n    -> exit status 0, "), std::string::npos) << log;
  EXPECT_NE(log.find("    output:\n    Loaded image: quorvel_local_2.3:latest"), std::string::npos);
  EXPECT_NE(log.find(" run --name=quorvel_local_2.3 -p 8768:80 -v "), std::string::npos);
  EXPECT_TRUE(log.ends_with(" run complete, exit status 0\n")) << log.substr(log.size() - 200);
}

// The log is appended to by the next run, which sets a looser mode back to
// 0600; a failed run logs the statement's error and the fatal line's text.
TEST_F(FullRun, FailedRunLogsItsFailureAfterTheEarlierRun) {
  support::ScratchDatabase scratch;
  ASSERT_EQ(runInstaller(options(scratch)).exitStatus, 0);
  const std::string path = work_.path() + "/zorvak-installer.log";
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  auto run = runInstaller(options(scratch));
  EXPECT_EQ(run.exitStatus, 1);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string log = readFile(path);
  const size_t second = log.rfind(" run installer run, version ");
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(log.find(" run complete, exit status 0\n"), std::string::npos);
  EXPECT_LT(log.find(" run complete, exit status 0\n"), second);
  const std::string last = log.substr(second);
  EXPECT_NE(last.find("-> Error 1062: Duplicate entry '512' for key 'PRIMARY', "),
            std::string::npos)
      << last;
  EXPECT_TRUE(hasEntry(last, "line", "Что-то пошло не так."));
  EXPECT_TRUE(hasEntry(last, "fatal", "Error 1062: Duplicate entry '512' for key 'PRIMARY'"));
  EXPECT_TRUE(last.ends_with(" run failed, exit status 1\n")) << last;
}

// A log that cannot be made (a directory holds its name) changes nothing in the run.
TEST_F(FullRun, RunWhoseLogCannotBeMadeGoesOnAsBefore) {
  support::ScratchDatabase scratch;
  fs::create_directory(work_.path() + "/zorvak-installer.log");
  auto run = runInstaller(options(scratch));
  ASSERT_EQ(run.exitStatus, 0) << escaped(run.out) << escaped(run.err);
  EXPECT_EQ(run.err, "");
  std::string out = normalised(run.out);
  ASSERT_TRUE(out.starts_with(start() + productTablesAndSeedRows()))
      << firstDifference(out, start() + productTablesAndSeedRows());
  EXPECT_TRUE(
      run.out.ends_with("http://" + outboundAddress() + ":8768\n\n\x1b[39m\x1b[39m\x1b[39m\n"));
  EXPECT_TRUE(fs::is_directory(work_.path() + "/zorvak-installer.log"));
  EXPECT_TRUE(fs::is_empty(work_.path() + "/zorvak-installer.log"));
  EXPECT_EQ(dockerCalls(argsFile_).size(), 2u);
}

// The installer runs as root, often in a shared directory with the sticky bit
// (/tmp), where another user may have put links or files of their own under
// the names of the log and of the temporary archive. The run goes on as any
// other, without a log; the archive arrives in a new file of the installer's
// own; neither what stood under those names nor what it leads to is written.
TEST_F(FullRun, InASharedDirectoryNoFileOfAnotherIsWritten) {
  ASSERT_EQ(chmod(work_.path().c_str(), 01777), 0);
  const std::string log = work_.path() + "/zorvak-installer.log";
  const std::string temporary = work_.path() + "/quorvel_local_2.3.tgz.tmp";
  const std::string archive = work_.path() + "/quorvel_local_2.3.tgz";
  const std::string& text = support::kPlantedText;
  for (const support::Planted& c : support::plantedFiles()) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : {log, temporary, archive}) fs::remove(name);
    // The same thing planted under the log's name and under the archive's
    // temporary name, each with a target of its own.
    for (const std::string& name : {log, temporary}) {
      support::writeLinkTarget(name + ".target");
      c.make(name + ".target", name);
    }
    struct stat logBefore {};
    ASSERT_EQ(lstat(log.c_str(), &logBefore), 0);

    support::ScratchDatabase scratch;
    auto run = runInstaller(options(scratch));
    ASSERT_EQ(run.exitStatus, 0) << escaped(run.out) << escaped(run.err);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Загружаю... 70 kB завершено\nЗагрузка завершена\n"), std::string::npos);
    EXPECT_TRUE(
        run.out.ends_with("http://" + outboundAddress() + ":8768\n\n\x1b[39m\x1b[39m\x1b[39m\n"));

    struct stat logAfter {};
    ASSERT_EQ(lstat(log.c_str(), &logAfter), 0);
    EXPECT_EQ(logAfter.st_ino, logBefore.st_ino);
    EXPECT_EQ(logAfter.st_mode, logBefore.st_mode);
    EXPECT_EQ(logAfter.st_uid, logBefore.st_uid);
    if (S_ISREG(logAfter.st_mode)) {
      EXPECT_EQ(readFile(log), text);
    }
    for (const std::string& name : {log, temporary}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(readFile(name + ".target"), text);
      struct stat target {};
      ASSERT_EQ(stat((name + ".target").c_str(), &target), 0);
      EXPECT_EQ(target.st_mode & 07777, 0644u);
    }

    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    struct stat written {};
    ASSERT_EQ(lstat(archive.c_str(), &written), 0);
    EXPECT_TRUE(S_ISREG(written.st_mode));
    EXPECT_EQ(written.st_uid, geteuid());
    EXPECT_EQ(written.st_nlink, 1u);
    std::string why;
    EXPECT_TRUE(standin::fileHoldsArchive(archive, kArchiveSize, &why)) << why;
  }
}

// The run sends the server its own statements and nothing else: the same
// sequence, reads included, whether or not its log could be made (here a
// directory holds the log's name), pinned byte for byte in
// installer/database/testdata/full-run.sql (support::pinnedList).
TEST_F(FullRun, SendsExactlyThePinnedStatementsWithOrWithoutItsLog) {
  for (const bool withLog : {true, false}) {
    support::ScratchDatabase scratch;
    TestAccount account({"ALL PRIVILEGES ON " + support::quoteIdentifier(scratch.name()) + ".*"});
    startGeneralLog();
    TempDir work;
    if (!withLog) fs::create_directory(work.path() + "/zorvak-installer.log");
    Answers answers = testServerAnswers(scratch.name());
    answers.user = account.user();
    answers.password = account.password();
    auto run = runInstaller({.input = answers.text(),
                             .workDir = work.path(),
                             .dockerArgsFile = work.path() + "/.docker-args"});
    ASSERT_EQ(run.exitStatus, 0) << escaped(run.out) << escaped(run.err);
    EXPECT_EQ(fs::is_regular_file(work.path() + "/zorvak-installer.log"), withLog);
    // Everything the run's account sent, reads included, in order.
    EXPECT_EQ(differenceFromPinned(pinnedList(loggedStatements(account.user()), scratch.name()),
                                   ZORVAK_DATABASE_TESTDATA "/full-run.sql"),
              "")
        << (withLog ? "with" : "without") << " its log";
  }
}

TEST_F(FullRun, FailingDockerLoadShowsItsOutputTwiceAndStops) {
  support::ScratchDatabase scratch;
  RunOptions failing = options(scratch);
  failing.env["FAKE_DOCKER_SAY"] = "1 loading layer\n2 Error: archive is damaged";
  failing.env["FAKE_DOCKER_EXIT"] = "1";
  auto run = runInstaller(failing);
  EXPECT_EQ(run.exitStatus, 1);
  std::string out = withoutSpinner(run.out);
  std::string tail = info("Устанавливаю docker-контейнер...\n") +
                     "loading layer\nError: archive is damaged\n" +
                     error(red("Что-то пошло не так.\nПришлите выхлоп установщика на " +
                               std::string(settings::supportAddress) + "\n"),
                           "container/docker.cc");
  EXPECT_TRUE(out.ends_with(tail)) << escaped(out.substr(out.size() - 400));
  EXPECT_EQ(normalisedLog(run.err),
            "<time> loading layer\nError: archive is damaged\n\n<time> exit status 1\n");
  EXPECT_EQ(dockerCalls(argsFile_).size(), 1u);  // no docker run after a failed load
}

}  // namespace
}  // namespace e2e
