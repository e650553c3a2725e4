// The bytes of every generated archive: a fixed pattern, so that a test can
// serve a gigabyte without holding it anywhere, and check what arrived.
#pragma once

#include <cstdint>
#include <string>

namespace standin {

// Byte `offset` of every served archive.
unsigned char archiveByte(std::uint64_t offset);
// `count` bytes of the archive pattern from `offset` on.
std::string archiveBytes(std::uint64_t offset, std::size_t count);
// Writes `count` bytes of the pattern from `offset` on to `out`.
void fillArchive(std::uint64_t offset, char* out, std::size_t count);
// Whether the file holds exactly the first `size` bytes of the pattern; on a
// mismatch, `why` says where.
bool fileHoldsArchive(const std::string& file, std::uint64_t size, std::string* why = nullptr);

}  // namespace standin
