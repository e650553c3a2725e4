/*
 * Writes real files in a new temporary directory for each fixture test and reads them back. The
 * tests call target() first, then either write() or prepare() with writePrepared(), which is
 * called directly without raising a signal. The time stamp has a test of its own with a fixed
 * moment.
 */
#include "console/final_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/capture.h"

namespace {

namespace fs = std::filesystem;

class FinalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zorvak-final.XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern must be a writable array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/result.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  std::string path_;
};

TEST_F(FinalFile, WritesTheWholeFileWithModeOwnerOnlyAndLeavesNoTemporaryFile) {
  // With no umask, the mode found below comes from the writer alone.
  const mode_t before = umask(0);
  ASSERT_TRUE(console::final_file::target(path_));
  ASSERT_TRUE(console::final_file::write("{\"a\": 1}\n"));
  umask(before);
  EXPECT_EQ(support::readFile(path_), "{\"a\": 1}\n");
  struct stat info {};
  // lstat looks at the name itself, so a link left there would not pass for its target.
  ASSERT_EQ(lstat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_TRUE(console::final_file::write("second\n"));
  EXPECT_EQ(support::readFile(path_), "second\n");
  // One entry left after two writes means that both temporary files were renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A link planted under the name, or under the temporary name, is replaced:
// the file it points to stays as it was.
TEST_F(FinalFile, NeverWritesThroughAPlantedLink) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "untouched\n";
  fs::create_symlink(victim, path_);
  // Repeats the temporary name that target() builds. The two must change together, or this link is
  // no longer in the writer's way.
  fs::create_symlink(victim, dir_ + "/.result.json." + std::to_string(getpid()) + ".tmp");
  ASSERT_TRUE(console::final_file::target(path_));
  ASSERT_TRUE(console::final_file::write("mine\n"));
  EXPECT_EQ(support::readFile(victim), "untouched\n");
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(support::readFile(path_), "mine\n");
}

// What a signal writes: the prepared pieces, joined by its moment, its exit
// status and its name.
TEST_F(FinalFile, PreparedBytesGetTheSignalsMomentStatusAndName) {
  ASSERT_TRUE(console::final_file::target(path_));
  // Four pieces leave three gaps, for the moment, the status and the name. The expected 143 is 128
  // + 15.
  console::final_file::prepare({"{\"finished\": \"", "\", \"exit_status\": ", ", \"signal\": \"",
                                "\"}\n"});
  console::final_file::writePrepared(SIGTERM);
  const std::string text = support::readFile(path_);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\{\"finished\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                       "[+-][0-9]{2}:[0-9]{2}\", \"exit_status\": 143, \"signal\": \"SIGTERM\"\\}\n")))
      << text;
}

TEST(SignalSafeIsoStamp, IsTheLocalTimeWithItsOffset) {
  char text[26] = {};
  // The moment is 09:49:22 UTC, so three hours ahead gives 12:49:22. The second offset, 5 hours 30
  // minutes behind, gives 04:19:22 and covers the minus sign and the minutes.
  console::final_file::signalSafeIsoStamp(text, 1797500962, 3 * 3600);
  EXPECT_EQ(std::string(text, 25), "2026-12-17T12:49:22+03:00");
  console::final_file::signalSafeIsoStamp(text, 1797500962, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(std::string(text, 25), "2026-12-17T04:19:22-05:30");
}

}  // namespace
