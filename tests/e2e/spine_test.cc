// End-to-end runs of the built installer up to the database connection: the
// greeting, the Docker check, the address probe, the vendor stops and every
// way the connection can fail.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "e2e/installer_run.h"
#include "settings.h"
#include "support/test_db.h"
#include "support/transcript.h"

namespace e2e {
namespace {

using namespace support;

class Spine : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.addCustomer("F12345", usualCustomer());
    ASSERT_TRUE(service_.start().ok());
  }

  // Answers up to the password: the run ends at the connection.
  static std::string answersTo(const std::string& fid, const std::string& port,
                               const std::string& database, const std::string& user,
                               const std::string& password) {
    return Answers{.fid = fid,
                   .port = port,
                   .dbname = database,
                   .user = user,
                   .password = password,
                   .recordings = std::nullopt}
        .text();
  }

  std::string untilConnection() const {
    return kGreeting + kIdPrompt + kDatabaseIntro + databasePrompts(outboundAddress());
  }

  standin::StandinService service_;
};

TEST_F(Spine, WithoutDockerTheRunEndsBeforeAnyQuestion) {
  auto run = runInstaller({.input = "\nF12345\n", .docker = false});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(escaped(normalised(run.out)), escaped(kGreeting + kDockerMissing));
  EXPECT_EQ(normalisedLog(run.err),
            "<time> exec: \"docker\": executable file not found in $PATH\n");
  EXPECT_TRUE(service_.requests().empty());
}

// Output and error pipes with no reader: the writes fail and are ignored; the
// run still ends through its fatal line's status, not by SIGPIPE.
TEST_F(Spine, WithoutDockerAndWithClosedOutputTheStatusIsStillOne) {
  auto run = runInstallerWithClosedOutput({.input = "\nF12345\n", .docker = false});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, 1);
}

TEST_F(Spine, ConnectionFailuresEndTheRunWithTheirMessage) {
  auto server = support::testServerParams();
  support::ScratchDatabase scratch;
  struct Case {
    std::string name;
    std::string input;
    std::string message;  // what stdout shows after the prompts
    std::string log;      // the fatal line, after "<time> "
  };
  const std::string connectFailed =
      warning(yellow("Не удалось подключиться к БД по указанным реквизитам"), "installer/flow.cc");
  const Case cases[] = {
      {"port not a number",
       answersTo("F12345", "33o6", scratch.name(), server.user, server.password),
       warning(red("Что-то пошло не так.\nПришлите выхлоп установщика на " +
                   std::string(settings::supportAddress) + "\n"),
               "installer/flow.cc"),
       "Error: port \"33o6\" is not a decimal number from 0 to 65535\n"},
      {"access denied", answersTo("F12345", server.port, scratch.name(), server.user, "wrong"),
       connectFailed,
       "Error 1045: Access denied for user 'zorvak_test'@'127.0.0.1' (using password: YES)\n"},
      {"unknown database",
       answersTo("F12345", server.port, "no_such_db", server.user, server.password), connectFailed,
       "Error 1049: Unknown database 'no_such_db'\n"},
  };
  for (const Case& c : cases) {
    auto run = runInstaller({.input = c.input});
    EXPECT_EQ(run.exitStatus, 1) << c.name;
    EXPECT_EQ(escaped(normalised(run.out)), escaped(untilConnection() + c.message)) << c.name;
    EXPECT_EQ(normalisedLog(run.err), "<time> " + c.log) << c.name;
  }
  // Nothing was written to the database.
  EXPECT_TRUE(scratch.tables().empty());
}

// Port 0 is the client library's default port (MYSQL_TCP_PORT, /etc/services or
// 3306) to Connector/C. Here every variable and option file that the library or
// the mysql tools read names the test server: port 0 still reaches no server
// and ends the run as a port where nothing listens does.
TEST_F(Spine, PortZeroReachesNoServerWhateverTheEnvironment) {
  auto server = support::testServerParams();
  support::ScratchDatabase scratch;
  TempDir home;
  std::ofstream(home.path() + "/.my.cnf")
      << "[client]\nhost=127.0.0.1\nport=" << server.port << "\nuser=" << server.user
      << "\npassword=" << server.password << "\ndatabase=" << scratch.name() << "\n";
  const std::map<std::string, std::string> env = {
      {"MYSQL_TCP_PORT", server.port}, {"MYSQL_HOST", "127.0.0.1"},
      {"MYSQL_PWD", server.password},  {"USER", server.user},
      {"LOGNAME", server.user},        {"MYSQL_UNIX_PORT", home.path() + "/no-socket"},
      {"HOME", home.path()},           {"MYSQL_HOME", home.path()},
      {"MARIADB_HOME", home.path()}};
  auto run =
      runInstaller({.input = answersTo("F12345", "0", scratch.name(), server.user, server.password),
                    .env = env});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(escaped(normalised(run.out)),
            escaped(untilConnection() +
                    warning(yellow("Не удалось подключиться к БД по указанным реквизитам"),
                            "installer/flow.cc")));
  EXPECT_EQ(normalisedLog(run.err),
            "<time> Error 2002: Can't connect to server on '127.0.0.1' (111)\n");
  EXPECT_TRUE(scratch.tables().empty());
}

