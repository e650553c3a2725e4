/*
 * Drives the docker steps end to end against a fake docker executable and compares what they
 * print, log and pass on. The fixture gives each test its own temporary directory, which serves as
 * PATH and receives the file of recorded arguments. A test puts a docker there, runs a step in a
 * child process through run(), then checks the child's exit status, standard output and standard
 * error. FAKE_DOCKER_ variables set in that child choose the fake's behaviour. The argument
 * builder is called directly, and the PATH search runs in a child with a PATH of its own.
 */
#include "container/docker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "console/console.h"
#include "settings.h"
#include "support/capture.h"
#include "support/transcript.h"

namespace {

using namespace container;

namespace fs = std::filesystem;
using support::generalFailureError;
using support::info;
using support::normalisedLog;
using support::readFile;
using support::withoutSpinner;

const std::string kFakeDocker = std::string(ZORVAK_TESTS_DIR) + "/support/fake-docker";

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class DockerTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/docker-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    argsFile_ = dir_ / "args";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Must be called before run() in tests that need a working docker. findDocker accepts the link
  // because stat follows it to the regular file behind it.
  void installFakeDocker() { fs::create_symlink(kFakeDocker, dir_ / "docker"); }

  // Runs the step in a child with PATH holding only the test's directory and
  // SIGPIPE ignored, as in the installer.
  support::Captured run(std::string_view what, std::map<std::string, std::string> env = {}) {
    // These two entries replace a caller's values of the same names, so a step can never reach a
    // docker installed on the machine.
    env["PATH"] = dir_.string();
    env["FAKE_DOCKER_ARGS"] = argsFile_.string();
    return support::runCaptured([&] {
      // An ignored signal stays ignored across exec, so without the reset in runCommandUnlogged
      // the command would inherit this.
      signal(SIGPIPE, SIG_IGN);
      // Set inside the child, so one test's variables do not leak into the next.
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      if (what == "load") {
        console::orFail(loadImage("/opt/x/quorvel_local_2.3.tgz"));
      } else {
        console::orFail(startContainer({.fid = "F12345",
                                        .localIP = "192.168.1.10",
                                        .path2records = "/var/spool/asterisk/monitor",
                                        .version = "2.3"}));
      }
    });
  }

  fs::path dir_;
  fs::path argsFile_;
};

TEST_F(DockerTest, LoadRunsDockerWithThreeArguments) {
  installFakeDocker();
  support::Captured result = run("load");
  ASSERT_EQ(result.exitStatus, 0) << support::escaped(result.err);
  // One recorded argument per line, closed by the end mark: a path split in two or an extra
  // argument would change the text.
  EXPECT_EQ(readFile(argsFile_), "load\n-i\n/opt/x/quorvel_local_2.3.tgz\n--end--\n");
  EXPECT_EQ(withoutSpinner(result.out), info("Устанавливаю docker-контейнер...\n") +
                                            "Loaded image: quorvel_local_2.3:latest\n" +
                                            info("docker-контейнер успешно загружен.\n"))
      << support::escaped(result.out);
  EXPECT_EQ(result.err, "");
}

TEST_F(DockerTest, RunStartsTheContainerWithNineArgumentsAndShowsTheAddress) {
  installFakeDocker();
  support::Captured result = run("run");
  ASSERT_EQ(result.exitStatus, 0) << support::escaped(result.err);
  // The same image name appears twice, as the container's name and as the image to run. In 8768:80
  // the host's port comes first, then the container's.
  EXPECT_EQ(readFile(argsFile_),
            "run\n--name=quorvel_local_2.3\n-p\n8768:80\n-v\n"
            "/var/spool/asterisk/monitor:/var/www/html/public/user/F12345/some/path/to/files/\n"
            "--restart=always\n-d\nquorvel_local_2.3\n--end--\n");
  EXPECT_EQ(withoutSpinner(result.out),
            info("Запускаю систему статистики...\n") +
                "3f4e8c0b9a1d2e7f6c5b4a39281706f5e4d3c2b1a0918273645546372819a0b1\n" +
                info("Система статистики запущена!\nДля доступа в web-интерфейс скопируйте данный "
                     "URL в адресную строку браузера:\n\nhttp://192.168.1.10:8768\n\n"))
      << support::escaped(result.out);
}

