// The manuals' commands run as written: every line of a ```sh block in docs/ is
// run by bash in a working directory of its own, with zorvak-installer (the
// test build's) and the stand-in docker on PATH, the files the manuals' examples
// name laid out there (answers.txt, answers, password), against the test server
// and the stand-in vendor service. Each must end as a run or a check does (0 or
// 1), never with a refused command line (2) or a shell's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/installer_run.h"
#include "support/capture.h"
#include "support/test_db.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

struct Command {
  std::string file;
  int line = 0;
  std::string text;
};

// The command lines of every ```sh block of the documents under docs/.
std::vector<Command> manualCommands() {
  std::vector<Command> commands;
  const fs::path docs = fs::path(ZORVAK_TESTS_DIR) / ".." / "docs";
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(docs)) {
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in(file);
    std::string line;
    bool inSh = false;
    bool inOther = false;
    for (int number = 1; std::getline(in, line); ++number) {
      if (line.starts_with("```")) {
        if (inSh || inOther) {
          inSh = inOther = false;
        } else {
          (line == "```sh" ? inSh : inOther) = true;
        }
      } else if (inSh && !line.empty() && !line.starts_with("#")) {
        commands.push_back({fs::relative(file, docs.parent_path()).string(), number, line});
      }
    }
  }
  return commands;
}

void writeFile(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

using DocsCommands = UsualCustomerRun;

TEST_F(DocsCommands, EveryShBlockOfTheManualsRunsAsWritten) {
  const std::vector<Command> commands = manualCommands();
  ASSERT_FALSE(commands.empty()) << "no ```sh block in docs/";
  support::ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  Answers answers = testServerAnswers(scratch.name());
  answers.fid = "F12345";
  answers.recordings = work_.path() + "/monitor";

  const fs::path bin = fs::path(work_.path()) / "bin";
  fs::create_directories(bin);
  fs::create_symlink(ZORVAK_INSTALLER_PATH, bin / "zorvak-installer");
  fs::create_symlink(fs::path(ZORVAK_TESTS_DIR) / "support" / "fake-docker", bin / "docker");

  for (const Command& command : commands) {
    SCOPED_TRACE(command.file + ":" + std::to_string(command.line) + ": " + command.text);
    TempDir dir;
    const fs::path here(dir.path());
    writeFile(here / "answers.txt", answers.text(), fs::perms::owner_read | fs::perms::owner_write);
    writeFile(here / "answers",
              "zorvak_id=" + answers.fid + "\ndb_host=" + answers.host + "\ndb_port=" + answers.port +
                  "\ndb_name=" + answers.dbname + "\ndb_user=" + answers.user +
                  "\nrecordings=" + *answers.recordings + "\n",
              fs::perms::owner_read | fs::perms::owner_write);
    writeFile(here / "password", answers.password + "\n",
              fs::perms::owner_read | fs::perms::owner_write);
    support::Program program{
        .argv = {"/bin/bash", "-c", command.text},
        .env = {"PATH=" + bin.string() + ":/usr/bin:/bin", "HOME=" + dir.path(), "LANG=C.UTF-8",
                "PASSWORD=" + answers.password, "FAKE_DOCKER_ARGS=" + dir.path() + "/.docker-args"},
        .workDir = dir.path()};
    const support::Captured run = support::runProgram(program);
    EXPECT_TRUE(run.exitStatus == 0 || run.exitStatus == 1)
        << "exit status " << run.exitStatus << "\n" << run.out << run.err;
    EXPECT_EQ(run.err.find("Использование:"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("bash:"), std::string::npos) << run.err;
    EXPECT_FALSE(run.out.empty()) << run.err;
    // A check got as far as its report: the answers, the servers and the database were taken.
    if (command.text.find("--check") != std::string::npos) {
      EXPECT_NE(run.out.find("\nИтог: "), std::string::npos) << run.out << run.err;
      EXPECT_NE(run.out.find("БД: подключение к 127.0.0.1"), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace e2e
