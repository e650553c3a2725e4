// Prints the reads that a run's database steps may send (database::runReads),
// one a line, as they are prepared (a ? for a bound value): what
// scripts/compare-plan.py sets aside when it compares a run with the check's
// plan. The demonstration and the end-to-end tests run it.
#include <cstdio>
#include <string>

#include "database/prepare.h"

int main() {
  for (const std::string& read : database::runReads()) {
    if (read.find('\n') != std::string::npos) {
      std::fprintf(stderr, "zorvak-step-reads: a read spans lines: %s\n", read.c_str());
      return 1;
    }
    std::printf("%s\n", read.c_str());
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
