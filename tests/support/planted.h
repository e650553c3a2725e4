// What another user can leave under a name that the installer is about to write
// when it works in a shared directory with the sticky bit (/tmp): a link to a
// file of the installer's own user, or a file of the other user's. The
// installer must write none of them, nor what they lead to.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace support {

// What a planted file holds, and what the file a planted link leads to holds.
inline const std::string kPlantedText = "a file of the installer's user\n";

struct Planted {
  const char* name;
  // Puts the thing at `at`; a link leads to `target`.
  std::function<void(const std::filesystem::path& target, const std::filesystem::path& at)> make;
};

// A symbolic link to a file, a hard link to a file, and another user's file that
// anyone may write.
const std::vector<Planted>& plantedFiles();

// The file of the installer's user that a planted link leads to, made anew:
// kPlantedText, mode 0644.
void writeLinkTarget(const std::filesystem::path& target);

}  // namespace support
