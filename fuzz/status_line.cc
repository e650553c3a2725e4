// The download client's reading of a status line: the text after the version
// without its line end, and the status number it starts with.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "https/https_client.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const https::ReplyHead head = https::readStatusLine(line);
  const std::string& text = head.statusLine;
  if (!text.empty()) {
    FUZZ_CHECK(text.back() != '\r' && text.back() != '\n' && text.back() != ' ');
    // It is the line's own text, right after the first blank.
    const size_t blank = line.find(' ');
    FUZZ_CHECK(blank != std::string_view::npos);
    FUZZ_CHECK(line.substr(blank + 1, text.size()) == text);
  }
  // "404 Not Found" and "200" give their three digits.
  if (text.size() >= 3 && isDigit(text[0]) && isDigit(text[1]) && isDigit(text[2]) &&
      (text.size() == 3 || !isDigit(text[3]))) {
    FUZZ_CHECK(head.status == std::stol(text.substr(0, 3)));
  }
  if (text.empty() || !(isDigit(text[0]) || text[0] == ' ' || text[0] == '+' || text[0] == '-' ||
                        (text[0] >= '\t' && text[0] <= '\r'))) {
    FUZZ_CHECK(head.status == 0);
  }
  return 0;
}
