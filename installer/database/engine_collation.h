// Converts the telephony tables to InnoDB and utf8_general_ci where they differ.
#pragma once

#include <string>
#include <string_view>

#include "db_client.h"

// The statements that convert `table` to InnoDB and to utf8_general_ci.
std::string engineStatement(std::string_view table);
std::string collationStatement(std::string_view table);

// dbname is the database of the connection; it is bound, never pasted into SQL.
void convertEngineAndCollation(db::Connection& db, std::string_view dbname);
