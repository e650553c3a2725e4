// What the database steps would change, written down instead of sent: the
// check shows it and reads it, entry by entry, by what each entry is.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "database/statement.h"

namespace database {

// What a planned statement does.
enum class Change {
  productTable,    // creates a table of the statistics system
  seedRow,         // inserts the company's or the administrator's row
  telephonyTable,  // creates cdr, cel or queue_log
  column,          // adds a column to a telephony table
  index,           // adds an index to a telephony table
  engine,          // converts a telephony table to InnoDB
  collation,       // converts a telephony table to utf8_general_ci
  trigger,         // creates the filename trigger on cdr
  backfill,        // copies recordingfile into filename in cdr
  view,            // creates or replaces a customer view
};

// A change of the database that a step would make: what it is, the table (or
// view) it changes, the line the run shows for it, and the statement.
struct PlannedStatement {
  Change change;
  std::string table;
  std::string line;
  Statement statement;
};

// The changes of the steps, in the order a run would send them, and what they
// would leave behind that later steps read.
struct Plan {
  std::vector<PlannedStatement> statements;
  std::set<std::string, std::less<>> createdTables;  // telephony tables the plan creates
};

}  // namespace database
