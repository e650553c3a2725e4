// Statement batches and the runner that applies them to the Asterisk database.
#pragma once

#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "console/spinner.h"
#include "db_client.h"

// One SQL statement and, for the seed rows only, the values bound to its placeholders.
struct Statement {
  std::string sql;
  std::vector<db::Param> values = {};
};

// Display name -> statement. Nothing depends on the order in which entries run.
using StatementBatch = std::map<std::string, Statement>;

// Announces and runs each entry with the spinner turning; ends the run at the
// first statement that fails.
void createOrInsertTables(db::Connection& db, const StatementBatch& tables,
                          std::string_view message, console::Spinner& s);

// The CREATE statements of cdr, cel and queue_log, keyed by table name.
const StatementBatch& telephonyTables();

// The CREATE statements of whichever of cdr, cel and queue_log is missing.
StatementBatch checkTables(db::Connection& db);
