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

// The room on the database server's disk that --online's rebuilds take, at
// most, until the kept tables are dropped: three times each table's size (the
// table built beside, its rows numbered into a table of their own, and the
// sort that builds its indexes), and the room there is.
struct RebuildRoom {
  std::uint64_t needed = 0;
  // The server's data directory, where the server runs on this host.
  std::optional<std::string> directory;
  std::optional<std::uint64_t> free;  // free there, when that could be read
  bool enough() const { return !free || *free >= needed; }
};
Result<RebuildRoom> rebuildRoom(db::Connection& db, const std::string& dbname,
                                const database::OnlineRebuilds& online);

// The docker command as an administrator could type it: each argument that
// holds anything but letters, digits and "_./:=@%+,-" in single quotes.
std::string commandLine(const std::string& executable, const std::vector<std::string>& args);
