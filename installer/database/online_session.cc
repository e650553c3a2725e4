// The reads and the execution that the rebuild's files share: single numbers
// and values read back, ranges of a key, and statements that never wait for
// their table.
#include "database/online.h"

#include <algorithm>
#include <thread>

#include "database/identifier.h"
#include "database/online_parts.h"
#include "database/readiness.h"

namespace database {

// The numbers of the one row that the server gives back for `sql`, NULL as 0.
Result<std::vector<std::int64_t>> readNumbers(db::Connection& db, const std::string& sql,
                                              const std::vector<std::string>& values) {
  Result<Rows> rows = readRows(db, sql, values);
  if (!rows) return rows.error();
  if (rows->empty()) return Error{"no row: " + sql};
  std::vector<std::int64_t> numbers;
  for (const std::optional<std::string>& cell : rows->front()) {
    numbers.push_back(cell ? std::stoll(*cell) : 0);
  }
  return numbers;
}

// The one number that the server gives back for `sql`, NULL as 0.
Result<std::int64_t> readNumber(db::Connection& db, const std::string& sql) {
  Result<std::vector<std::int64_t>> numbers = readNumbers(db, sql);
  if (!numbers) return numbers.error();
  return numbers->front();
}

// The one value that the server gives back for `sql`, or none where it gives
// back no row.
Result<std::optional<std::string>> readValue(db::Connection& db, const std::string& sql,
                                             const std::vector<std::string>& values) {
  Result<Rows> rows = readRows(db, sql, values);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<std::string>();
  return rows->front().front();
}

// The rows whose `key` is above `after` and up to `upTo` (either none: no
// bound): " WHERE `key` > ? AND `key` <= ?" or as much of it as the bounds
// given need, and the values of its placeholders.
KeyRange keyRange(std::string_view key, const std::optional<std::string>& after,
                  const std::optional<std::string>& upTo) {
  KeyRange range;
  const std::string quoted = quoteIdentifier(key);
  if (after) {
    range.where = " WHERE " + quoted + " > ?";
    range.values.push_back(*after);
  }
  if (upTo) {
    range.where += (after ? " AND " : " WHERE ") + quoted + " <= ?";
    range.values.push_back(*upTo);
  }
  return range;
}

// The key that ends the next `rows` rows of `table` in the order of `key`,
// of those in the range; none where fewer rows are left.
Result<std::optional<std::string>> batchEnd(db::Connection& db, std::string_view table,
                                            std::string_view key, std::size_t rows,
                                            const std::optional<std::string>& after,
                                            const std::optional<std::string>& upTo) {
  const KeyRange range = keyRange(key, after, upTo);
  const std::string quoted = quoteIdentifier(key);
  return readValue(db,
                   "SELECT " + quoted + " FROM " + quoteIdentifier(table) + range.where +
                       " ORDER BY " + quoted + " LIMIT 1 OFFSET " + std::to_string(rows - 1),
                   range.values);
}

// Whether the database of the connection holds a table (or view) of this name.
Result<bool> tableExists(db::Connection& db, std::string_view name) {
  Result<std::int64_t> count =
      readNumber(db, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                     "DATABASE() AND TABLE_NAME = '" + std::string(name) + "'");
  if (!count) return count.error();
  return *count > 0;
}

// Runs a statement that asks for its table without waiting (NOWAIT): while
// another session holds the table the server refuses it at once, and it is
// tried again after a pause, up to pacing.attempts times in all and for no
// longer than those pauses take together: a statement that works for seconds
// before it is refused (an index build refused at its end) tries fewer times.
// Any other failure, or the last refusal, is returned. `afterFailure`, where
// given, runs after each failure, before anything else.
Status executeWhenFree(db::Connection& db, const std::string& sql, SwapPacing pacing,
                       const std::function<Status()>& afterFailure) {
  // The server's refusal of a table that another session holds.
  constexpr unsigned int kLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT
  const auto deadline = std::chrono::steady_clock::now() + pacing.attempts * pacing.pause;
  Status ran;
  for (int attempt = 0; attempt < pacing.attempts; ++attempt) {
    if (attempt > 0) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(pacing.pause);
    }
    ran = db.execute(sql);
    if (ran) return ran;
    if (afterFailure) {
      if (Status mended = afterFailure(); !mended) return mended;
    }
    if (ran.error().code != kLockWaitTimeout) return ran;
  }
  return ran;
}

// Runs a statement without NOWAIT (CREATE TRIGGER, which has none; a swap's
// RENAME, under which NOWAIT would keep InnoDB from waiting for the rows of
// its statistics) as executeWhenFree runs one that has: the session's wait for
// a table is made none for its attempts, then given back.
Status executeWithoutWaiting(db::Connection& db, const std::string& sql, SwapPacing pacing,
                             const std::function<Status()>& afterFailure) {
  Result<std::int64_t> wait = readNumber(db, "SELECT @@SESSION.lock_wait_timeout");
  if (!wait) return wait.error();
  if (Status none = db.execute("SET SESSION lock_wait_timeout = 0"); !none) return none;
  Status ran = executeWhenFree(db, sql, pacing, afterFailure);
  Status restored =
      db.execute("SET SESSION lock_wait_timeout = " + std::to_string(*wait));
  if (!ran) return ran;
  return restored;
}

bool holds(const std::vector<std::string>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(),
                     [&](const std::string& each) { return sameName(each, name); });
}

// The kept table's columns that the copy writes, as a list for SQL.
std::string columnList(const std::vector<std::string>& columns) {
  std::string list;
  for (const std::string& column : columns) {
    if (!list.empty()) list.append(", ");
    list.append(quoteIdentifier(column));
  }
  return list;
}

Status RebuildTarget::send(const RebuildStatement& statement, const std::vector<db::Param>& values) {
  if (!planning()) return db_.execute(statement.sql, values);
  plan_->push_back(statement);
  return {};
}

Status RebuildTarget::sendWhenFree(const RebuildStatement& statement, SwapPacing pacing) {
  if (!planning()) return executeWhenFree(db_, statement.sql, pacing);
  plan_->push_back(statement);
  return {};
}

Status RebuildTarget::sendWithoutWaiting(const RebuildStatement& statement, SwapPacing pacing,
                                         const std::function<Status()>& afterFailure) {
  if (!planning()) return executeWithoutWaiting(db_, statement.sql, pacing, afterFailure);
  plan_->push_back(statement);
  return {};
}

std::optional<bool> RebuildTarget::made(std::string_view what) const {
  auto found = made_.find(what);
  if (found == made_.end()) return std::nullopt;
  return found->second;
}

void RebuildTarget::makes(std::string what, bool there) {
  if (planning()) made_.insert_or_assign(std::move(what), there);
}

Result<bool> tableThere(RebuildTarget& target, std::string_view name) {
  if (std::optional<bool> made = target.made(name)) return *made;
  return tableExists(target.db(), name);
}

}  // namespace database
