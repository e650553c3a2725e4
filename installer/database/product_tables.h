// The statistics system's thirteen tables and its two seed rows.
#pragma once

#include "console/spinner.h"
#include "database/batch.h"
#include "db_client.h"

// The CREATE statements of the thirteen tables, keyed by table name.
const StatementBatch& productTables();

// Creates the missing tables, then stores the company and administrator rows.
void createZorvakRUtables(const StatementBatch& AcompanyAuserInsert, db::Connection& db,
                          console::Spinner& s);
