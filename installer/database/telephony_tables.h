// The Asterisk tables cdr, cel and queue_log: the statements that create them,
// what the server lists for each right after, and the step that creates the
// missing ones.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "database/batch.h"
#include "database/target.h"
#include "error.h"

namespace database {

// The CREATE statements of cdr, cel and queue_log, keyed by table name.
const StatementBatch& telephonyTables();

// What the server lists for a telephony table just made by its CREATE statement:
// its columns in order, and the columns of its indexes as SHOW INDEX lists them;
// read from the statement's own text. The views and the required-column
// catalogue name some of these columns again, as they must be written.
struct CreatedTable {
  std::vector<std::string_view> columns;
  std::vector<std::string_view> indexedColumns;
};
const std::map<std::string, CreatedTable, std::less<>>& createdTelephonyTables();

// The read that lists the database's tables.
inline constexpr std::string_view kTableListing = "SHOW TABLES";

// The CREATE statements of whichever of cdr, cel and queue_log is missing (kTableListing).
Result<StatementBatch> missingTelephonyTables(const Target& target);

// Creates whichever of cdr, cel and queue_log is missing, each as a batch entry.
Status createTelephonyTables(Target& target);

}  // namespace database
