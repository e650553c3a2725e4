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

}  // namespace
}  // namespace e2e
