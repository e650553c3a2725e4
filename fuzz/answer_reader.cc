// The answer reader on arbitrary standard input: answer after answer, each is
// the first word of its line (words split at white space), and each read leaves
// the input just past that line's newline.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "prompts.h"

namespace {

std::string firstWord(std::string_view line) {
  size_t begin = 0;
  while (begin < line.size() && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
  size_t end = begin;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  return std::string(line.substr(begin, end - begin));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // fmemopen wants a buffer of at least one byte; an empty input is read from
  // a one-byte buffer whose only byte is never reached.
  std::vector<char> buffer(data, data + size);
  if (buffer.empty()) buffer.push_back('\0');
  std::FILE* in = fmemopen(buffer.data(), buffer.size(), "r");
  FUZZ_CHECK(in != nullptr);
  if (size == 0) std::fseek(in, 1, SEEK_SET);
  const std::string_view input(buffer.data(), size);
  size_t at = 0;
  do {
    const size_t newline = input.find('\n', at);
    const size_t lineEnd = newline == std::string_view::npos ? input.size() : newline;
    const std::string expected = firstWord(input.substr(at, lineEnd - at));
    const std::string answer = readAnswer(in);
    FUZZ_CHECK(answer == expected);
    at = newline == std::string_view::npos ? input.size() : newline + 1;
    FUZZ_CHECK(std::ftell(in) == static_cast<long>(size == 0 ? 1 : at));
  } while (at < input.size());
  FUZZ_CHECK(readAnswer(in).empty());
  std::fclose(in);
  return 0;
}
