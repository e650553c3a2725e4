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

// Why the next statement is held back, or none: an insert of the PBX running
// longer than 100 ms. The redo log holds nothing back, however full: measured
// with the log filled past half and the PBX writing through the rebuild, a
// server that flushes ahead (innodb_max_dirty_pages_pct_lwm above 0, the
// README's setting) held a 200,000-row rebuild 57% of its time for a log over
// half full, and 17–72% for one at its own flush point, while the rebuild
// that held nothing took 8 s with the PBX's longest insert at 14 ms; one that
// does not (MariaDB's default) writes its pages out from that point on only
// at the pace of its innodb_io_capacity and at full speed at the log's end,
// so that a hold there only kept it slow. A PBX that the server's flushing
// does slow down is what holds the rebuild back.
std::optional<std::string> heldBackBy(const ServerLoad& load);

// Holds the next statement of `what` (the copy of cdr, say) back while the
// server is loaded (heldBackBy), for kMostHeldBack at most. The holds are
// summed up for each `what`, and the sum goes into the run's log as one line
// (logHolds) when the next `what` is held or the work ends.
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