TEST(DockerArgs, RunVolumeCarriesTheWholeIdentifier) {
  std::vector<std::string> args = runArgs(
      {.fid = "F12345",
                                                .localIP = "192.168.1.10",
                                                .path2records = "/var/spool/asterisk/monitor",
                                                .version = "2.3"});
  ASSERT_EQ(args.size(), 9u);
  // Index 5 is the value after "-v": run, --name, -p, ports, -v, volume. The identifier keeps its
  // "F" here, unlike in the download address, where shortIdentifier turns F12345 into 12345.
  EXPECT_EQ(args[5],
            "/var/spool/asterisk/monitor:/var/www/html/public/user/F12345/some/path/to/files/");
}

TEST_F(DockerTest, FailingCommandShowsItsOutputLiveAndInTheLog) {
  installFakeDocker();
  support::Captured result =
      run("run", {{"FAKE_DOCKER_SAY",
                   "1 pulling nothing\n2 docker: Error response from daemon: Conflict. The "
                   "container name \"/quorvel_local_2.3\" is already in use.\n1 bye"},
                  {"FAKE_DOCKER_EXIT", "1"}});
  EXPECT_EQ(result.exitStatus, 1);
  // The leading 1 or 2 of each line picks the stream and is not printed. The lines alternate
  // between streams, so this order holds only because both share one pipe.
  const std::string output =
      "pulling nothing\ndocker: Error response from daemon: Conflict. The container name "
      "\"/quorvel_local_2.3\" is already in use.\nbye\n";
  EXPECT_EQ(withoutSpinner(result.out), info("Запускаю систему статистики...\n") + output +
                                            generalFailureError("container/docker.cc"))
      << support::escaped(result.out);
  EXPECT_EQ(normalisedLog(result.err), "<time> " + output + "\n<time> exit status 1\n")
      << support::escaped(result.err);
  // Once per stream: live on standard output, and again in the log on standard error.
  EXPECT_EQ(occurrences(result.out, "Conflict."), 1u);
  EXPECT_EQ(occurrences(result.err, "Conflict."), 1u);
}

TEST_F(DockerTest, SuccessfulCommandOutputIsShownOnceEvenWhenLarge) {
  installFakeDocker();
  // 300000 bytes need at least ten reads of the 32 KiB chunk and exceed a default Linux pipe's 64
  // KiB. Waiting for the command before draining the pipe would therefore hang.
  support::Captured result = run("load", {{"FAKE_DOCKER_BIG", "300000"}});
  ASSERT_EQ(result.exitStatus, 0);
  const std::string expected =
      info("Устанавливаю docker-контейнер...\n") + "Loaded image: quorvel_local_2.3:latest\n" +
      std::string(300000, 'x') + "\n" + info("docker-контейнер успешно загружен.\n");
  // Compared as a bool so that a failure does not print both 300 KB strings.
  EXPECT_TRUE(withoutSpinner(result.out) == expected)
      << "output of " << result.out.size() << " bytes";
  EXPECT_EQ(result.err, "");
}

// The installer ignores SIGPIPE for its own writes; docker gets the default
// back, so that a docker whose reader is gone ends as it would from a shell.
TEST_F(DockerTest, CommandStartsWithTheDefaultSigpipe) {
  installFakeDocker();
  support::Captured result = run("load", {{"FAKE_DOCKER_SIGIGN", "1"}});
  ASSERT_EQ(result.exitStatus, 0) << support::escaped(result.err);
  std::smatch mask;
  ASSERT_TRUE(std::regex_search(result.out, mask, std::regex(R"(SigIgn:\s*([0-9a-f]+)\n)")))
      << support::escaped(result.out);
  const unsigned long long ignored = std::stoull(mask[1].str(), nullptr, 16);
  // The mask is hexadecimal with signal n at bit n - 1: SIGPIPE is 13 on Linux, so bit 12, 0x1000,
  // must be clear.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SigIgn: " << mask[1].str();
}

