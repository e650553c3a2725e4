/*
 * Computes archive bytes from their offset alone, so ranges generated separately, in any order,
 * join without a seam. Each block of eight bytes is one mixed 64-bit word, and both the generating
 * and the checking functions go through fillArchive().
 */
#include "standin/archive_pattern.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace standin {
namespace {

std::uint64_t mix(std::uint64_t x) {
  // Unsigned arithmetic wraps by definition, so the result is the same on every platform.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

void fillArchive(std::uint64_t offset, char* out, std::size_t count) {
  std::uint64_t block = offset / 8;
  std::uint64_t word = mix(block);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t at = offset + i;
    // The word is mixed again only on entering a new block: five bytes from offset 13 take three
    // from block 1 and two from block 2.
    if (at / 8 != block) {
      block = at / 8;
      word = mix(block);
    }
    // Lowest byte first, whatever the host's byte order: offset 13 is byte 5 of its word, a shift
    // by 40.
    out[i] = static_cast<char>((word >> (8 * (at % 8))) & 0xFF);
  }
}

unsigned char archiveByte(std::uint64_t offset) {
  char byte;
  fillArchive(offset, &byte, 1);
  return static_cast<unsigned char>(byte);
}

std::string archiveBytes(std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  fillArchive(offset, bytes.data(), count);
  return bytes;
}

bool fileHoldsArchive(const std::string& file, std::uint64_t size, std::string* why) {
  auto fail = [&](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot open " + file);
  std::vector<char> got(1 << 20), want(1 << 20);
  std::uint64_t offset = 0;
  while (true) {
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    // A short last read sets the stream's fail bit but still delivers gcount() bytes; the next
    // read then yields 0 and ends the loop.
    std::size_t n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (offset + n > size) return fail(file + " is longer than " + std::to_string(size));
    fillArchive(offset, want.data(), n);
    auto [g, w] = std::mismatch(got.begin(), got.begin() + static_cast<long>(n), want.begin());
    if (g != got.begin() + static_cast<long>(n)) {
      return fail(file + " differs at byte " + std::to_string(offset + (g - got.begin())));
    }
    offset += n;
  }
  if (offset != size) {
    return fail(file + " holds " + std::to_string(offset) + " bytes, not " + std::to_string(size));
  }
  return true;
}

}  // namespace standin
