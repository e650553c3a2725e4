// The installer driven by a program: named answers (--answers), the password
// from a file or standard input, the result document (--result). Against the
// real MariaDB server, the stand-in vendor service and download site, and the
// stand-in docker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/installer_run.h"
#include "standin/download_site.h"
#include "support/test_db.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace support;
using nlohmann::json;

constexpr std::uint64_t kArchiveSize = kUsualArchiveSize;

// The grant covers one scratch database and nothing else, so in a test with two accounts neither
// run can reach the other's tables.
std::string grantAllOn(const ScratchDatabase& scratch) {
  return "ALL PRIVILEGES ON " + quoteIdentifier(scratch.name()) + ".*";
}

// The answers file of the test server's `params`, the password aside.
std::string answersFile(const db::ConnectParams& params, const std::string& recordings) {
  return "# written by the test\n"
         "zorvak_id=F12345\n"
         "db_host=127.0.0.1\n"
         "db_port=" + params.port + "\n"
         "db_name=" + params.dbname + "\n"
         "db_user=" + params.user + "\n"
         "recordings=" + recordings + "\n";
}

// Replaces the whole file if it exists. The temporary stream is closed at the end of its
// statement, so the text is on disk before the mode is set, and fs::permissions replaces the mode
// outright, so the umask has no say in what the installer sees.
void writeFile(const std::string& path, const std::string& text, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

class Driven : public UsualCustomerRun {
 protected:
  void SetUp() override {
    UsualCustomerRun::SetUp();
    resultPath_ = work_.path() + "/result.json";
  }

  // Writes the answers and the password file beside the working directory.
  std::vector<std::string> drivenArguments(const db::ConnectParams& params,
                                           const std::string& recordings = "/srv/записи") {
    // Group read is allowed on purpose: this file holds no password, and runs with this mode are
    // expected to succeed, unlike those whose password file is readable by the group.
    writeFile(files_.path() + "/answers", answersFile(params, recordings),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The newline ends the line and is no part of the password. Mode 0600 matters, since adding
    // group read alone gets the file refused.
    writeFile(files_.path() + "/password", params.password + "\n",
              fs::perms::owner_read | fs::perms::owner_write);
    // The order counts: PasswordFromStandardInput edits elements 2 and 3 by position. Other tests
    // only append options such as --check at the end, which leaves these positions alone.
    return {"--answers", files_.path() + "/answers", "--db-password-file",
            files_.path() + "/password", "--result", resultPath_};
  }

  // Runs the installer in work_ with the docker calls recorded in argsFile_. The arguments are
  // taken by value, so a test can keep its vector, append to it and run again. The input stays
  // empty unless the test gives some, so a driven run has nothing to read there.
  Captured run(std::vector<std::string> arguments, const std::string& password,
               std::map<std::string, std::string> env = {}, const std::string& input = "") {
    return runInstaller({.input = input,
                         .env = std::move(env),
                         .workDir = work_.path(),
                         .dockerArgsFile = argsFile_,
                         .arguments = std::move(arguments),
                         .password = password});
  }

  // The files in the working directory, the stand-in docker's own aside.
  std::vector<std::string> workFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(work_.path())) {
      const std::string name = entry.path().filename().string();
      if (name != ".docker-args") files.push_back(name);
    }
    // directory_iterator promises no order, and the tests compare the list with a literal one.
    std::sort(files.begin(), files.end());
    return files;
  }

  TempDir files_;
  std::string resultPath_;
};

// Names in the document's order. A check's document has null for its steps; iterating over null
// yields nothing, so the list would be empty. A step whose name is not a string throws and fails
// the test.
std::vector<std::string> stepNames(const json& document) {
  std::vector<std::string> names;
  for (const json& step : document["steps"]) names.push_back(step["step"]);
  return names;
}

// Parallel to stepNames: the same index in both lists is the same step.
std::vector<std::string> stepStatuses(const json& document) {
  std::vector<std::string> statuses;
  for (const json& step : document["steps"]) statuses.push_back(step["status"]);
  return statuses;
}

// The steps of a complete run, in order. A run that ends early lists a prefix of these, its last
// entry being the failed step: four entries when the database connection fails, eight when the
// image load is cut short. With --archive the sixth entry is archive_given instead.
const std::vector<std::string> kRunSteps = {
    "docker_found", "host_address",         "vendor_records", "database_connection", "database",
    "archive_download", "recordings_directory", "image_load",  "container_start"};

// What one run sent: its statements as pinned (the database's name replaced),
// its requests and its docker calls (the working directory replaced).
struct Sent {
  // One text for the whole run, so a difference in order shows up as well as a difference in
  // content.
  std::string statements;
  // Method, a space, target, a newline, then the body. Headers are not kept and so are not
  // compared.
  std::vector<std::string> requests;
  // One list per call, without the program's name: the first element is the subcommand, such as
  // load or run.
  std::vector<std::vector<std::string>> docker;
};

