// Statement batches: display name -> statement, each entry announced and run
// as one change of the database.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "database/plan.h"
#include "database/statement.h"
#include "database/target.h"
#include "error.h"

namespace database {

// Display name -> statement. The runner shows and runs the entries in the map's
// order, the display names sorted bytewise, so the console shows them in that
// order; no statement of a batch depends on another having run first.
using StatementBatch = std::map<std::string, Statement>;

// The line of a batch entry: the message, a blank and the display name.
std::string entryLine(std::string_view message, std::string_view displayName);

// Runs each entry of the batch as a batch entry, announced by `message`; each
// changes the table (or view) of its display name as `change` says. Stops at
// the first failure and returns it.
Status runBatch(Target& target, const StatementBatch& batch, std::string_view message,
                Change change);

}  // namespace database
