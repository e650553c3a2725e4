// The database steps of a run, one after the other.
#pragma once

#include <string>

#include "database/batch.h"
#include "db_client.h"

// Creates the product tables with their seed rows, the missing telephony tables,
// the missing columns and indexes, converts engine and collation, and makes the
// filename trigger and the customer's views, in the run's order, on the database
// dbName. Every step ends the run on its own failure. With a plan in the
// target, the steps only read the database and the plan receives the run's
// statements in the run's order.
void prepareDatabase(const Target& target, const StatementBatch& seedRows,
                     const std::string& dbName, const std::string& fid);
