// Statement batches, the runner that applies them to the Asterisk database, and
// the one way every database step runs a statement that changes the database.
#pragma once

#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "db_client.h"

// One SQL statement and, for the seed rows only, the values bound to its placeholders.
struct Statement {
  std::string sql;
  std::vector<db::Param> values = {};
};

// Display name -> statement. The runner shows and runs the entries in the map's
// order, the display names sorted bytewise, so the console shows them in that
// order; no statement of a batch depends on another having run first.
using StatementBatch = std::map<std::string, Statement>;

// How a step shows a statement before it runs and how the run ends when it fails.
enum class Announce {
  // An entry of a batch: the line, then an empty line; a failure ends the run
  // with the general failure message in yellow as a plain line.
  batchEntry,
  // A change of the column, index, engine or collation step: the line alone; a
  // failure ends the run with the general failure message in red as a warning
  // whose header names the step's own source (`where`).
  schemaChange,
};

// Shows `line`, then runs the statement with the run's spinner turning and
// stops it. A failing statement ends the run with the spinner still turning.
void runAnnounced(db::Connection& db, std::string_view line, const Statement& statement,
                  Announce kind, std::source_location where = std::source_location::current());

// The line of a batch entry: the message, a blank and the display name.
std::string entryLine(std::string_view message, std::string_view displayName);

// Runs each entry of the batch as a batch entry, announced by `message`.
void runBatch(db::Connection& db, const StatementBatch& batch, std::string_view message);

// The CREATE statements of cdr, cel and queue_log, keyed by table name.
const StatementBatch& telephonyTables();

// The CREATE statements of whichever of cdr, cel and queue_log is missing.
StatementBatch missingTelephonyTables(db::Connection& db);