// `setAside`: statements left out of the pinned list, each where it was sent.
Sent sentBy(const std::string& user, const std::string& database,
            const std::vector<standin::RecordedRequest>& requests, const std::string& argsFile,
            const std::string& workDir, const std::vector<std::string>& setAside = {}) {
  std::vector<std::string> statements = loggedStatements(user);
  std::erase_if(statements, [&](const std::string& statement) {
    return std::find(setAside.begin(), setAside.end(), statement) != setAside.end();
  });
  Sent sent{pinnedList(statements, database), {}, dockerCalls(argsFile)};
  for (const standin::RecordedRequest& request : requests) {
    sent.requests.push_back(request.method + " " + request.target + "\n" + request.body);
  }
  for (auto& call : sent.docker) {
    for (std::string& argument : call) {
      if (argument.starts_with(workDir)) argument = "<work>" + argument.substr(workDir.size());
    }
  }
  return sent;
}

// The run driven by --answers and a password file sends exactly what the run
// typed with the same answers sends: every statement (reads included, bound
// values in place), every request, every docker argument; besides them only
// its reads of the seed rows stored before (none here: the product tables are
// not there yet), which it takes as done when they are the vendor's. Its
// result document says changed, with every step done, and holds no password.
TEST_F(Driven, RunSendsWhatTheTypedRunSendsWithTheSameAnswers) {
  ScratchDatabase typedDb;
  ScratchDatabase drivenDb;
  for (ScratchDatabase* scratch : {&typedDb, &drivenDb}) scratch->execFixture("asterisk_cdr.sql");
  TestAccount typedAccount({grantAllOn(typedDb)});
  TestAccount drivenAccount({grantAllOn(drivenDb)});
  startGeneralLog();

  TempDir typedWork;
  const std::string typedArgs = typedWork.path() + "/.docker-args";
  Answers typed;
  const db::ConnectParams typedParams = typedAccount.params(typedDb.name());
  typed.port = typedParams.port;
  typed.dbname = typedParams.dbname;
  typed.user = typedParams.user;
  typed.password = typedParams.password;
  typed.recordings = "/srv/записи";
  Captured typedRun = runInstaller(
      {.input = typed.text(), .workDir = typedWork.path(), .dockerArgsFile = typedArgs});
  ASSERT_EQ(typedRun.exitStatus, 0) << escaped(typedRun.out) << escaped(typedRun.err);
  const std::vector<standin::RecordedRequest> typedRequests = service_.requests();
  service_.clearRequests();

  const db::ConnectParams params = drivenAccount.params(drivenDb.name());
  Captured driven = run(drivenArguments(params), params.password);
  ASSERT_EQ(driven.exitStatus, 0) << escaped(driven.out) << escaped(driven.err);

  const Sent expected =
      sentBy(typedAccount.user(), typedDb.name(), typedRequests, typedArgs, typedWork.path());
  const std::vector<std::string> seedRowReads = {
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'a_company'",
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'a_user'"};
  const std::vector<std::string> drivenSent = loggedStatements(drivenAccount.user());
  for (const std::string& read : seedRowReads) {
    EXPECT_EQ(std::count(drivenSent.begin(), drivenSent.end(), read), 1) << read;
  }
  const Sent got = sentBy(drivenAccount.user(), drivenDb.name(), service_.requests(), argsFile_,
                          work_.path(), seedRowReads);
  EXPECT_FALSE(expected.statements.empty());
  EXPECT_EQ(got.statements, expected.statements);
  EXPECT_EQ(got.requests, expected.requests);
  EXPECT_EQ(got.docker, expected.docker);
  EXPECT_EQ(typedDb.tables(), drivenDb.tables());

  // Each given answer appears after its prompt as a terminal echoes it; the
  // password's prompt is followed by its newline alone; nothing was waited for.
  EXPECT_NE(driven.out.find("Введите ваш уникальный ZorvakID: F12345\n"), std::string::npos)
      << escaped(driven.out);
  EXPECT_NE(driven.out.find("Введите имя пользователя БД [ ]: " + params.user + "\n"
                            "Введите пароль пользователя БД [ ]: \n"),
            std::string::npos)
      << escaped(driven.out);

  const json document = expectValidResult(resultPath_);
  EXPECT_EQ(document["mode"], "run");
  EXPECT_EQ(document["status"], "changed");
  EXPECT_EQ(document["exit_status"], 0);
  EXPECT_EQ(document["product_version"], "2.3");
  EXPECT_EQ(document["log"], work_.path() + "/zorvak-installer.log");
  EXPECT_EQ(stepNames(document), kRunSteps);
  EXPECT_EQ(stepStatuses(document), std::vector<std::string>(kRunSteps.size(), "done"));
  // The log says where the answers came from, and never the password.
  const std::string log = readFile(work_.path() + "/zorvak-installer.log");
  EXPECT_NE(log.find(" run answers given in " + files_.path() + "/answers, none asked\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Введите пароль пользователя БД: (given, not logged)"), std::string::npos)
      << log;
}

// The password from the first line of standard input: the same run.
TEST_F(Driven, PasswordFromStandardInput) {
  ScratchDatabase scratch;
  TestAccount account({grantAllOn(scratch)});
  const db::ConnectParams params = account.params(scratch.name());
  std::vector<std::string> arguments = drivenArguments(params);
  // Swaps the file option for the standard input one and drops the path that followed it, leaving
  // --answers, its path, --db-password-stdin, --result and its path.
  arguments[2] = "--db-password-stdin";
  arguments.erase(arguments.begin() + 3);
  // The second line, rest, shows that reading stops at the first newline: a password that included
  // it would not open the connection, and the run would not exit with 0.
  Captured driven = run(arguments, params.password, {}, params.password + "\nrest\n");
  ASSERT_EQ(driven.exitStatus, 0) << escaped(driven.out) << escaped(driven.err);
  EXPECT_EQ(expectValidResult(resultPath_)["status"], "changed");
}

// One answers file and the complaint it must cause. The name becomes the suffix of the test's
// name, so it has to be unique in the suite and made of letters, digits or underscores.
struct Refused {
  const char* name;
  std::string answers;  // the file's text; the test server's values fill the rest
  std::string message;  // after "zorvak-installer: файл ответов <path>, "
};

// gtest finds this by the argument's type, so it must stay in the namespace of Refused. It makes a
// failure show the case's name rather than the object's raw bytes.
void PrintTo(const Refused& each, std::ostream* out) { *out << each.name; }

class DrivenRefuses : public Driven, public ::testing::WithParamInterface<Refused> {};

// A refused answers file ends the run with status 2 before anything is done:
// no request, no statement, no docker call, no log; only the result document.
TEST_P(DrivenRefuses, AnswersBeforeAnythingIsDone) {
  ScratchDatabase scratch;
  TestAccount account({grantAllOn(scratch)});
  // The log has to be running for the empty list of statements below to mean that nothing was
  // sent.
  startGeneralLog();
  std::vector<std::string> arguments = drivenArguments(account.params(scratch.name()));
  const std::string path = files_.path() + "/answers";
  // Overwrites the answers that drivenArguments has just written, so it must come after that call.
  // The path in the arguments stays the same and the password file stays good, which leaves the
  // answers as the only ground for refusal.
  writeFile(path, GetParam().answers, fs::perms::owner_read | fs::perms::owner_write);
  // The same file is refused in both modes. The second pass appends --check and replaces the first
  // pass's result.json; requests and docker calls are not cleared between the passes, so the
  // emptiness checks cover both.
  for (const bool check : {false, true}) {
    if (check) arguments.push_back("--check");
    Captured refused = run(arguments, account.password());
    EXPECT_EQ(refused.exitStatus, 2) << escaped(refused.out) << escaped(refused.err);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "zorvak-installer: файл ответов " + path + ", " + GetParam().message + "\n");
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_TRUE(loggedStatements(account.user()).empty());
    EXPECT_TRUE(dockerCalls(argsFile_).empty());
    // The result is the only file left behind; in particular there is no zorvak-installer.log.
    EXPECT_EQ(workFiles(), std::vector<std::string>{"result.json"});
    const json document = expectValidResult(resultPath_);
    EXPECT_EQ(document["mode"], check ? "check" : "run");
    EXPECT_EQ(document["status"], "failed");
    EXPECT_EQ(document["exit_status"], 2);
    // Fatal, because indexing an empty array of a const document is undefined.
    ASSERT_EQ(document["findings"].size(), 1u);
    EXPECT_EQ(document["findings"][0]["code"], "answers_refused");
    EXPECT_EQ(document["findings"][0]["level"], "stop");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DrivenRefuses,
    ::testing::Values(
        Refused{"missingRequiredKey", "zorvak_id=F12345\n", "нет ключа db_user: он обязателен"},
        Refused{"unknownKey", "zorvak_id=F12345\ndb_user=u\ndb_password=secret\n",
                "строка 3: неизвестный ключ «db_password» (известны: zorvak_id, db_user, "
                "db_host, db_port, db_name, recordings, host_ip, product_version)"},
        Refused{"repeatedKey", "zorvak_id=F12345\ndb_user=u\n# again\ndb_user=v\n",
                "строка 4: ключ db_user повторён"},
        Refused{"portThatReachesNoServer", "zorvak_id=F12345\ndb_user=u\ndb_port=0\n",
                "строка 3: db_port: порт — число от 1 до 65535"},
        Refused{"valueThePromptWouldCut", "zorvak_id=F12345\ndb_user=asterisk admin\n",
                "строка 2: db_user: значение с пробелом: ответ на вопрос — одно слово"},
        Refused{"recordingsThePromptTakesForASlip", "zorvak_id=F12345\ndb_user=u\nrecordings=/\n",
                "строка 3: recordings: путь из одного-двух символов вопрос принял бы за "
                "опечатку; укажите каталог полностью или уберите строку"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// A password file that its group or others may read is refused before
// anything is done; so is one of another user.
TEST_F(Driven, PasswordFileOthersMayReadIsRefused) {
  ScratchDatabase scratch;
  TestAccount account({grantAllOn(scratch)});
  std::vector<std::string> arguments = drivenArguments(account.params(scratch.name()));
  const std::string password = files_.path() + "/password";
  // Adds one bit to the 0600 set by drivenArguments, giving 0640, so that call must come first to
  // create the file. The password itself is still right; the mode alone causes the refusal.
  fs::permissions(password, fs::perms::group_read, fs::perm_options::add);
  Captured refused = run(arguments, account.password());
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_EQ(refused.err, "zorvak-installer: файл пароля " + password +
                             " доступен не только владельцу; сделайте chmod 600 " + password +
                             "\n");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(workFiles(), std::vector<std::string>{"result.json"});
  const json document = expectValidResult(resultPath_);
  EXPECT_EQ(document["findings"][0]["code"], "password_file_refused");
}

// A run that fails (no server on the port) leaves its result: failed, with
// the step it failed at and the failure's text.
TEST_F(Driven, FailedRunLeavesItsResult) {
  ScratchDatabase scratch;
  TestAccount account({grantAllOn(scratch)});
  db::ConnectParams params = account.params(scratch.name());
  params.port = std::to_string(freePort());
  Captured failed = run(drivenArguments(params), params.password);
  EXPECT_EQ(failed.exitStatus, 1) << escaped(failed.out) << escaped(failed.err);
  const json document = expectValidResult(resultPath_);
  EXPECT_EQ(document["status"], "failed");
  EXPECT_EQ(document["exit_status"], 1);
  EXPECT_EQ(stepNames(document),
            std::vector<std::string>(kRunSteps.begin(), kRunSteps.begin() + 4));
  EXPECT_EQ(document["steps"].back()["status"], "failed");
  ASSERT_EQ(document["findings"].size(), 1u);
  EXPECT_EQ(document["findings"][0]["code"], "run_failed");
  EXPECT_NE(document["findings"][0]["text"].get<std::string>().find("127.0.0.1"),
            std::string::npos)
      << document.dump();
}

// An answers file that pins another version than the vendor's (2.3): the run
// ends blocked before it connects to the database or calls docker; the check
// names it as what stops the run.
TEST_F(Driven, PinnedOtherVersionBlocksTheRunAndTheCheck) {
  ScratchDatabase scratch;
  TestAccount account({grantAllOn(scratch)});
  const db::ConnectParams params = account.params(scratch.name());
  const std::string refusal =
      "Сервисы Zorvak называют версию 2.3, а в ответах закреплена версия 2.2: ничего не изменено";
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "check" : "run");
    fs::remove(argsFile_);
    std::vector<std::string> arguments = drivenArguments(params);
    std::ofstream(files_.path() + "/answers", std::ios::app) << "product_version=2.2\n";
    if (check) arguments.push_back("--check");
    Captured refused = run(arguments, params.password);
    EXPECT_EQ(refused.exitStatus, 1) << escaped(refused.out) << escaped(refused.err);
    const json document = expectValidResult(resultPath_);
    EXPECT_EQ(document["status"], "blocked");
    EXPECT_EQ(document["product_version"], "2.3");
    bool named = false;
    for (const json& finding : document["findings"]) {
      if (finding["code"] == "pinned_other_version") {
        named = true;
        EXPECT_EQ(finding["level"], "stop");
        EXPECT_EQ(finding["text"], refusal);
      }
    }
    EXPECT_TRUE(named) << document.dump();
    if (!check) {
      EXPECT_NE(refused.out.find("\x1b[33m" + refusal + "\x1b[39m\n"), std::string::npos)
          << escaped(refused.out);
      EXPECT_TRUE(dockerCalls(argsFile_).empty());
      EXPECT_EQ(stepNames(document), std::vector<std::string>(kRunSteps.begin(), kRunSteps.begin() + 3));
    }
  }
  EXPECT_TRUE(scratch.tables().empty());
}

// With none of the product's containers on the engine, --upgrade and
// --rollback are blocked after reading the engine, and say to install first.
TEST_F(Driven, UpgradeAndRollbackWithNothingInstalledAreBlocked) {
  ScratchDatabase scratch;
  TestAccount account({grantAllOn(scratch)});
  const db::ConnectParams params = account.params(scratch.name());
  struct Case {
    std::string option;
    std::string line;
  };
  for (const Case& each : std::vector<Case>{
           {"--upgrade", "Система статистики на этом компьютере не установлена: обновлять нечего.\n"
                         "Что делать: установите её: zorvak-installer без --upgrade"},
           {"--rollback", "Система статистики на этом компьютере не установлена: возвращаться не к "
                          "чему.\nЧто делать: установите её: zorvak-installer без аргументов"}}) {
    SCOPED_TRACE(each.option);
    fs::remove(argsFile_);
    std::vector<std::string> arguments = drivenArguments(params);
    arguments.push_back(each.option);
    Captured refused = run(arguments, params.password);
    EXPECT_EQ(refused.exitStatus, 1) << escaped(refused.out) << escaped(refused.err);
    EXPECT_NE(refused.out.find("\x1b[33m" + each.line + "\x1b[39m\n"), std::string::npos)
        << escaped(refused.out);
    const json document = expectValidResult(resultPath_);
    EXPECT_EQ(document["mode"], each.option.substr(2));
    EXPECT_EQ(document["status"], "blocked");
    EXPECT_EQ(document["findings"][0]["code"], "not_installed");
    EXPECT_EQ(stepNames(document), (std::vector<std::string>{"docker_found", "installed_version"}));
    const std::vector<std::vector<std::string>> read = {
        {"ps", "-a", "--no-trunc", "--format", "{{.Names}}"},
        {"images", "--format", "{{.Repository}}"}};
    EXPECT_EQ(dockerCalls(argsFile_), read);
  }
  EXPECT_TRUE(scratch.tables().empty());
}

// SIGTERM in the middle of the run (at docker load): the result is written
// from the signal handler, with the signal and the step that it cut short.
TEST_F(Driven, RunEndedBySigtermLeavesItsResult) {
  ScratchDatabase scratch;
  TestAccount account({grantAllOn(scratch)});
  const db::ConnectParams params = account.params(scratch.name());
  Captured ended = run(drivenArguments(params), params.password, {{"FAKE_DOCKER_KILL_PARENT", "TERM"}});
  // The process must really die of the signal, not catch it and exit with a status of its own.
  EXPECT_EQ(ended.signal, SIGTERM) << escaped(ended.out) << escaped(ended.err);
  const json document = expectValidResult(resultPath_);
  EXPECT_EQ(document["status"], "failed");
  // A process ended by a signal has no exit status, so the document gives the shell's convention:
  // 128 + 15 = 143.
  EXPECT_EQ(document["exit_status"], 128 + SIGTERM);
  EXPECT_EQ(document["signal"], "SIGTERM");
  // Eight names, ending with image_load; container_start was never reached.
  EXPECT_EQ(stepNames(document),
            std::vector<std::string>(kRunSteps.begin(), kRunSteps.begin() + 8));
  EXPECT_EQ(document["steps"].back()["status"], "failed");
  // Index 6 is recordings_directory, the step just before the one cut short: finished steps keep
  // their status when the signal arrives.
  EXPECT_EQ(document["steps"][6]["status"], "done");
  const std::string log = readFile(work_.path() + "/zorvak-installer.log");
  EXPECT_NE(log.find(" run interrupted by signal 15 (SIGTERM)\n"), std::string::npos) << log;
}

// The check driven the same way: its findings under their codes, its plan
// (the statements it printed, the two docker commands), would_change.
TEST_F(Driven, CheckLeavesFindingsAndPlan) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  TestAccount account({grantAllOn(scratch)});
  const db::ConnectParams params = account.params(scratch.name());
  std::vector<std::string> arguments = drivenArguments(params);
  arguments.push_back("--check");
  Captured checked = run(arguments, params.password);
  EXPECT_EQ(checked.exitStatus, 0) << escaped(checked.out) << escaped(checked.err);
  const json document = expectValidResult(resultPath_);
  EXPECT_EQ(document["mode"], "check");
  EXPECT_EQ(document["status"], "would_change");
  // A check performs no steps, and its document says null here rather than an empty list.
  EXPECT_EQ(document["steps"], nullptr);
  std::vector<std::string> codes;
  for (const json& finding : document["findings"]) codes.push_back(finding["code"]);
  // Only the presence of each code is required; their order and any further findings are left
  // open.
  for (const char* code : {"docker_client", "docker_container_absent", "web_port_free",
                           "vendor_version", "db_connected", "db_rights", "db_seed_rows_absent",
                           "db_table_altered", "recordings_missing"}) {
    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
  }
  const json& plan = document["plan"];
  ASSERT_TRUE(plan.is_object()) << document.dump(2);
  // A lower bound, not a pinned count, so the plan may grow without a change here.
  EXPECT_GT(plan["statements"].size(), 30u);
  // Each planned statement must have been printed in full and followed by a newline. The
  // comparison goes one way: it starts from the plan, not from the output.
  for (const json& statement : plan["statements"]) {
    EXPECT_NE(checked.out.find(statement.get<std::string>() + "\n"), std::string::npos)
        << statement;
  }
  ASSERT_EQ(plan["docker"].size(), 2u);
  // Commands in the plan start with the program's name, unlike the lists from dockerCalls, which
  // is why the next check finds run at index 1. The path is where a download would land in the
  // working directory.
  EXPECT_EQ(plan["docker"][0],
            json({"docker", "load", "-i", work_.path() + "/quorvel_local_2.3.tgz"}));
  EXPECT_EQ(plan["docker"][1][1], "run");
  EXPECT_TRUE(dockerCalls(argsFile_).size() >= 1);
}

// The check's estimate of the run's length: a minute for the image and the
// container, and cdr's rows times the copies of its ALTER TABLE statements at
// the measured rate: more rows, a longer estimate. Only in the document.
TEST_F(Driven, CheckEstimatesTheRunsLengthFromTheRowsItCopies) {
  std::vector<std::uint64_t> estimates;
  for (const char* rows : {"0", "300000"}) {
    SCOPED_TRACE(rows);
    ScratchDatabase scratch;
    scratch.execFixture("asterisk_cdr.sql");
    scratch.execAll({"DELETE FROM cdr",
                     std::string("INSERT INTO cdr (calldate, src, dst, uniqueid) SELECT "
                                 "'2025-03-01' + INTERVAL seq SECOND, '101', '202', seq FROM "
                                 "seq_1_to_") + (std::string(rows) == "0" ? "1" : rows) + " WHERE " + rows + " > 0"});
    TestAccount account({grantAllOn(scratch)});
    const db::ConnectParams params = account.params(scratch.name());
    std::vector<std::string> arguments = drivenArguments(params);
    arguments.push_back("--check");
    Captured checked = run(arguments, params.password);
    EXPECT_EQ(checked.exitStatus, 0) << escaped(checked.out) << escaped(checked.err);
    const json document = expectValidResult(resultPath_);
    ASSERT_TRUE(document.contains("estimated_seconds")) << document.dump(2);
    estimates.push_back(document["estimated_seconds"].get<std::uint64_t>());
    EXPECT_EQ(checked.out.find("estimated"), std::string::npos);
  }
  EXPECT_EQ(estimates[0], 60u);
  // 300,000 rows through cdr's copies, each at 100,000 rows a second.
  EXPECT_GE(estimates[1], estimates[0] + 9 * 3) << estimates[1];
}

// A check that something stops: blocked, exit status 1.
TEST_F(Driven, BlockedCheck) {
  ScratchDatabase scratch;
  // A plain table occupies the name F12345_cel, made of the zorvak_id and a suffix, which the
  // installation wants for a view.
  scratch.execAll({"CREATE TABLE `F12345_cel` (a INT)"});
  TestAccount account({grantAllOn(scratch)});
  const db::ConnectParams params = account.params(scratch.name());
  std::vector<std::string> arguments = drivenArguments(params);
  arguments.push_back("--check");
  Captured checked = run(arguments, params.password);
  // A blocked check exits with 1, which sets it apart from refused input (2) and from a check that
  // may go ahead (0).
  EXPECT_EQ(checked.exitStatus, 1);
  const json document = expectValidResult(resultPath_);
  EXPECT_EQ(document["status"], "blocked");
  bool found = false;
  // The finding is looked up by code because its position is not fixed; the flag makes its absence
  // a failure.
  for (const json& finding : document["findings"]) {
    if (finding["code"] == "db_view_name_taken") {
      found = true;
      EXPECT_EQ(finding["level"], "stop");
      EXPECT_EQ(finding["advice"], "переименуйте F12345_cel");
    }
  }
  EXPECT_TRUE(found) << document.dump(2);
}

// An image archive made here as docker save makes one: the files at the
// archive's root, tar, then gzip (or not, or garbage in gzip).
enum class Packing { gzipTar, plainTar, gzipNoTar };

// The result is named image.tgz whatever the packing, so a refusal has to come from the content
// and not from the file's name.
std::string makeArchive(const std::string& dir, const std::map<std::string, std::string>& files,
                        Packing packing) {
  const std::string root = dir + "/image";
  fs::create_directories(root);
  // With -C root and bare names the entries carry no directory: tar -czf dir/image.tgz -C
  // dir/image layer.tar manifest.json. The map sorts by name, so layer.tar precedes manifest.json
  // or repositories, and the installer has to read past the layer to find them.
  std::vector<std::string> argv = {"/bin/tar", packing == Packing::gzipTar ? "-czf" : "-cf",
                                   dir + "/image.tgz", "-C", root};
  for (const auto& [name, text] : files) {
    std::ofstream(root + "/" + name, std::ios::binary) << text;
    argv.push_back(name);
  }
  // Replaces the tar command altogether. gzip -c writes to standard output, so the captured output
  // is the archive's content: valid gzip around a line of text.
  if (packing == Packing::gzipNoTar) {
    std::ofstream(root + "/plain", std::ios::binary) << "no tar here\n";
    argv = {"/bin/gzip", "-c", root + "/plain"};
    Captured zipped = runProgram({.argv = argv, .env = {"PATH=/usr/bin:/bin"}});
    std::ofstream(dir + "/image.tgz", std::ios::binary) << zipped.out;
    return dir + "/image.tgz";
  }
  // tar starts gzip itself for -z and finds it through PATH, so the environment must name the
  // directories.
  Captured made = runProgram({.argv = argv, .env = {"PATH=/usr/bin:/bin"}});
  // A non-fatal check, since gtest's ASSERT macros return nothing and cannot be used in a function
  // with a result.
  EXPECT_EQ(made.exitStatus, 0) << made.err;
  return dir + "/image.tgz";
}

// 3000 bytes is not a multiple of tar's 512-byte block: the content takes six blocks, 3072 bytes,
// the last 72 being padding that a reader must skip to reach the next entry.
const std::string kLayer = std::string(3000, 'l');

struct ArchiveCase {
  const char* name;
  std::map<std::string, std::string> files;
  Packing packing;
  // Compared as a prefix, so a case may stop early, as noTarInside does after the colon, and leave
  // the rest of the message open.
  std::string refusal;  // empty: taken; else how the refusal begins after "zorvak-installer: <path>"
  // True where the archive itself is readable and only its version is wrong, which can be known
  // only after the vendor has been asked.
  bool refusedAfterVersion = false;
};

void PrintTo(const ArchiveCase& each, std::ostream* out) { *out << each.name; }

class DrivenArchive : public Driven, public ::testing::WithParamInterface<ArchiveCase> {};

// --archive: a docker image archive of the vendor's version is loaded in place
// of the download, and nothing else of the run changes; anything else is
// refused with status 2 before the database is touched.
TEST_P(DrivenArchive, TakenOrRefused) {
  const ArchiveCase& each = GetParam();
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  TestAccount account({grantAllOn(scratch)});
  startGeneralLog();
  const db::ConnectParams params = account.params(scratch.name());
  // Made in files_, outside the working directory, so the path docker gets shows that the given
  // file was loaded from where it lies.
  const std::string archive = makeArchive(files_.path(), each.files, each.packing);
  std::vector<std::string> arguments = drivenArguments(params);
  arguments.push_back("--archive=" + archive);
  Captured ran = run(arguments, params.password);
  const json document = expectValidResult(resultPath_);
  // Holds for both outcomes: a given archive, even a refused one, never leads to a download.
  EXPECT_TRUE(service_.requestsTo(standin::DownloadSite::archivePath("12345", "2.3")).empty());
  if (each.refusal.empty()) {
    ASSERT_EQ(ran.exitStatus, 0) << escaped(ran.out) << escaped(ran.err);
    const auto calls = dockerCalls(argsFile_);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"load", "-i", archive}));
    EXPECT_EQ(calls[1][0], "run");
    EXPECT_EQ(document["status"], "changed");
    // Index 5 is the place of archive_download in kRunSteps; the step is renamed, not dropped, so
    // the later ones keep their positions.
    EXPECT_EQ(document["steps"][5]["step"], "archive_given");
    EXPECT_FALSE(loggedStatements(account.user()).empty());
    return;
  }
  EXPECT_EQ(ran.exitStatus, 2) << escaped(ran.out) << escaped(ran.err);
  EXPECT_TRUE(ran.err.starts_with("zorvak-installer: " + archive + each.refusal)) << ran.err;
  EXPECT_TRUE(dockerCalls(argsFile_).empty());
  EXPECT_TRUE(loggedStatements(account.user()).empty());
  EXPECT_EQ(document["exit_status"], 2);
  // The last finding is the refusal; any before it are not compared.
  EXPECT_EQ(document["findings"].back()["code"],
            each.refusedAfterVersion ? "archive_other_version" : "archive_refused");
  // For an unreadable archive the flag is false and the requests must be empty, so it is refused
  // before the vendor is contacted. For another version the flag is true and there must be
  // requests, as the vendor's version was needed for the comparison.
  EXPECT_EQ(service_.requests().empty(), !each.refusedAfterVersion);
}

