// What the files of the online rebuild (online_*.cc) share among themselves
// and with nobody else: the reads and execution (online_session.cc), the
// statements' text (online_statements.cc), the checksums (online_copy.cc),
// the trigger (online_trigger.cc), and the stages that more than one file
// climbs (online_ladder.cc, online_move.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/online.h"
#include "database/rebuild_record.h"
#include "db/client.h"
#include "error.h"

namespace database {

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

Status carryGainedColumns(db::Connection& db, const std::string& table, const RebuildReport& report);
// An index the live table gained since the table beside was made, carried to
// it before a swap: set aside with the others (the first swap), or built on it.
Status carryGainedIndexes(db::Connection& db, const std::string& table, const RebuildReport& report,
                          bool setAside);
// A swap that the server left half made, mended: see online_beside.cc.
Status undoHalfSwap(db::Connection& db, std::string_view table, std::string_view away);

// online_trigger.cc

// The run's trigger, on cdr only.
inline constexpr std::string_view kTriggerTable = "cdr";
Result<bool> triggerOn(db::Connection& db, std::string_view table);
Result<std::optional<FoundTrigger>> triggerFoundOn(db::Connection& db, std::string_view table);
Status makeTrigger(db::Connection& db, const RebuildRecord& record,
                   std::optional<std::string_view> name, std::string_view onTable);

// online_ladder.cc, online_move.cc

Status advance(db::Connection& db, RebuildRecord& record, Stage next);
Status inTransaction(db::Connection& db, RebuildRecord& record,
                     const std::function<Status(RebuildRecord& advanced)>& batch);
Status moveStage(db::Connection& db, RebuildRecord& record, const RebuildReport& report);
Status triggerStage(db::Connection& db, RebuildRecord& record, const RebuildReport& report);

}  // namespace database
