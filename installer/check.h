// The check before an installation: the run's questions, then everything the
// run needs, read from this host, the vendor's services and the database without
// changing anything, and the exact plan of the run's statements and docker commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/online.h"
#include "db/client.h"
#include "error.h"
#include "flow.h"

// Runs the check of the run in `mode`; returns 0 when nothing found stops the
// run, 1 otherwise.
int runCheck(Mode mode = Mode::plain, const Driven& driven = {});

// The docker command as an administrator could type it: each argument that
// holds anything but letters, digits and "_./:=@%+,-" in single quotes.
std::string commandLine(const std::string& executable, const std::vector<std::string>& args);