// Either manifest.json or repositories is enough to be taken. A manifest whose RepoTags is null
// names no version, so there is nothing to contradict the vendor's, and it is taken too. The name
// quorvel_local_2.2 against the vendor's 2.3 is the one refusal that comes after the vendor's
// answer.
INSTANTIATE_TEST_SUITE_P(
    Archives, DrivenArchive,
    ::testing::Values(
        ArchiveCase{"manifestOfTheVersion",
                    {{"manifest.json", R"([{"Config":"c.json","RepoTags":["quorvel_local_2.3:latest"],"Layers":["layer.tar"]}])"},
                     {"layer.tar", kLayer}},
                    Packing::gzipTar, ""},
        ArchiveCase{"repositoriesOfTheVersion",
                    {{"repositories", R"({"quorvel_local_2.3":{"latest":"abc"}})"}, {"layer.tar", kLayer}},
                    Packing::gzipTar, ""},
        ArchiveCase{"manifestWithoutNames",
                    {{"manifest.json", R"([{"Config":"c.json","RepoTags":null,"Layers":[]}])"}},
                    Packing::gzipTar, ""},
        ArchiveCase{"notCompressed",
                    {{"manifest.json", R"([{"RepoTags":["quorvel_local_2.3:latest"]}])"}},
                    Packing::plainTar, " — не архив образа docker (docker save, сжатый gzip): не сжат gzip"},
        ArchiveCase{"noTarInside", {}, Packing::gzipNoTar,
                    " — не архив образа docker (docker save, сжатый gzip): "},
        ArchiveCase{"noManifest", {{"layer.tar", kLayer}}, Packing::gzipTar,
                    " — не архив образа docker (docker save, сжатый gzip): в нём нет "
                    "manifest.json и repositories"},
        ArchiveCase{"otherVersion",
                    {{"manifest.json", R"([{"RepoTags":["quorvel_local_2.2:latest"]}])"}},
                    Packing::gzipTar,
                    " — образ quorvel_local_2.2:latest, а поставщик назвал версию 2.3 (нужен образ "
                    "quorvel_local_2.3)",
                    true}),
    [](const ::testing::TestParamInfo<ArchiveCase>& info) { return std::string(info.param.name); });

