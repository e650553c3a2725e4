/*
 * Fits bulk work on the database to what the server can bear, by resizing statements after the
 * time they took and by pausing while other connections' inserts run long. A wait polls the
 * server's load, asks whether it is a reason to hold back, and sleeps until it clears or the limit
 * is reached. Waits that really held are summed in process-wide state, which is logged and emptied
 * when the kind of work changes or on request, while a grand total stays for the whole run.
 */
#include "database/pacing.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "console/run_log.h"
#include "database/readiness.h"

namespace database {

// Between a quarter of kTarget and kTarget the size stays. Doubling only below a quarter leaves
// room: if time grows with rows, the doubled statement still takes under half the target.
void CopyPace::after(std::string_view table, std::chrono::steady_clock::duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
  std::size_t next = rows;
  if (ms > kTarget) {
    next = std::max<std::size_t>(100, rows / 2);
    // The sleep equals the overrun, at most two seconds, and happens even when the size is already
    // at its floor of 100 and nothing is logged.
    std::this_thread::sleep_for(std::min(ms - kTarget, std::chrono::milliseconds(2000)));
  } else if (ms < kTarget / 4 && rows < most) {
    next = std::min(most, rows * 2);
  }
  if (next == rows) return;
  console::run_log::write("online", "copy of " + std::string(table) + ": " +
                                        std::to_string(rows) + " rows took " +
                                        std::to_string(ms.count()) + " ms (target " +
                                        std::to_string(kTarget.count()) + " ms); next " +
                                        std::to_string(next) + " rows to a statement");
  rows = next;
}

Result<ServerLoad> readServerLoad(db::Connection& db) {
  ServerLoad load;
  Result<Rows> redo = readRows(
      db, "SHOW GLOBAL STATUS WHERE `Variable_name` IN ('Innodb_checkpoint_age', "
          "'Innodb_checkpoint_max_age', 'Innodb_lsn_current')");
  if (!redo) return redo.error();
  // A variable the server does not report sends no row, so its field keeps its default.
  for (const std::vector<std::optional<std::string>>& row : *redo) {
    const std::string name = row[0].value_or("");
    if (name == "Innodb_checkpoint_age") load.redoUsed = cellNumber(row[1]);
    if (name == "Innodb_checkpoint_max_age") load.redoMost = cellNumber(row[1]);
    if (name == "Innodb_lsn_current") load.redoWritten = cellNumber(row[1]);
  }
  Result<Rows> inserts = readRows(
      db, "SELECT COALESCE(MAX(`TIME_MS`), 0) FROM information_schema.PROCESSLIST WHERE `ID` <> "
          "CONNECTION_ID() AND `DB` = DATABASE() AND `COMMAND` IN ('Query', 'Execute') AND "
          "`INFO` LIKE 'INSERT%'");
  if (!inserts) return inserts.error();
  if (!inserts->empty()) {
    const double ms = std::strtod((*inserts)[0][0].value_or("0").c_str(), nullptr);
    load.longestInsert = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  return load;
}

// Sizes the next statement so that its redo fills about an eighth of the log, judged by the bytes
// per row so far. With redoMost 80,000,000 and 50,000,000 bytes written for 100,000 rows, that is
// 500 a row and 20,000 rows.
std::size_t nextNumberingRows(const ServerLoad& load, std::uint64_t written, std::uint64_t rows,
                              std::size_t most) {
  if (load.redoMost == 0 || written == 0 || rows == 0) return most;
  const std::uint64_t perRow = std::max<std::uint64_t>(1, written / rows);
  const std::uint64_t fits = load.redoMost / 8 / perRow;
  // The lower bound is itself capped by most, since clamp needs its bounds in order.
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(fits, std::min<std::size_t>(1000, most), most));
}

std::optional<std::string> heldBackBy(const ServerLoad& load) {
  if (load.longestInsert > std::chrono::milliseconds(100)) {
    return "an insert has run for " + std::to_string(load.longestInsert.count()) + " ms";
  }
  return std::nullopt;
}

namespace {

// The holds not yet written, by `what`, in the order first held.
struct Holds {
  // Holds one entry at most, because addHold writes out the old one before starting another.
  std::vector<std::pair<std::string, HoldSum>> sums;
  HoldSum all;
};
Holds& holds() {
  static Holds all;
  return all;
}

void addHold(std::string_view what, std::chrono::milliseconds held, const std::string& why) {
  std::vector<std::pair<std::string, HoldSum>>& sums = holds().sums;
  if (!sums.empty() && sums.back().first != what) logHolds();
  if (sums.empty()) sums.push_back({std::string(what), {}});
  for (HoldSum* sum : {&sums.back().second, &holds().all}) {
    ++sum->count;
    sum->total += held;
    // With >= even a first hold of 0 ms records its reason; on a tie the later one wins.
    if (held >= sum->longest) {
      sum->longest = held;
      sum->longestWhy = why;
    }
  }
}

}  // namespace

void logHolds() {
  for (const auto& [what, sum] : holds().sums) {
    console::run_log::write("online", what + " held back " + std::to_string(sum.count) +
                                          " times, " + std::to_string(sum.total.count()) +
                                          " ms in all, the longest " +
                                          std::to_string(sum.longest.count()) + " ms (" +
                                          sum.longestWhy + ")");
  }
  holds().sums.clear();
}

HoldSum heldInAll() { return holds().all; }

// Counts only since the last logHolds; after that the sum is empty again, unlike heldInAll.
HoldSum holdsOf(std::string_view what) {
  for (const auto& [each, sum] : holds().sums) {
    if (each == what) return sum;
  }
  return {};
}

Result<ServerWait> waitForTheServer(db::Connection& db, std::string_view what) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> first;
  while (true) {
    Result<ServerLoad> load = readServerLoad(db);
    if (!load) return load.error();
    const std::optional<std::string> reason = heldBackBy(*load);
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (!reason || held >= kMostHeldBack) {
      // The reason logged is the first one seen, and a call that never had to sleep adds no hold.
      if (first) addHold(what, held, *first + (reason ? "; went on regardless" : ""));
      return ServerWait{.heldToTheEnd = reason.has_value(), .load = *load};
    }
    if (!first) first = reason;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace database
