// Runs a piece of installer code in a child process with standard input,
// output and error captured, so that steps which end the process through
// fatal can be tested byte for byte.
#pragma once

#include <functional>
#include <string>

namespace support {

struct Captured {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 when the child died by a signal
  int signal = 0;
};

// Forks; the child reads `input` on standard input, runs `body` and exits 0.
Captured runCaptured(const std::function<void()>& body, const std::string& input = "");

// Turns a byte string into a readable C-like literal for failure messages.
std::string escaped(const std::string& bytes);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace support