// After a complete run, the check finds nothing to do: the seed rows are the
// vendor's, every table and view is there, the container of this version runs.
TEST_F(Driven, CheckAfterACompleteRunFindsNothingToDo) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  TestAccount account({grantAllOn(scratch)});
  const db::ConnectParams params = account.params(scratch.name());
  std::vector<std::string> arguments = drivenArguments(params);
  Captured installed = run(arguments, params.password);
  ASSERT_EQ(installed.exitStatus, 0) << escaped(installed.out) << escaped(installed.err);

  arguments.push_back("--check");
  // Before the container runs: only stopped, it is a stop.
  Captured stopped = run(arguments, params.password, {{"FAKE_DOCKER_CONTAINERS", "quorvel_local_2.3"}});
  EXPECT_EQ(stopped.exitStatus, 1) << escaped(stopped.out);
  EXPECT_EQ(expectValidResult(resultPath_)["status"], "blocked");

  startGeneralLog();
  const size_t before = loggedStatements(account.user()).size();
  Captured checked = run(arguments, params.password, {{"FAKE_DOCKER_RUNNING", "quorvel_local_2.3"}});
  EXPECT_EQ(checked.exitStatus, 0) << escaped(checked.out) << escaped(checked.err);
  EXPECT_NE(checked.out.find("[ок]     Система статистики версии 2.3 уже установлена и работает: "
                             "делать нечего\n"),
            std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("\nИтог: система статистики этой версии уже установлена, делать "
                             "нечего.\n"),
            std::string::npos)
      << checked.out;
  EXPECT_EQ(checked.out.find("[стоп]"), std::string::npos) << checked.out;
  const std::vector<std::string> logged = loggedStatements(account.user());
  ASSERT_GT(logged.size(), before);
  for (auto statement = logged.begin() + before; statement != logged.end(); ++statement) {
    EXPECT_TRUE(isRead(*statement)) << *statement;
  }
  const json document = expectValidResult(resultPath_);
  EXPECT_EQ(document["status"], "nothing_to_do");
  EXPECT_EQ(document["exit_status"], 0);
  EXPECT_EQ(document["findings"].back()["code"], "installation_complete");
}

