// What the database offers the run, read without changing anything: the
// server's settings, the account's rights, and what the planned statements
// will meet in the tables they change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/plan.h"
#include "db/client.h"
#include "error.h"

namespace database {

// Every row that `sql` gives back, each cell as text or NULL.
using Rows = std::vector<std::vector<std::optional<std::string>>>;
Result<Rows> readRows(db::Connection& db, std::string_view sql,
                      const std::vector<std::string>& values = {});

// A cell's unsigned number; 0 for NULL, or for text that is no number.
std::uint64_t cellNumber(const std::optional<std::string>& cell);

struct ServerSettings {
  std::string version;  // "10.11.19-MariaDB-0+deb12u1"
  std::string sqlMode;  // the session's, as the run's statements meet it
  bool logBin = false;
  bool trustFunctionCreators = false;
};
Result<ServerSettings> readServerSettings(db::Connection& db);

// Whether the mode refuses zero dates in column defaults: a strict mode with
// NO_ZERO_DATE or NO_ZERO_IN_DATE.
bool refusesZeroDates(std::string_view sqlMode);

// The privileges ("ALTER", "SUPER", ...) that the connected account holds on
// every database and on this one: its own, as information_schema lists them,
// and those of each role enabled in the session (the account's default role
// and the roles granted to it), as SHOW GRANTS lists them: a statement the
// account sends may use either.
Result<std::set<std::string>> readRights(db::Connection& db, std::string_view dbname);

// The privileges that one line of SHOW GRANTS gives on every database or on
// `dbname` ("GRANT SELECT, ALTER ON `pbx`.* TO `role`"): none for a grant on
// another database, on one table or routine, or of a role. ALL PRIVILEGES is
// each privilege it stands for.
std::set<std::string> grantedRights(std::string_view grantLine, std::string_view dbname);

// The privileges that the plan's statements need, each with the lines of the
// first statement that needs it.
std::map<std::string, std::string> rightsNeeded(const Plan& plan);

// Whether a seed row is already there: the company by its id or d_id, the
// administrator by id 1. A missing table holds no row.
Result<bool> seedRowsPresent(db::Connection& db, std::string_view dbname,
                             std::string_view companyId, std::string_view companyDid);

// The text columns in utf8mb4 of a table and how many of their rows hold a
// character outside the three-byte range; only columns with such rows.
struct FourByteColumn {
  std::string column;
  std::uint64_t rows = 0;
};
Result<std::vector<FourByteColumn>> fourByteText(db::Connection& db, std::string_view dbname,
                                                 std::string_view table);

// The table's FULLTEXT and SPATIAL indexes: "name (FULLTEXT)".
Result<std::vector<std::string>> specialIndexes(db::Connection& db, std::string_view dbname,
                                                std::string_view table);

// The type ("VIEW", "BASE TABLE") of each of the names that exists.
Result<std::map<std::string, std::string>> existingObjects(db::Connection& db,
                                                           std::string_view dbname,
                                                           const std::vector<std::string>& names);

// A table's rows (the server's estimate) and bytes of data and indexes.
struct TableSize {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
};
Result<std::optional<TableSize>> tableSize(db::Connection& db, std::string_view dbname,
                                           std::string_view table);

// Where the server keeps its databases, when it runs on this host: its host
// name is this host's and its data directory is here. None otherwise: the room
// on its disk cannot be read from here.
Result<std::optional<std::string>> localDataDirectory(db::Connection& db);

// Each table that the plan alters, with how many ALTER TABLE statements it gets.
std::map<std::string, int> alteredTables(const Plan& plan);
// The tables that the plan converts to utf8.
std::vector<std::string> convertedTables(const Plan& plan);
// The lines of the planned statements that hold a zero date.
std::vector<std::string> zeroDateStatements(const Plan& plan);
// Whether the plan creates the filename trigger.
bool createsTrigger(const Plan& plan);

}  // namespace database
