// One installer at a time: two runs of the built installer started at once on
// one database or in one working directory, and a run paused (SIGSTOP) in the
// middle of its copy; the second run stops before it writes, saying who holds
// the installation, and the check says the same as a stop finding.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "database/identifier.h"
#include "e2e/installer_run.h"
#include "support/test_db.h"
#include "support/transcript.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace support;
using namespace std::chrono_literals;

std::string grantsOn(const ScratchDatabase& scratch) {
  return "ALL PRIVILEGES ON " + database::quoteIdentifier(scratch.name()) + ".*";
}

// The run's answers for `account` on `scratch`.
std::string answersFor(const TestAccount& account, const ScratchDatabase& scratch) {
  Answers answers;
  const db::ConnectParams params = account.params(scratch.name());
  answers.port = params.port;
  answers.dbname = params.dbname;
  answers.user = params.user;
  answers.password = params.password;
  return answers.text();
}

std::string plain(const std::string& out) {
  return std::regex_replace(normalised(out), std::regex("\x1b\\[[0-9;]*m"), "");
}

// The message of a run that finds the database's installation held by another.
const std::regex kDatabaseHeld(
    "Установка остановлена, в БД ничего не изменено: в эту БД уже идёт другая установка "
    "\\(подключение [0-9]+ с 127\\.0\\.0\\.1:[0-9]+(, процесс [0-9]+)?\\)\\.\n"
    "Что делать: дождитесь её конца и запустите установщик снова; если её процесс "
    "остановлен, продолжите его \\(kill -CONT\\) или завершите\\.\n");

// Every statement that `user` sent is a read: the run wrote nothing.
void expectOnlyReads(const std::string& user) {
  for (const std::string& statement : loggedStatements(user)) {
    EXPECT_TRUE(isRead(statement)) << user << " sent: " << statement;
  }
}

// The installer running in `workDir`, once it is there (0 when it never is).
pid_t installerIn(const std::string& workDir) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
      if (error || exe.filename() != "zorvak-installer") continue;
      const fs::path cwd = fs::read_symlink(entry.path() / "cwd", error);
      if (!error && fs::equivalent(cwd, workDir, error)) return std::stoi(name);
    }
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

class OneInstaller : public UsualCustomerRun {
 protected:
  std::future<Captured> start(const std::string& input, const std::string& workDir,
                              std::vector<std::string> arguments = {},
                              std::map<std::string, std::string> env = {}) {
    RunOptions options{.input = input,
                       .env = std::move(env),
                       .workDir = workDir,
                       .dockerArgsFile = workDir + "/.docker-args",
                       .arguments = std::move(arguments)};
    return std::async(std::launch::async, [options] { return runInstaller(options); });
  }

  // Which of the two runs ends first: 0 for `a`, 1 for `b`.
  static int firstToEnd(std::future<Captured>& a, std::future<Captured>& b) {
    while (true) {
      if (a.wait_for(5ms) == std::future_status::ready) return 0;
      if (b.wait_for(5ms) == std::future_status::ready) return 1;
    }
  }
};

// Two runs on one database from two directories (two hosts): the one that
// comes second stops before it writes, naming the first's connection and
// host; the first, held at docker load until then, completes.
TEST_F(OneInstaller, TwoRunsOnOneDatabaseAtOnceTheSecondStopsBeforeItWrites) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  TestAccount first({grantsOn(scratch), "PROCESS ON *.*"});
  TestAccount second({grantsOn(scratch), "PROCESS ON *.*"});
  TempDir otherHost;
  const std::string go = work_.path() + "/.go";
  const std::map<std::string, std::string> held = {{"FAKE_DOCKER_WAIT_FOR", go}};
  startGeneralLog();
  std::future<Captured> a = start(answersFor(first, scratch), work_.path(), {}, held);
  std::future<Captured> b = start(answersFor(second, scratch), otherHost.path(), {}, held);
  const int ended = firstToEnd(a, b);
  Captured stopped = (ended == 0 ? a : b).get();
  std::ofstream(go).put('\n');
  Captured completed = (ended == 0 ? b : a).get();

  ASSERT_EQ(completed.exitStatus, 0) << escaped(completed.out) << escaped(completed.err);
  EXPECT_EQ(stopped.exitStatus, 1) << escaped(stopped.out) << escaped(stopped.err);
  EXPECT_TRUE(std::regex_search(plain(stopped.out), kDatabaseHeld)) << escaped(stopped.out);
  // The stopped run's account sent reads only; the other made the database.
  expectOnlyReads((ended == 0 ? first : second).user());
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM a_company"), std::vector<std::string>{"1"});
  EXPECT_EQ(scratch.column("SHOW TRIGGERS"), std::vector<std::string>{"before_insert_cdr"});
}

