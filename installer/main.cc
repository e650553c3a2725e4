#include <signal.h>

#include "arguments.h"
#include "check.h"
#include "flow.h"

int main(int argc, char** argv) {
  // Writes to a terminal or pipe that has gone away fail with EPIPE, which the
  // console ignores, instead of killing the installer mid-step without its
  // fatal line and status. The docker command gets the default back.
  signal(SIGPIPE, SIG_IGN);
  if (std::optional<int> status = answerArguments(argc, argv)) return *status;
  if (argc == 2 && parseArguments({argv + 1, 1}) == Command::check) return runCheck();
  return runInstaller();
}
