// The database steps of a run, one after the other: executed by the run, or
// planned by the check from the same steps.
#pragma once

#include <string_view>

#include "database/batch.h"
#include "database/plan.h"
#include "db/client.h"
#include "error.h"

namespace database {

// Creates the product tables with their seed rows, the missing telephony tables,
// the missing columns and indexes, converts engine and collation, and makes the
// filename trigger and the customer's views, in the run's order, on the database
// `dbname` of the connection. Stops at the first failure and returns it, shown
// as the failing step says.
Status prepareDatabase(db::Connection& db, const StatementBatch& seedRows, std::string_view dbname,
                       std::string_view fid);

// The same steps reading the database as the run would, each change written into
// the plan in the run's order instead of being sent. Fails when a read fails.
Result<Plan> planDatabase(db::Connection& db, const StatementBatch& seedRows,
                          std::string_view dbname, std::string_view fid);

}  // namespace database
