// The seed rows of the product tables: the customer's company and its
// administrator, from the records of the vendor's company and user service.
#pragma once

#include "database/batch.h"
#include "vendor_records.h"

namespace database {

// "a_company" and "a_user", one INSERT each, every value from a record bound to
// a placeholder.
StatementBatch seedRows(const A_company& company, const A_user& user);

}  // namespace database