TEST_F(DockerTest, CommandEndedBySignal) {
  installFakeDocker();
  support::Captured result =
      run("load", {{"FAKE_DOCKER_SAY", "2 dying"}, {"FAKE_DOCKER_SIGNAL", "TERM"}});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(withoutSpinner(result.out), info("Устанавливаю docker-контейнер...\n") + "dying\n" +
                                            generalFailureError("container/docker.cc"));
  // Output written before the signal is kept and logged ahead of the reason. The blank line arises
  // because the output already ends in a newline and the log adds one.
  EXPECT_EQ(normalisedLog(result.err), "<time> dying\n\n<time> ended by signal 15 (SIGTERM)\n");
}

// A docker that cannot be started is reported as such, not as a status of a shell.
TEST_F(DockerTest, CommandThatCannotStart) {
  struct Case {
    const char* name;
    std::string contents;  // empty: no docker at all
    mode_t mode;
    std::string error;
  };
  const std::string docker = (dir_ / "docker").string();
  // The first two cases fail in findDocker. The third passes its checks, being a regular file with
  // execute permission, and fails only in posix_spawn, so its message names the full path.
  const Case cases[] = {
      {"missing", "", 0,
       "cannot start docker: exec: \"docker\": executable file not found in $PATH"},
      // Passed over like a missing one.
      {"not executable", "#!/bin/sh\nexit 0\n", 0644,
       "cannot start docker: exec: \"docker\": executable file not found in $PATH"},
      {"not a program", "\x01\x02 not a program\n", 0755,
       "cannot start " + docker + ": Exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file; removing a missing one is not an error, which the first
    // case relies on.
    fs::remove(dir_ / "docker");
    if (!c.contents.empty()) {
      // The temporary stream closes at the end of this statement. Were it still open for writing,
      // Linux would refuse to execute the file with a different error.
      std::ofstream(dir_ / "docker") << c.contents;
      ASSERT_EQ(chmod(docker.c_str(), c.mode), 0);
    }
    support::Captured result = run("load");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(withoutSpinner(result.out), info("Устанавливаю docker-контейнер...\n") +
                                              generalFailureError("container/docker.cc"));
    // The first entry is empty because no command ran to produce output.
    EXPECT_EQ(normalisedLog(result.err), "<time> \n<time> " + c.error + "\n");
  }
}

TEST_F(DockerTest, FindDockerSkipsRelativeAndNonExecutableEntries) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  std::ofstream(dir_ / "a" / "docker") << "#!/bin/sh\n";
  fs::create_symlink(kFakeDocker, dir_ / "b" / "docker");
  support::Captured result = support::runCaptured([&] {
    // Four entries in order: an empty one, ".", "a" and "b". The docker in "a" lacks execute
    // permission because a newly created stream file never gets it, so the search must go on to
    // "b".
    std::string path = ":.:" + (dir_ / "a").string() + ":" + (dir_ / "b").string();
    setenv("PATH", path.c_str(), 1);
    Result<std::string> found = findDocker();
    console::writePlain(found ? found.value() : found.error().text);
  });
  EXPECT_EQ(result.out, (dir_ / "b" / "docker").string());
}

// A "docker" that cannot be run anywhere on PATH reads as no docker at all.
TEST_F(DockerTest, FindDockerWithOnlyNonExecutableEntriesFindsNone) {
  for (const char* sub : {"a", "b"}) {
    fs::create_directory(dir_ / sub);
    std::ofstream(dir_ / sub / "docker") << "#!/bin/sh\n";
    // With no execute bit set at all, access refuses even root, so the result does not depend on
    // who runs the tests.
    ASSERT_EQ(chmod((dir_ / sub / "docker").c_str(), 0644), 0);
  }
  support::Captured result = support::runCaptured([&] {
    std::string path = (dir_ / "a").string() + ":" + (dir_ / "b").string();
    setenv("PATH", path.c_str(), 1);
    Result<std::string> found = findDocker();
    console::writePlain(found ? found.value() : found.error().text);
  });
  EXPECT_EQ(result.out, "exec: \"docker\": executable file not found in $PATH");
}

}  // namespace
