// How a rebuild paces its statements on a loaded server: what it holds its
// next statement back for, for how long, and the sum of its holds in the
// run's log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/online.h"
#include "db/client.h"
#include "error.h"

namespace database {

// How a wait for the server ended: whether it held back to its end, and the
// load it went on at.
struct ServerWait {
  bool heldToTheEnd = false;
  ServerLoad load;
};

// The redo log's fill (of redoMost) from which the server flushes on its own,
// whatever its settings: InnoDB's asynchronous flush point, seven eighths of
// the most that its checkpoint may fall behind.
inline constexpr std::uint64_t kOwnFlushEighths = 7;

// How long the checkpoint may stand still before a hold for the redo log
// stops waiting for it: the server's page cleaner wakes once a second.
inline constexpr std::chrono::milliseconds kCheckpointStill{1500};

// Why the next statement is held back, given whether the server moved its
// checkpoint lately (`flushing`), or none: the redo log at the server's own
// flush point, or over half full while the server empties it; an insert of
// the PBX running longer than 100 ms. Whether the server flushes ahead at
// all is waitForTheServer's to ask.
std::optional<std::string> heldBackBy(const ServerLoad& load, bool flushing);

// Holds the next statement of `what` (the copy of cdr, say) back while the
// server is loaded (heldBackBy), for kMostHeldBack at most. The redo log holds
// it back only on a server that flushes ahead (innodb_max_dirty_pages_pct_lwm
// above 0, read where the log would hold the statement): one that does not
// (MariaDB's default) writes its pages out from its own flush point on at the
// pace of its innodb_io_capacity and at full speed only at the log's end, so
// a hold there would only keep it slow; an insert of the PBX that runs long
// holds the statement back on either. The holds are summed up for each
// `what`, and the sum goes into the run's log as one line (logHolds) when the
// next `what` is held or the work ends.
Result<ServerWait> waitForTheServer(db::Connection& db, std::string_view what);

// Writes the sum of the holds of each `what` not yet written (count, total,
// longest, and why the longest was held) into the run's log, and starts anew.
void logHolds();

// The holds so far of `what` not yet written: for the tests and the bench.
struct HoldSum {
  std::uint64_t count = 0;
  std::chrono::milliseconds total{0};
  std::chrono::milliseconds longest{0};
  std::string longestWhy;
};
HoldSum holdsOf(std::string_view what);
// Every hold of this process so far, written or not.
HoldSum heldInAll();

}  // namespace database
