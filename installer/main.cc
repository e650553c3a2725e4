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
  const Command command = parseArguments({argv + 1, static_cast<std::size_t>(argc - 1)});
  if (command == Command::check) return runCheck();
  if (command == Command::checkOnline) return runCheck(Mode::online);
  return runInstaller(command == Command::online ? Mode::online : Mode::plain);
}
