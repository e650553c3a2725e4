// The statistics system's thirteen tables and its two seed rows.
#pragma once

#include "database/batch.h"
#include "database/target.h"
#include "db/client.h"
#include "error.h"

namespace database {

// The CREATE statements of the thirteen tables, keyed by table name.
const StatementBatch& productTables();

// Creates the missing tables, then stores the seed rows: the company and its
// administrator, keyed "a_company" and "a_user". Stops at the first failure.
Status createProductTables(Target& target, const StatementBatch& seedRows);

}  // namespace database
