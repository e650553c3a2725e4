/*
 * Builds the files that a test plants at a path, and the file its links lead to. Each entry of the
 * table pairs a name with a function that makes one such file; writeLinkTarget has to run before
 * an entry that makes a hard link, which needs an existing target.
 */
#include "support/planted.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace support {

namespace fs = std::filesystem;

namespace {

// The nobody user and group of Debian's base system.
constexpr uid_t kAnotherUser = 65534;
constexpr gid_t kAnotherGroup = 65534;

}  // namespace

const std::vector<Planted>& plantedFiles() {
  static const std::vector<Planted> planted = {
      {"symbolic link to a file",
       [](const fs::path& target, const fs::path& at) { fs::create_symlink(target, at); }},
      {"hard link to a file",
       [](const fs::path& target, const fs::path& at) { fs::create_hard_link(target, at); }},
      {"another user's file",
       [](const fs::path&, const fs::path& at) {
         std::ofstream(at) << kPlantedText;
         ASSERT_EQ(chmod(at.c_str(), 0666), 0);
         // Giving a file away needs root's rights, so this entry fails its assertion for an
         // ordinary user.
         ASSERT_EQ(chown(at.c_str(), kAnotherUser, kAnotherGroup), 0);
       }},
  };
  return planted;
}

void writeLinkTarget(const fs::path& target) {
  // Removing first gives the target a new inode, so links made earlier keep the old one.
  fs::remove(target);
  std::ofstream(target) << kPlantedText;
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
}

}  // namespace support
