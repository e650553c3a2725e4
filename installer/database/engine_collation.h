// Converts the telephony tables to InnoDB and utf8_general_ci where they differ.
#pragma once

#include <string_view>

#include "console/spinner.h"
#include "db_client.h"

// dbname is the database of the connection; it is bound, never pasted into SQL.
void checkEngineAndCollation(db::Connection& db, std::string_view dbname, console::Spinner& s);