// Two runs in one directory, on two databases: the second stops at once,
// before its greeting, naming the first's process; it sends no statement and
// leaves no line in the log.
TEST_F(OneInstaller, TwoRunsInOneDirectoryAtOnceTheSecondStopsBeforeAnything) {
  ScratchDatabase one;
  ScratchDatabase two;
  TestAccount first({grantsOn(one)});
  TestAccount second({grantsOn(two)});
  const std::string go = work_.path() + "/.go";
  const std::map<std::string, std::string> held = {{"FAKE_DOCKER_WAIT_FOR", go}};
  startGeneralLog();
  std::future<Captured> a = start(answersFor(first, one), work_.path(), {}, held);
  std::future<Captured> b = start(answersFor(second, two), work_.path(), {}, held);
  const int ended = firstToEnd(a, b);
  Captured stopped = (ended == 0 ? a : b).get();
  const std::string log = readFile(work_.path() + "/zorvak-installer.log");
  std::ofstream(go).put('\n');
  Captured completed = (ended == 0 ? b : a).get();

  ASSERT_EQ(completed.exitStatus, 0) << escaped(completed.out) << escaped(completed.err);
  EXPECT_EQ(stopped.exitStatus, 1);
  const std::regex message(
      "[^\n]*\n?Установка остановлена, ничего не изменено: в каталоге " + work_.path() +
      " уже идёт другая установка \\(процесс [0-9]+\\)\\.\nЧто делать: дождитесь её конца и "
      "запустите установщик снова или запустите его из другого каталога\\.\n");
  EXPECT_TRUE(std::regex_match(plain(stopped.out), message)) << escaped(stopped.out);
  EXPECT_EQ(loggedStatements((ended == 0 ? first : second).user()), std::vector<std::string>{});
  // One run's header in the log while the other ran.
  std::size_t headers = 0;
  for (std::size_t at = log.find("installer run, version"); at != std::string::npos;
       at = log.find("installer run, version", at + 1)) {
    ++headers;
  }
  EXPECT_LE(headers, 1u) << log;
}

// A run of --online paused (SIGSTOP) in the middle of its copy holds the
// installation: a second --online and a plain run from another directory stop
// before they write; the check says so from there and from the paused run's
// directory, naming its process; continued, the paused run completes.
TEST_F(OneInstaller, ARunPausedMidCopyHoldsTheInstallation) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.exec("INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) SELECT "
               "'2024-05-01' + INTERVAL seq SECOND, 100 + seq % 9, 200 + seq % 11, "
               "CONCAT('old.', seq), CONCAT('old-', seq, '.wav') FROM seq_1_to_200000");
  TestAccount paused({grantsOn(scratch)});
  TestAccount other({grantsOn(scratch), "PROCESS ON *.*"});
  startGeneralLog();
  std::future<Captured> run = start(answersFor(paused, scratch), work_.path(), {"--online"});
  const pid_t pid = installerIn(work_.path());
  ASSERT_NE(pid, 0);
  db::Connection watch = scratch.connect();
  bool stoppedMidCopy = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !stoppedMidCopy && std::chrono::steady_clock::now() < deadline;) {
    Result<db::RowSet> rows = watch.query(
        "SELECT stage, copied_rows FROM zorvak_online_rebuilds WHERE table_name = 'cdr'");
    auto cell = [&](std::size_t column) {
      Result<std::string> text = rows->text(column);
      return text ? *text : std::string();
    };
    if (rows && rows->next() && cell(0) == "copying" && cell(1) != "0") {
      kill(pid, SIGSTOP);
      stoppedMidCopy = true;
    }
    if (run.wait_for(1ms) == std::future_status::ready) break;
  }
  ASSERT_TRUE(stoppedMidCopy) << "the copy was never seen under way";

  TempDir otherHost;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--online"}, std::vector<std::string>{}}) {
    Captured second = start(answersFor(other, scratch), otherHost.path(), arguments).get();
    EXPECT_EQ(second.exitStatus, 1) << escaped(second.out) << escaped(second.err);
    EXPECT_TRUE(std::regex_search(plain(second.out), kDatabaseHeld)) << escaped(second.out);
  }
  expectOnlyReads(other.user());
  const std::regex databaseFinding(
      "\\[стоп\\]   БД: в неё идёт другая установка \\(подключение [0-9]+ с "
      "127\\.0\\.0\\.1:[0-9]+\\)\n         Что сделать: дождитесь её конца и повторите проверку; "
      "если её процесс остановлен, продолжите его \\(kill -CONT\\) или завершите\n");
  for (const std::string* directory : {&otherHost.path(), &work_.path()}) {
    Captured check = start(answersFor(other, scratch), *directory, {"--check"}).get();
    EXPECT_EQ(check.exitStatus, 1) << escaped(check.out);
    const std::string out = plain(check.out);
    EXPECT_TRUE(std::regex_search(out, databaseFinding)) << escaped(out);
    const std::string here = "[стоп]   Текущий каталог " + work_.path() +
                             ": в нём идёт другая установка (процесс " + std::to_string(pid) +
                             ")\n         Что сделать: дождитесь её конца или запустите "
                             "установщик из другого каталога\n";
    EXPECT_EQ(out.find(here) != std::string::npos, directory == &work_.path()) << escaped(out);
  }
  expectOnlyReads(other.user());

  kill(pid, SIGCONT);
  Captured completed = run.get();
  ASSERT_EQ(completed.exitStatus, 0) << escaped(completed.out) << escaped(completed.err);
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM cdr WHERE uniqueid LIKE 'old.%'"),
            std::vector<std::string>{"200000"});
}

}  // namespace
}  // namespace e2e
