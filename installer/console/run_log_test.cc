#include "console/run_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "console/console.h"
#include "support/capture.h"
#include "support/planted.h"

namespace console::run_log {
namespace {

namespace fs = std::filesystem;

TEST(RunLogEntry, TimeKindAndTextOnOneLine) {
  EXPECT_EQ(entry("2026-12-16 11:29:22.123", "info", "Загрузка завершена"),
            "2026-12-16 11:29:22.123 info Загрузка завершена\n");
}

TEST(RunLogEntry, FurtherLinesIndentedAndTheLastNewlineDropped) {
  EXPECT_EQ(entry("T", "warning", "first\nsecond\n\n"), "T warning first\n    second\n");
  EXPECT_EQ(entry("T", "line", ""), "T line \n");
}

TEST(RunLogEntry, ColourSequencesRemoved) {
  EXPECT_EQ(withoutColour("\x1b[33mWARNING \x1b[39m\x1b[96mtext\x1b[39m\x1b[K|\x1b[0m"),
            "WARNING text|");
  EXPECT_EQ(entry("T", "info", wrapColor("Что-то пошло не так.\n", kRed)),
            "T info Что-то пошло не так.\n");
  // A lone escape or an unfinished sequence is dropped with what follows it, never more.
  EXPECT_EQ(withoutColour("a\x1b[12"), "a");
  EXPECT_EQ(withoutColour("a\x1b"
                          "b"),
            "a\x1b"
            "b");
}

TEST(RunLogEntry, DurationAndThroughput) {
  EXPECT_EQ(durationText(std::chrono::microseconds(12345)), "12.345 ms");
  EXPECT_EQ(throughputText(150 * 1024 * 1024, std::chrono::seconds(2)), "75.0 MiB/s");
  EXPECT_EQ(throughputText(5, std::chrono::nanoseconds(0)), "0.0 MiB/s");
}

class RunLogFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/run-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / kFileName;
  }
  void TearDown() override {
    close();
    fs::remove_all(dir_);
  }
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  fs::path path_;
};

// The line formats of the entries the run writes, each behind its time stamp.
TEST_F(RunLogFile, EntriesOfTheRun) {
  open(path_.c_str());
  ASSERT_TRUE(isOpen());
  answer("Введите порт сервера БД ", "3306");
  answer("Введите пароль пользователя БД ", "Sekret-Pw-77", true);
  statement("INSERT INTO a_user VALUES (?, ?)", std::chrono::microseconds(1500),
            "1 rows affected, 0 warnings");
  request("POST", "https://example.test/api", "200 OK", 321, std::chrono::milliseconds(20));
  download("https://example.test/a.tgz", "200 OK", 3 * 1024 * 1024, std::chrono::seconds(1));
  command({"/usr/bin/docker", "load", "-i", "/w/a.tgz"}, "Loaded image\n", "exit status 0",
          std::chrono::milliseconds(5));
  close();
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  const std::regex expected(
      stamp + "answer Введите порт сервера БД: \"3306\"\n" +                        //
      stamp + "answer Введите пароль пользователя БД: \\(given, not logged\\)\n" +  //
      stamp +
      "sql INSERT INTO a_user VALUES \\(\\?, \\?\\)\n    -> 1 rows affected, 0 warnings, 1.500 "
      "ms\n" +
      stamp + "https POST https://example.test/api -> 200 OK, 321 bytes, 20.000 ms\n" + stamp +
      "download https://example.test/a.tgz -> 200 OK, 3145728 bytes in 1000.000 ms, 3.0 MiB/s\n" +
      stamp + "command /usr/bin/docker load -i /w/a.tgz\n    -> exit status 0, 5.000 ms\n" +
      "    output:\n    Loaded image\n");
  const std::string text = contents();
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_EQ(text.find("Sekret-Pw-77"), std::string::npos);
}