// A driven run that stopped half-way (at the customer's views: a table stood
// where one goes) leaves its seed rows. Once the cause is gone, the driven
// check takes them as done and plans just the rest: would_change, the rows
// kept, no seed row in the plan; the next driven run sends exactly that plan
// and finishes the host; a check after it finds nothing to do. The check typed
// at the console still stops at those rows, as the run typed there would.
TEST_F(Driven, SecondRunFinishesWhatAStoppedRunLeft) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.exec("CREATE TABLE `F12345_cel` (a INT)");
  TestAccount account({grantAllOn(scratch)});
  const db::ConnectParams params = account.params(scratch.name());
  const std::vector<std::string> arguments = drivenArguments(params);
  Captured stopped = run(arguments, params.password);
  ASSERT_NE(stopped.exitStatus, 0) << escaped(stopped.out);
  EXPECT_EQ(expectValidResult(resultPath_)["status"], "failed");
  ASSERT_EQ(scratch.column("SELECT COUNT(*) FROM a_company"), std::vector<std::string>{"1"});
  scratch.exec("DROP TABLE `F12345_cel`");

  Answers typed;
  typed.port = params.port;
  typed.dbname = params.dbname;
  typed.user = params.user;
  typed.password = params.password;
  typed.recordings = "/srv/записи";
  Captured typedCheck = runInstaller({.input = typed.text(),
                                      .workDir = work_.path(),
                                      .dockerArgsFile = argsFile_,
                                      .arguments = {"--check"}});
  EXPECT_EQ(typedCheck.exitStatus, 1) << escaped(typedCheck.out);
  EXPECT_NE(typedCheck.out.find("[стоп]   \x1b[39mБД: система статистики уже установлена для "
                                "этой компании"),
            std::string::npos)
      << typedCheck.out;

  std::vector<std::string> checkArguments = arguments;
  checkArguments.push_back("--check");
  Captured checked = run(checkArguments, params.password);
  ASSERT_EQ(checked.exitStatus, 0) << escaped(checked.out) << escaped(checked.err);
  EXPECT_NE(checked.out.find("[ок]     БД: записи компании и администратора уже есть, такие же, "
                             "как у поставщика: их оставила прежняя установка, установка по "
                             "файлу ответов их не меняет\n"),
            std::string::npos)
      << checked.out;
  const json document = expectValidResult(resultPath_);
  EXPECT_EQ(document["status"], "would_change");
  std::vector<std::string> codes;
  for (const json& finding : document["findings"]) codes.push_back(finding["code"]);
  EXPECT_NE(std::find(codes.begin(), codes.end(), "db_seed_rows_kept"), codes.end());
  EXPECT_EQ(std::find(codes.begin(), codes.end(), "db_already_installed"), codes.end());
  std::vector<std::string> planned;
  for (const json& statement : document["plan"]["statements"]) {
    planned.push_back(asLogged(statement.get<std::string>()));
  }
  for (const std::string& statement : planned) {
    EXPECT_FALSE(statement.starts_with("INSERT INTO `a_")) << statement;
  }
  EXPECT_NE(std::find(planned.begin(), planned.end(),
                      "CREATE OR REPLACE VIEW `F12345_cel` AS SELECT * FROM `cel`"),
            planned.end());

  startGeneralLog();
  const size_t before = loggedStatements(account.user()).size();
  Captured finished = run(arguments, params.password);
  ASSERT_EQ(finished.exitStatus, 0) << escaped(finished.out) << escaped(finished.err);
  EXPECT_EQ(expectValidResult(resultPath_)["status"], "changed");
  const std::vector<std::string> logged = loggedStatements(account.user());
  std::vector<std::string> sent;
  for (auto statement = logged.begin() + before; statement != logged.end(); ++statement) {
    if (!isRead(*statement)) sent.push_back(*statement);
  }
  EXPECT_EQ(sent, planned);
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM a_company"), std::vector<std::string>{"1"});
  EXPECT_EQ(scratch.column("SELECT TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA "
                           "= DATABASE() AND TABLE_NAME = 'F12345_cel'"),
            std::vector<std::string>{"VIEW"});

  Captured done = run(checkArguments, params.password, {{"FAKE_DOCKER_RUNNING", "quorvel_local_2.3"}});
  EXPECT_EQ(done.exitStatus, 0) << escaped(done.out);
  EXPECT_EQ(expectValidResult(resultPath_)["status"], "nothing_to_do");
}

}  // namespace
}  // namespace e2e
