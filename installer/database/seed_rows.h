// The seed rows of the product tables: the customer's company and its
// administrator, from the records of the vendor's company and user service.
#pragma once

#include <string>
#include <vector>

#include "database/batch.h"
#include "db/client.h"
#include "error.h"
#include "vendor_records.h"

namespace database {

// "a_company" and "a_user", one INSERT each, every value from a record bound to
// a placeholder.
StatementBatch seedRows(const A_company& company, const A_user& user);

// The seed rows that the database does not hold yet. A row equal to its seed
// row in every column that the seed row sets is an earlier run's work, and is
// left out; a row that differs is not, and its INSERT meets it as the run's
// does. A product table that does not exist yet holds nothing.
Result<StatementBatch> seedRowsNotStored(db::Connection& db, const StatementBatch& seedRows);

// The reads that seedRowsNotStored may send, each as it is prepared (a ? for
// each bound text).
std::vector<std::string> seedRowsNotStoredReads(const StatementBatch& seedRows);

}  // namespace database
