// Statement batches, the runner that applies them to the Asterisk database, and
// the one way every database step runs a statement that changes the database.
// Each step can also plan instead of execute: it then reads the database as it
// does in a run, and writes each change into a plan in place of sending it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "db_client.h"

// One SQL statement and, for the seed rows only, the values bound to its placeholders.
struct Statement {
  std::string sql;
  std::vector<db::Param> values = {};
  // The bound value that is a secret (the administrator's password): never shown.
  std::optional<std::size_t> secretValue = {};
};

// The statement as the server runs it: each placeholder replaced by its value
// as an SQL literal (text quoted and escaped, NULL, a number); the secret value
// shown as ***.
std::string statementText(const Statement& statement);

// `name` between backquotes, every backquote inside doubled: an identifier
// that SQL reads as one name whatever it holds.
std::string quoteIdentifier(std::string_view name);

// A change of the database that a step would make: the line the run shows for
// it, and the statement.
struct PlannedStatement {
  std::string line;
  Statement statement;
};

// The changes of the steps, in the order a run would send them, and what they
// would leave behind that later steps read.
struct Plan {
  std::vector<PlannedStatement> statements;
  std::set<std::string, std::less<>> createdTables;  // telephony tables the plan creates
};

// The database that the steps work on. With a plan they only read it: each
// change goes into the plan, and a telephony table that the plan creates is read
// as the server lists it right after its CREATE statement.
struct Target {
  Target(db::Connection& db, Plan* plan = nullptr) : db(db), plan(plan) {}  // NOLINT: implicit

  db::Connection& db;
  Plan* plan;

  // Whether the plan creates this telephony table (never when executing).
  bool creates(std::string_view table) const;
};

// A line of a step that announces no statement: shown when the step executes,
// left out when it plans.
void showStepLine(const Target& target, std::string_view text);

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
// Planning, the line and the statement go into the plan; nothing is shown.
void runAnnounced(const Target& target, std::string_view line, const Statement& statement,
                  Announce kind, std::source_location where = std::source_location::current());

// The line of a batch entry: the message, a blank and the display name.
std::string entryLine(std::string_view message, std::string_view displayName);

// Runs each entry of the batch as a batch entry, announced by `message`.
void runBatch(const Target& target, const StatementBatch& batch, std::string_view message);

// The CREATE statements of cdr, cel and queue_log, keyed by table name.
const StatementBatch& telephonyTables();

// What the server lists for a telephony table just made by its CREATE statement:
// its columns in order, and the columns of its indexes as SHOW INDEX lists them.
struct CreatedTable {
  std::vector<std::string_view> columns;
  std::vector<std::string_view> indexedColumns;
};
const std::map<std::string, CreatedTable, std::less<>>& createdTelephonyTables();

// The CREATE statements of whichever of cdr, cel and queue_log is missing.
StatementBatch missingTelephonyTables(const Target& target);

// Creates whichever of cdr, cel and queue_log is missing, each as a batch entry.
void createTelephonyTables(const Target& target);
