// The bench's secrets check, which follows every run of the installer, fails
// the test when a token or the typed database password shows up: on the
// console, in a docker call's command line or environment, or in a file.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/installer_run.h"
#include "settings.h"
#include "standin/download_site.h"
#include "support/test_db.h"
#include "support/transcript.h"

namespace e2e {
namespace {

// Answers whose database name is the password too: the connection's error
// names the database, so the password reaches standard error. (The run's log,
// which names the database as well, cannot be made in this working directory:
// standard error is the one place checked here.)
TEST(SecretsCheck, APasswordOnStandardErrorFailsTheTest) {
  standin::StandinService service;
  service.addCustomer("F12345", usualCustomer());
  ASSERT_TRUE(service.start().ok());
  Answers answers = testServerAnswers(support::testServerParams().password);
  answers.recordings = std::nullopt;
  TempDir work;
  std::filesystem::create_directory(work.path() + "/zorvak-installer.log");
  EXPECT_NONFATAL_FAILURE(runInstaller({.input = answers.text(), .workDir = work.path()}),
                          "showed the database password \"Zt-pass-1\" in standard error");
}

TEST(SecretsCheck, ATokenInADockerCallsEnvironmentFailsTheTest) {
  standin::StandinService service;
  standin::DownloadSite site(service);
  service.addCustomer("F12345", usualCustomer("2.3"));
  site.serveArchive("12345", "2.3", 1000);
  ASSERT_TRUE(service.start().ok());
  support::ScratchDatabase scratch;
  RunOptions options{.input = testServerAnswers(scratch.name()).text(),
                     .env = {{"SOME_VARIABLE", settings::userFieldsAuth}}};
  EXPECT_NONFATAL_FAILURE(runInstaller(options), "left the administrator access token in the file");
}

TEST(SecretsCheck, APasswordInTheRunsLogFailsTheTest) {
  standin::StandinService service;
  service.addCustomer("F12345", usualCustomer());
  ASSERT_TRUE(service.start().ok());
  TempDir work;
  // A log with an earlier run's entry holding the password: the run appends to it.
  std::ofstream(work.path() + "/zorvak-installer.log") << "answer password: Sekret-Pw-78\n";
  EXPECT_NONFATAL_FAILURE(
      runInstaller(
          {.input =
               Answers{.port = "0", .password = "Sekret-Pw-78", .recordings = std::nullopt}.text(),
           .workDir = work.path()}),
      "left the database password \"Sekret-Pw-78\" in the file");
}

TEST(SecretsCheck, APasswordInAFileOfTheWorkingDirectoryFailsTheTest) {
  TempDir work;
  std::ofstream(work.path() + "/notes") << "password: Sekret-Pw-77\n";
  EXPECT_NONFATAL_FAILURE(runInstaller({.input = Answers{.fid = "",
                                                         .host = "",
                                                         .password = "Sekret-Pw-77",
                                                         .recordings = std::nullopt}
                                                     .text(),
                                        .docker = false,
                                        .workDir = work.path()}),
                          "left the database password \"Sekret-Pw-77\" in the file");
}

// The administrator's password with a four-byte character, which the utf8
// (utf8mb3) column of a_user refuses: the console shows the server's refusal as
// it always did, and the run's log keeps its error number and words with the
// password masked, neither its bytes nor the server's escaped form of them.
TEST(Secrets, TheServersRefusalOfTheAdministratorsPasswordIsMaskedInTheLog) {
  standin::StandinService service;
  standin::Customer customer = usualCustomer();
  const std::string password = "Kq\xF0\x9F\x98\x80zx-Pw'7";
  customer.userJson.replace(customer.userJson.find(R"("$2y$10$abc'\\def")"),
                            std::string_view(R"("$2y$10$abc'\\def")").size(),
                            "\"" + password + "\"");
  service.addCustomer("F12345", customer);
  ASSERT_TRUE(service.start().ok());
  support::ScratchDatabase scratch;
  TempDir work;
  auto run =
      runInstaller({.input = testServerAnswers(scratch.name()).text(), .workDir = work.path()});
  EXPECT_EQ(run.exitStatus, 1);
  const std::string refusal =
      "Error 1366: Incorrect string value: '\\xF0\\x9F\\x98\\x80zx...' for "
      "column `" +
      scratch.name() + "`.`a_user`.`password` at row 1";
  EXPECT_EQ(support::normalisedLog(run.err), "<time> " + refusal + "\n");
  const std::string out = support::withoutSpinner(run.out);
  const std::string failed =
      support::info("Вношу данные в таблицу  a_user") + "\n" +
      support::yellow("Что-то пошло не так.\nПришлите выхлоп установщика на " +
                      std::string(settings::supportAddress) + "\n") +
      "\n";
  EXPECT_TRUE(out.ends_with(failed)) << support::escaped(out.substr(out.size() - 300));

  const std::string log = support::readFile(work.path() + "/zorvak-installer.log");
  const std::string masked = "Error 1366: Incorrect string value: '***...' for column `" +
                             scratch.name() + "`.`a_user`.`password` at row 1";
  EXPECT_NE(log.find(" fatal " + masked + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("-> " + masked + ", "), std::string::npos) << log;
  for (const std::string& piece : {password, std::string("\xF0"), std::string("\\xF0"),
                                   std::string("\\x9F"), std::string("\\x98"), std::string("\\x80"),
                                   std::string("Kq"), std::string("zx-Pw"), std::string("Pw'7")}) {
    EXPECT_EQ(log.find(piece), std::string::npos) << support::escaped(piece) << " in\n" << log;
  }
}

}  // namespace
}  // namespace e2e
