// What the files of the online rebuild (online_*.cc) share among themselves
// and with nobody else: the reads and execution (online_session.cc), the
// statements' text (online_statements.cc), the checksums (online_copy.cc),
// the trigger (online_trigger.cc), and the stages that more than one file
// climbs (online_ladder.cc, online_move.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/online.h"
#include "database/rebuild_record.h"
#include "db/client.h"
#include "error.h"

namespace database {

// Where the ladder's statements go: sent to the server (the run), or written
// into the plan that --check --online shows (the check), the reads made on
// the server either way. Planning, what the plan itself would have made by
// then (a working table, a trigger on the table that the plan swapped in) is
// not on the server: the ladder asks the target first (made), and the server
// only where the plan has not said.
class RebuildTarget {
 public:
  explicit RebuildTarget(db::Connection& db) : db_(db) {}
  RebuildTarget(db::Connection& db, std::vector<RebuildStatement>& plan)
      : db_(db), plan_(&plan) {}

  db::Connection& db() const { return db_; }
  bool planning() const { return plan_ != nullptr; }
  // Sends the statement with `values`, or writes it into the plan.
  Status send(const RebuildStatement& statement, const std::vector<db::Param>& values = {});
  // As send, a statement that asks for its table without waiting
  // (executeWhenFree), or one without a NOWAIT of its own (executeWithoutWaiting).
  Status sendWhenFree(const RebuildStatement& statement, SwapPacing pacing = {});
  // `afterFailure` as executeWhenFree's, run only where the statement is sent.
  Status sendWithoutWaiting(const RebuildStatement& statement, SwapPacing pacing = {},
                            const std::function<Status()>& afterFailure = {});
  // Planning: what the plan made or dropped by now (a table's name, or
  // "trigger on " and a table's name); none where the plan has not said.
  std::optional<bool> made(std::string_view what) const;
  void makes(std::string what, bool there);

 private:
  db::Connection& db_;
  std::vector<RebuildStatement>* plan_ = nullptr;
  std::map<std::string, bool, std::less<>> made_;
};

// Whether the table is there: as the plan made or dropped it, otherwise on the server.
Result<bool> tableThere(RebuildTarget& target, std::string_view name);
// Whether the trigger named before_insert_cdr stands on the table, likewise.
Result<bool> triggerThere(RebuildTarget& target, std::string_view table);
// The key under which the target keeps the trigger of a table.
std::string triggerOnKey(std::string_view table);

// online_session.cc

Result<std::vector<std::int64_t>> readNumbers(db::Connection& db, const std::string& sql,
                                              const std::vector<std::string>& values = {});
Result<std::int64_t> readNumber(db::Connection& db, const std::string& sql);
Result<std::optional<std::string>> readValue(db::Connection& db, const std::string& sql,
                                             const std::vector<std::string>& values = {});

// The rows whose key is above one value and up to another: the WHERE clause
// and the values of its placeholders.
struct KeyRange {
  std::string where;
  std::vector<std::string> values;
};
KeyRange keyRange(std::string_view key, const std::optional<std::string>& after,
                  const std::optional<std::string>& upTo);
Result<std::optional<std::string>> batchEnd(db::Connection& db, std::string_view table,
                                            std::string_view key, std::size_t rows,
                                            const std::optional<std::string>& after,
                                            const std::optional<std::string>& upTo = std::nullopt);
Result<bool> tableExists(db::Connection& db, std::string_view name);
Status executeWhenFree(db::Connection& db, const std::string& sql, SwapPacing pacing,
                       const std::function<Status()>& afterFailure = {});
Status executeWithoutWaiting(db::Connection& db, const std::string& sql, SwapPacing pacing = {},
                             const std::function<Status()>& afterFailure = {});
bool holds(const std::vector<std::string>& columns, std::string_view name);
std::string columnList(const std::vector<std::string>& columns);

// online_statements.cc

std::string dropTable(std::string_view name);
std::string autoIncrementFrom(std::string_view table, const std::string& first);
std::string createLike(std::string_view table, std::string_view like);
std::string indexBookTable();
std::string indexBookCleared();
std::string indexBookEntry();
std::string indexesDropped(std::string_view table, const std::string& drops);
std::string indexesAdded(std::string_view table, const std::string& adds);
std::string numberedTable(std::string_view table, const std::string& columns);
std::string rowsCopied(std::string_view into, const std::string& written, const std::string& read,
                       const std::string& from, const std::string& where, const std::string& key);
std::string rowsMoved(std::string_view table, const std::string& written, const std::string& read);
std::string rowsPutBack(std::string_view table, const std::string& assignments);
inline constexpr std::string_view kTriggerDropped = "DROP TRIGGER `before_insert_cdr`";
std::string interimTriggerDropped();

// online_copy.cc

Result<std::vector<std::int64_t>> rowSums(db::Connection& db,
                                          const std::vector<std::string>& expressions,
                                          const std::string& from, const std::string& key,
                                          std::optional<std::int64_t> above = std::nullopt,
                                          std::optional<std::int64_t> upTo = std::nullopt);
std::string sumsText(const std::vector<std::int64_t>& sums);

// online_beside.cc

// addSetAsideIndexes's statements sent, or planned.
Status addSetAsideIndexes(RebuildTarget& target, std::string_view table, std::string_view onTable,
                          SwapPacing pacing, bool strike);
// strikeSetAsideIndexes's statements sent, or planned.
Status strikeSetAsideIndexes(RebuildTarget& target, std::string_view table);

Status carryGainedColumns(db::Connection& db, const std::string& table, const RebuildReport& report);
// An index the live table gained since the table beside was made, carried to
// it before a swap: set aside with the others (the first swap), or built on it.
Status carryGainedIndexes(db::Connection& db, const std::string& table, const RebuildReport& report,
                          bool setAside);
// A swap that the server left half made, mended: see online_beside.cc.
Status undoHalfSwap(db::Connection& db, std::string_view table, std::string_view away);
// The same, sent or planned at `stage`: planning, where the plan itself makes
// the table beside, which columns the live table gains until then is the
// run's to read.
Status carryGainedColumns(RebuildTarget& target, Stage stage, const std::string& table,
                          const RebuildReport& report);

// online_trigger.cc

// The run's trigger, on cdr only.
inline constexpr std::string_view kTriggerTable = "cdr";
Result<bool> triggerOn(db::Connection& db, std::string_view table);
Result<std::optional<FoundTrigger>> triggerFoundOn(db::Connection& db, std::string_view table);
Status makeTrigger(RebuildTarget& target, const RebuildRecord& record,
                   std::optional<std::string_view> name, std::string_view onTable,
                   const RebuildStatement& shown);

// online_ladder.cc, online_move.cc

Status advance(RebuildTarget& target, RebuildRecord& record, Stage next);
Status inTransaction(RebuildTarget& target, RebuildRecord& record,
                     const std::function<Status(RebuildRecord& advanced)>& batch);
Status moveStage(RebuildTarget& target, RebuildRecord& record, const RebuildReport& report);
Status triggerStage(RebuildTarget& target, RebuildRecord& record, const RebuildReport& report);

// The statements of the stages before the indexes', from `from` on, as
// --check --online shows them, for a rebuild of `table` (online_plan.cc):
// `rebuild` the plan's changes, where the rebuild starts anew.
std::vector<RebuildStatement> plannedBeforeTheIndexes(const TableRebuild& rebuild, bool makesTrigger,
                                                      Stage from);

}  // namespace database