TEST_F(Spine, AMissingRecordStopsTheRunBeforeTheDatabaseQuestions) {
  service_.addCustomer("NOCOMPANY", {.version = "2.3", .companyJson = R"({"status":"error"})"});
  auto customer = usualCustomer();
  customer.userJson = R"({"status":"success"})";
  service_.addCustomer("NOADMIN", customer);
  struct Case {
    std::string fid;
    std::string line;
  };
  const Case cases[] = {
      {"NOCOMPANY",
       "Что-то пошло не так.\nНе удалось получить данные вашей компании по указанному ZorvakID!"},
      {"NOADMIN",
       "Что-то пошло не так.\nНе удалось получить данные учетной записи администратора компании "
       "по указанному ZorvakID!"},
      {"",
       "Что-то пошло не так.\nНе удалось получить данные вашей компании по указанному ZorvakID!"},
  };
  for (const Case& c : cases) {
    auto run = runInstaller({.input = "\n" + c.fid + "\n127.0.0.1\n"});
    EXPECT_EQ(run.exitStatus, 1) << c.fid;
    EXPECT_EQ(escaped(normalised(run.out)), escaped(kGreeting + kIdPrompt + yellow(c.line) + "\n"))
        << c.fid;
    EXPECT_EQ(run.err, "") << c.fid;
  }
}

TEST_F(Spine, EndOfInputAtEveryPromptTakesTheDefaults) {
  // No answer at all: the identifier is empty, which the service does not know.
  auto run = runInstaller({.input = ""});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(escaped(normalised(run.out)),
            escaped(kGreeting + kIdPrompt +
                    yellow("Что-то пошло не так.\nНе удалось получить данные вашей компании по "
                           "указанному ZorvakID!") +
                    "\n"));
  auto versionRequests = service_.requestsTo(standin::versionPath());
  ASSERT_EQ(versionRequests.size(), 1u);
  EXPECT_EQ(versionRequests[0].query, "action=get_stat_version&fid=");
}

TEST_F(Spine, MultiWordAnswersKeepTheFirstWordOnly) {
  auto server = support::testServerParams();
  auto run = runInstaller({.input = "go on\nF12345 and more\n127.0.0.1 x\n" + server.port +
                                    " y\nno_such_db z\n" + server.user + " u\n" + server.password +
                                    " p\n"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(normalisedLog(run.err), "<time> Error 1049: Unknown database 'no_such_db'\n");
  auto companyRequests = service_.requestsTo(standin::companyPath());
  ASSERT_FALSE(companyRequests.empty());
  EXPECT_EQ(companyRequests[0].param("fid"), "F12345");
}

// Inside a network namespace with loopback only: the probe has no route, so the
// address is asked for, and an empty answer gives an empty default host.
TEST(SpineNamespace, NoRouteAsksForTheAddress) {
  auto run = runInstallerInNamespace(
      {.input = Answers{.address = "", .host = "", .recordings = std::nullopt}.text()}, false,
      [](standin::StandinService& s) { s.addCustomer("F12345", usualCustomer()); });
  EXPECT_EQ(run.exitStatus, 1) << escaped(run.out) << escaped(run.err);
  EXPECT_EQ(escaped(normalised(run.out)),
            escaped(kGreeting +
                    info("Не удалось определить IP-адрес этого компьютера\nВведите IP-адрес: ") +
                    kIdPrompt + kDatabaseIntro + databasePrompts("") +
                    warning(yellow("Не удалось подключиться к БД по указанным реквизитам"),
                            "installer/flow.cc")));
}

// With a route through 10.88.0.1, Enter at all five prompts connects to
// 10.88.0.1:3306 as user " " with password " "; nothing listens there.
TEST(SpineNamespace, EnterAtEveryPromptUsesTheDefaults) {
  auto run = runInstallerInNamespace(
      {.input = Answers{.host = "", .recordings = std::nullopt}.text()}, true,
      [](standin::StandinService& s) { s.addCustomer("F12345", usualCustomer()); });
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(escaped(normalised(run.out)),
            escaped(kGreeting + kIdPrompt + kDatabaseIntro + databasePrompts("10.88.0.1") +
                    warning(yellow("Не удалось подключиться к БД по указанным реквизитам"),
                            "installer/flow.cc")));
  EXPECT_NE(run.err.find("10.88.0.1"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace e2e
