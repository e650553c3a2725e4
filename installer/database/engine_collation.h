// Converts the telephony tables to InnoDB and utf8_general_ci where they differ.
#pragma once

#include <string>
#include <string_view>

#include "database/target.h"
#include "db/client.h"
#include "error.h"

namespace database {

// The statements that convert `table` to InnoDB and to utf8_general_ci.
std::string engineStatement(std::string_view table);
std::string collationStatement(std::string_view table);

// The collation that the server gives a table created with DEFAULT CHARSET=utf8.
Result<std::string> createdTableCollation(db::Connection& db);

// The read of a table's engine and collation: the database and the table are bound to it.
inline constexpr std::string_view kEngineCollationQuery =
    "SELECT ENGINE, TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
    "TABLE_NAME = ?";

// dbname is the database of the connection; it is bound, never pasted into SQL.
// A table that the plan creates has InnoDB and createdTableCollation.
Status convertEngineAndCollation(Target& target, std::string_view dbname);

}  // namespace database
