#include "console/run_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "console/console.h"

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

TEST_F(RunLogFile, CreatedWithMode0600AndAppendedTo) {
  open(path_.c_str());
  write("run", "first");
  close();
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  open(path_.c_str());
  write("run", "second");
  close();
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  const std::string text = contents();
  EXPECT_NE(text.find(" run first\n"), std::string::npos);
  EXPECT_NE(text.find(" run second\n"), std::string::npos);
  EXPECT_LT(text.find(" run first\n"), text.find(" run second\n"));
}

TEST_F(RunLogFile, ALogThatCannotBeOpenedStaysClosed) {
  fs::create_directory(path_);  // a directory under the log's name
  open(path_.c_str());
  EXPECT_FALSE(isOpen());
  write("run", "nowhere");  // writes nothing, fails nothing

  fs::remove(path_);
  fs::create_symlink(dir_ / "elsewhere", path_);
  open(path_.c_str());
  EXPECT_FALSE(isOpen());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace console::run_log