TEST_F(RunLogFile, HeaderNamesVersionSettingsHostAndKernel) {
  open(path_.c_str());
  header("1.0.0", {"version service https://example.test/api"});
  close();
  const std::string text = contents();
  EXPECT_NE(text.find(" run installer run, version 1.0.0\n    version service "
                      "https://example.test/api\n    host "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n    kernel Linux "), std::string::npos) << text;
}

// Whatever the umask and whatever mode an earlier log of the installer's own
// had, the log is 0600 by the time anything is written to it, and appended to.
TEST_F(RunLogFile, WrittenWithMode0600AndAppendedTo) {
  struct Case {
    const char* name;
    mode_t umask;
    std::optional<mode_t> earlier;  // the mode of a log already there
  };
  const Case cases[] = {
      {"new, umask 0", 0, std::nullopt}, {"new, umask 0277", 0277, std::nullopt},
      {"earlier log 0644", 022, 0644},   {"earlier log 0666", 0, 0666},
      {"earlier log 0400", 022, 0400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    if (c.earlier) {
      std::ofstream(path_) << "earlier entry\n";
      ASSERT_EQ(chmod(path_.c_str(), *c.earlier), 0);
    }
    const mode_t before = ::umask(c.umask);
    open(path_.c_str());
    ::umask(before);
    ASSERT_TRUE(isOpen());
    write("run", "this run");
    close();
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string text = contents();
    EXPECT_TRUE(text.starts_with(c.earlier ? "earlier entry\n" : "")) << text;
    EXPECT_TRUE(text.ends_with(" run this run\n")) << text;
  }
}

// The installer runs as root, often in a shared directory with the sticky bit
// (/tmp). What another user put there under the log's name is never written,
// nor what it leads to; the run goes on without a log.
TEST_F(RunLogFile, InASharedDirectoryOnlyTheInstallersOwnFileIsWritten) {
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  // A file of the installer's own user that others may read: a link to it from
  // another user must not make the installer write it.
  const fs::path target = dir_ / "target";
  // Besides what may be planted under any name, what only the log's opening
  // must tell apart from its own file.
  std::vector<support::Planted> cases = support::plantedFiles();
  cases.insert(
      cases.end(),
      {{"symbolic link to a missing file",
        [&](const fs::path&, const fs::path& at) { fs::create_symlink(dir_ / "missing", at); }},
       {"another user's file with the installer's group",
        [](const fs::path&, const fs::path& at) {
          std::ofstream(at) << support::kPlantedText;
          ASSERT_EQ(chmod(at.c_str(), 0664), 0);
          ASSERT_EQ(chown(at.c_str(), 65534, getegid()), 0);
        }},
       {"a FIFO",
        [](const fs::path&, const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
       {"a directory", [](const fs::path&, const fs::path& at) { fs::create_directory(at); }}});
  for (const support::Planted& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    support::writeLinkTarget(target);
    c.make(target, path_);
    struct stat before {};
    ASSERT_EQ(lstat(path_.c_str(), &before), 0);

    open(path_.c_str());
    EXPECT_FALSE(isOpen());
    write("run", "nowhere");  // writes nothing, fails nothing
    close();

    struct stat after {};
    ASSERT_EQ(lstat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(contents(), support::kPlantedText);
    }
    EXPECT_EQ(support::readFile(target), support::kPlantedText);
    struct stat targetInfo {};
    ASSERT_EQ(stat(target.c_str(), &targetInfo), 0);
    EXPECT_EQ(targetInfo.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
  }
}

// A run ended by a signal says so as its log's last entry, and still ends by
// that signal; a signal the run was started with ignored stays ignored.
TEST_F(RunLogFile, ARunEndedByASignalSaysSoLast) {
  struct Case {
    int signo;
    const char* name;
    bool ignoredAtStart;
  };
  const Case cases[] = {
      {SIGINT, "SIGINT", false},   {SIGTERM, "SIGTERM", false}, {SIGHUP, "SIGHUP", false},
      {SIGQUIT, "SIGQUIT", false}, {SIGHUP, "SIGHUP", true},
  };
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.ignoredAtStart ? " ignored" : ""));
    fs::remove(path_);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit noCore{0, 0};  // SIGQUIT's default action leaves no core file behind
      setrlimit(RLIMIT_CORE, &noCore);
      if (c.ignoredAtStart) signal(c.signo, SIG_IGN);
      open(path_.c_str());
      endRunOnSignals();
      write("info", "before the signal");
      kill(getpid(), c.signo);
      write("info", "after the signal");
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string text = contents();
    if (c.ignoredAtStart) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_TRUE(text.ends_with(" info after the signal\n")) << text;
      EXPECT_EQ(text.find("interrupted"), std::string::npos) << text;
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
    const std::regex expected(stamp + " info before the signal\n" + stamp +
                              " run interrupted by signal " + std::to_string(c.signo) + " \\(" +
                              c.name + "\\)\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
  }
}

// The ending's time stamp, made without the C library's time functions, reads
// as the entries' own: checked against strftime for the same moment.
TEST(RunLogSignalStamp, SameAsTheEntriesStamp) {
  const std::time_t moments[] = {0,          951782400,  951868799,  1709251199,
                                 1798761599, 4102444800, 4107542399, 1234567890};
  const long offsets[] = {0, 3 * 3600, -5 * 3600, 5 * 3600 + 1800, 14 * 3600};
  for (std::time_t moment : moments) {
    for (long offset : offsets) {
      SCOPED_TRACE(std::to_string(moment) + " " + std::to_string(offset));
      std::time_t shifted = moment + offset;
      std::tm civil{};
      gmtime_r(&shifted, &civil);
      char expected[32];
      size_t n = std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &civil);
      std::snprintf(expected + n, sizeof expected - n, ".%03d", 987);
      char text[32] = {};
      ASSERT_EQ(signalSafeStamp(text, moment, 987654321, offset), 23u);
      EXPECT_EQ(std::string(text, 23), expected);
    }
  }
}

}  // namespace
}  // namespace console::run_log
