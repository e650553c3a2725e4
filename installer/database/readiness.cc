/*
 * Collects the facts that decide whether a plan can run on this server. One group of functions
 * queries the connection through readRows(), which holds a whole result in memory, and hands any
 * failure straight back to the caller. The other group sends nothing: it walks the plan's
 * statements and derives the rights, tables and lines they involve, or takes apart text the server
 * sent. The functions keep no state between calls, so they can be called in any order, but the
 * settings and enabled roles are those of the session behind the connection passed in.
 */
#include "database/readiness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <utility>

#include "database/identifier.h"

namespace database {

namespace {

// Compares whole list elements, so "STRICT" is not found in "STRICT_TRANS_TABLES". In
// "ANSI,NO_ZERO_DATE" the first pass compares "ANSI", drops five characters and leaves
// "NO_ZERO_DATE" for the second. An empty list holds no word.
bool hasWord(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == word) return true;
    // The last element has no comma after it. Without this break, npos + 1 would wrap to 0,
    // nothing would be removed and the loop would not end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The privileges that a change's statement needs.
std::vector<std::string_view> rightsOf(Change change) {
  switch (change) {
    case Change::productTable:
    case Change::telephonyTable:
      return {"CREATE"};
    case Change::seedRow:
      return {"INSERT"};
    case Change::column:
    case Change::index:
    case Change::engine:
    case Change::collation:
      // A copying ALTER TABLE writes a new table and fills it.
      return {"ALTER", "CREATE", "INSERT"};
    // An UPDATE that reads columns, in its WHERE or in the values it sets, needs SELECT besides
    // UPDATE.
    case Change::backfill:
      return {"UPDATE", "SELECT"};
    case Change::trigger:
      return {"TRIGGER"};
    // Replacing an existing view with CREATE OR REPLACE needs DROP as well as CREATE VIEW.
    case Change::view:
      return {"CREATE VIEW", "DROP", "SELECT"};
  }
  return {};
}

// Whether a change alters an existing telephony table (a copying ALTER TABLE).
bool altersTable(Change change) {
  // These are the four changes that share the ALTER case in rightsOf(); a new kind of ALTER
  // belongs in both places.
  return change == Change::column || change == Change::index || change == Change::engine ||
         change == Change::collation;
}

}  // namespace

// A query without rows gives an empty vector, not an error, so callers check for emptiness before
// they index into the result. A cell that cannot be read fails the whole call and drops the rows
// read so far.
Result<Rows> readRows(db::Connection& db, std::string_view sql,
                      const std::vector<std::string>& values) {
  auto rows = db.query(sql, values);
  if (!rows) return rows.error();
  Rows all;
  while (rows->next()) {
    std::vector<std::optional<std::string>> row;
    for (std::size_t column = 0; column < rows->columnCount(); ++column) {
      auto cell = rows->cell(column);
      if (!cell) return cell.error();
      row.push_back(std::move(cell).value());
    }
    all.push_back(std::move(row));
  }
  // next() returns false at the end and also on a failure. Without this check, a result cut off
  // halfway would pass for a complete one.
  if (Status ok = rows->err(); !ok) return ok.error();
  return all;
}

std::uint64_t cellNumber(const std::optional<std::string>& cell) {
  std::uint64_t value = 0;
  // from_chars reads the leading digits and leaves value untouched when it fails: "12.5" gives 12,
  // while "-3" and a number beyond 64 bits give 0.
  if (cell) std::from_chars(cell->data(), cell->data() + cell->size(), value);
  return value;
}

Result<ServerSettings> readServerSettings(db::Connection& db) {
  Result<Rows> rows = readRows(
      db, "SELECT VERSION(), @@SESSION.sql_mode, @@log_bin, @@log_bin_trust_function_creators");
  if (!rows) return rows.error();
  // Guards the fixed indexes 0 to 3 used below.
  if (rows->size() != 1 || (*rows)[0].size() != 4) return Error{"the server sent no settings"};
  const auto& row = (*rows)[0];
  return ServerSettings{.version = row[0].value_or(""),
                        .sqlMode = row[1].value_or(""),
                        .logBin = row[2].value_or("0") == "1",
                        .trustFunctionCreators = row[3].value_or("0") == "1"};
}

// The mode needs one word from each pair: "STRICT_TRANS_TABLES,NO_ZERO_IN_DATE" gives true, while
// "NO_ZERO_DATE" alone gives false, since without a strict mode the server only warns.
bool refusesZeroDates(std::string_view sqlMode) {
  const bool strict =
      hasWord(sqlMode, "STRICT_TRANS_TABLES") || hasWord(sqlMode, "STRICT_ALL_TABLES");
  return strict && (hasWord(sqlMode, "NO_ZERO_DATE") || hasWord(sqlMode, "NO_ZERO_IN_DATE"));
}

Result<std::set<std::string>> readRights(db::Connection& db, std::string_view dbname) {
  // CURRENT_USER() is "user@host"; information_schema names it "'user'@'host'".
  constexpr std::string_view kGrantee =
      "CONCAT('''', SUBSTRING_INDEX(CURRENT_USER(), '@', 1), '''@''', "
      "SUBSTRING_INDEX(CURRENT_USER(), '@', -1), '''')";
  // The name is the text and TABLE_SCHEMA the pattern, not the other way round, because a grant on
  // a database may contain wildcards: one on `pbx\_%` covers pbx_1. USER_PRIVILEGES holds the
  // rights on every database.
  const std::string sql =
      "SELECT PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES WHERE GRANTEE = " +
      std::string(kGrantee) +
      " UNION SELECT PRIVILEGE_TYPE FROM information_schema.SCHEMA_PRIVILEGES WHERE GRANTEE = " +
      std::string(kGrantee) + " AND ? LIKE TABLE_SCHEMA";
  Result<Rows> rows = readRows(db, sql, {std::string(dbname)});
  if (!rows) return rows.error();
  std::set<std::string> rights;
  for (const auto& row : *rows) rights.insert(row[0].value_or(""));
  // information_schema lists the account's own privileges only; a role's are
  // in its grants, which the account may read for the roles it has.
  Result<Rows> roles = readRows(db, "SELECT ROLE_NAME FROM information_schema.ENABLED_ROLES");
  // 1109, unknown table: a server without roles (MySQL before 8.0).
  if (!roles && roles.error().code == 1109) return rights;
  if (!roles) return roles.error();
  for (const auto& role : *roles) {
    // ENABLED_ROLES can hold a NULL name, which stands for no role; there is nothing to ask grants
    // for.
    if (!role[0]) continue;
    Result<Rows> grants = readRows(db, "SHOW GRANTS FOR " + quoteIdentifier(*role[0]));
    if (!grants) return grants.error();
    // A role may have several grant lines. Each is filtered by dbname on its own, and merge keeps
    // one copy of a right that came from more than one source.
    for (const auto& grant : *grants) rights.merge(grantedRights(grant[0].value_or(""), dbname));
  }
  return rights;
}

namespace {

// Whether `text` matches `pattern` as LIKE matches: % any run, _ any one
// character, a backslash makes the next character plain.
bool likeMatches(std::string_view pattern, std::string_view text) {
  // Works from the front of both strings by recursion. For `pbx\_%` and "pbx_1", three letters
  // match, the escaped underscore matches itself and % takes the "1"; `pbx\_2` fails on the last
  // character. An exhausted pattern matches only exhausted text.
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '%') {
    // The bound includes text.size(), so % can take nothing or everything that is left.
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (likeMatches(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  // A lone backslash at the end of the pattern has nothing to escape and is compared as a plain
  // character below.
  if (pattern[0] == '\\' && pattern.size() > 1) {
    return pattern[1] == text[0] && likeMatches(pattern.substr(2), text.substr(1));
  }
  if (pattern[0] != '_' && pattern[0] != text[0]) return false;
  return likeMatches(pattern.substr(1), text.substr(1));
}

// The privileges that ALL PRIVILEGES stands for on a database, and on every
// database besides them.
constexpr std::string_view kDatabaseRights[] = {
    "SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "REFERENCES", "INDEX", "ALTER",
    "CREATE TEMPORARY TABLES", "LOCK TABLES", "EXECUTE", "CREATE VIEW", "SHOW VIEW",
    "CREATE ROUTINE", "ALTER ROUTINE", "EVENT", "TRIGGER", "DELETE HISTORY"};
constexpr std::string_view kServerRights[] = {
    "RELOAD", "SHUTDOWN", "PROCESS", "FILE", "SHOW DATABASES", "SUPER", "REPLICATION SLAVE",
    "BINLOG MONITOR", "CREATE USER", "CREATE TABLESPACE", "BINLOG ADMIN", "BINLOG REPLAY",
    "CONNECTION ADMIN", "READ_ONLY ADMIN", "REPLICATION MASTER ADMIN", "REPLICATION SLAVE ADMIN",
    "SET USER", "FEDERATED ADMIN", "SLAVE MONITOR"};

}  // namespace

// Cuts the line at " ON " and " TO ". In "GRANT SELECT, ALTER ON `pbx`.* TO `role`" these start at
// 19 and 30, so the object is the 7 characters from 23 and the privilege list the 13 characters
// from 6. Anything after " TO ", such as WITH GRANT OPTION, is not looked at.
std::set<std::string> grantedRights(std::string_view grantLine, std::string_view dbname) {
  std::set<std::string> rights;
  if (!grantLine.starts_with("GRANT ")) return rights;
  const std::size_t on = grantLine.find(" ON ");
  const std::size_t to = grantLine.find(" TO ", on == std::string_view::npos ? 0 : on);
  if (on == std::string_view::npos || to == std::string_view::npos) return rights;  // a role
  const std::string_view object = grantLine.substr(on + 4, to - on - 4);
  bool everyDatabase = object == "*.*";
  if (!everyDatabase) {
    // `name`.*, the name's backquotes doubled inside it.
    if (!object.starts_with('`') || !object.ends_with("`.*")) return rights;
    std::string name;
    // The last three characters are the closing "`.*", so the loop stops before them. A doubled
    // backquote is copied once and its twin skipped: `a``b`.* gives a`b.
    for (std::size_t at = 1; at + 3 < object.size(); ++at) {
      name += object[at];
      if (object[at] == '`') ++at;
    }
    // The name in a grant is a pattern, as in the LIKE of readRights(), so plain equality would
    // miss grants with wildcards.
    if (!likeMatches(name, dbname)) return rights;
  }
  // The privileges, each perhaps with a column list in parentheses.
  std::string_view list = grantLine.substr(6, on - 6);
  // Counts open parentheses, since only a comma outside them ends a privilege. "SELECT (`src`,
  // `dst`), UPDATE" splits into two entries, not three.
  int depth = 0;
  std::string current;
  // Files the privilege gathered so far and empties the buffer for the next one. An entry with a
  // column list is dropped: in the example above only UPDATE remains.
  auto finish = [&] {
    std::string right = current.substr(0, current.find(" ("));
    if (right == "ALL PRIVILEGES" || right == "ALL") {
      for (std::string_view each : kDatabaseRights) rights.emplace(each);
      // SUPER and the other server-wide rights come only with a grant on *.*; ALL PRIVILEGES on
      // one database does not include them.
      if (everyDatabase) {
        for (std::string_view each : kServerRights) rights.emplace(each);
      }
    } else if (!right.empty() && current.find(" (") == std::string::npos) {
      rights.insert(right);  // a right on some columns is not one on the database
    }
    current.clear();
  };
  for (char c : list) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      finish();
      continue;
    }
    // Drops the blank after a comma but keeps those inside a name such as CREATE VIEW.
    if (c == ' ' && current.empty()) continue;
    current += c;
  }
  // No comma follows the last privilege, so without this call it would be lost.
  finish();
  return rights;
}

std::map<std::string, std::string> rightsNeeded(const Plan& plan) {
  std::map<std::string, std::string> needed;
  for (const PlannedStatement& each : plan.statements) {
    for (std::string_view right : rightsOf(each.change)) {
      // emplace leaves an existing entry alone, which keeps the first statement's lines. If a plan
      // creates a table and then adds a column, CREATE stays with the table, and ALTER and INSERT
      // go to the column.
      needed.emplace(std::string(right), each.line);
    }
  }
  return needed;
}

Result<bool> seedRowsPresent(db::Connection& db, std::string_view dbname,
                             std::string_view companyId, std::string_view companyDid) {
  // Asks first which of the two tables exist, because counting rows in a missing one would be an
  // error rather than zero.
  Result<Rows> tables = readRows(db,
                                 "SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                 "TABLE_SCHEMA = ? AND TABLE_NAME IN ('a_company', 'a_user')",
                                 {std::string(dbname)});
  if (!tables) return tables.error();
  for (const auto& row : *tables) {
    const std::string table = row[0].value_or("");
    Result<Rows> found =
        table == "a_company"
            ? readRows(db, "SELECT COUNT(*) FROM `a_company` WHERE id = ? OR d_id = ?",
                       {std::string(companyId), std::string(companyDid)})
            : readRows(db, "SELECT COUNT(*) FROM `a_user` WHERE id = 1");
    if (!found) return found.error();
    // One match is enough, so a database left with the company but no administrator also counts as
    // seeded.
    if (!found->empty() && cellNumber((*found)[0][0]) > 0) return true;
  }
  return false;
}

Result<std::vector<FourByteColumn>> fourByteText(db::Connection& db, std::string_view dbname,
                                                 std::string_view table) {
  Result<Rows> columns = readRows(db,
                                  "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE "
                                  "TABLE_SCHEMA = ? AND TABLE_NAME = ? AND "
                                  "CHARACTER_SET_NAME = 'utf8mb4' ORDER BY ORDINAL_POSITION",
                                  {std::string(dbname), std::string(table)});
  if (!columns) return columns.error();
  // Without this return the statement below would have an empty select list, which the server
  // rejects.
  if (columns->empty()) return std::vector<FourByteColumn>();
  // One pass over the table for all its columns: a call-record table can hold
  // millions of rows, and each pass reads every one of them. A four-byte UTF-8
  // sequence starts with a byte from F0 to F4, on a byte boundary; SUM counts
  // the rows where the test holds (NULL cells and an empty table count none).
  std::string sql = "SELECT ";
  for (const auto& row : *columns) {
    if (&row != &columns->front()) sql.append(", ");
    // HEX writes two digits per byte and (..)* skips whole bytes. The text "_A" is 5F41, where
    // "F4" straddles two bytes and must not match; an emoji such as F09F9880 matches at its first
    // byte.
    sql.append("SUM(HEX(" + quoteIdentifier(row[0].value_or("")) + ") REGEXP '^(..)*F[0-4]')");
  }
  sql.append(" FROM " + quoteIdentifier(table));
  Result<Rows> counts = readRows(db, sql);
  if (!counts) return counts.error();
  std::vector<FourByteColumn> found;
  // The counts stand in the order in which the loop above wrote the columns, so index i means the
  // same column in both results.
  for (std::size_t i = 0; i < columns->size(); ++i) {
    const std::uint64_t rows = counts->empty() ? 0 : cellNumber((*counts)[0][i]);
    if (rows > 0) found.push_back({(*columns)[i][0].value_or(""), rows});
  }
  return found;
}

// STATISTICS has one row for each column of an index; DISTINCT makes an index over several columns
// appear once.
Result<std::vector<std::string>> specialIndexes(db::Connection& db, std::string_view dbname,
                                                std::string_view table) {
  Result<Rows> rows = readRows(db,
                               "SELECT DISTINCT INDEX_NAME, INDEX_TYPE FROM "
                               "information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND "
                               "TABLE_NAME = ? AND INDEX_TYPE IN ('FULLTEXT', 'SPATIAL')",
                               {std::string(dbname), std::string(table)});
  if (!rows) return rows.error();
  std::vector<std::string> indexes;
  for (const auto& row : *rows) {
    indexes.push_back(row[0].value_or("") + " (" + row[1].value_or("") + ")");
  }
  return indexes;
}

// A name that does not exist is simply absent from the map. The keys are the names as the caller
// spelled them.
Result<std::map<std::string, std::string>> existingObjects(db::Connection& db,
                                                           std::string_view dbname,
                                                           const std::vector<std::string>& names) {
  std::map<std::string, std::string> found;
  for (const std::string& name : names) {
    Result<Rows> rows = readRows(db,
                                 "SELECT TABLE_TYPE FROM information_schema.TABLES WHERE "
                                 "TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                                 {std::string(dbname), name});
    if (!rows) return rows.error();
    if (!rows->empty()) found[name] = (*rows)[0][0].value_or("");
  }
  return found;
}

// Keeps three outcomes apart: an error, an empty optional for a table that does not exist, and a
// size. A view has NULL in these columns, which cellNumber() turns into 0.
Result<std::optional<TableSize>> tableSize(db::Connection& db, std::string_view dbname,
                                           std::string_view table) {
  Result<Rows> rows = readRows(db,
                               "SELECT TABLE_ROWS, DATA_LENGTH + INDEX_LENGTH FROM "
                               "information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
                               "TABLE_NAME = ?",
                               {std::string(dbname), std::string(table)});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<TableSize>();
  return std::optional<TableSize>(
      TableSize{.rows = cellNumber((*rows)[0][0]), .bytes = cellNumber((*rows)[0][1])});
}

Result<std::optional<std::string>> localDataDirectory(db::Connection& db) {
  Result<Rows> rows = readRows(db, "SELECT @@hostname, @@datadir", {});
  if (!rows) return rows.error();
  if (rows->empty() || !(*rows)[0][0] || !(*rows)[0][1]) return std::optional<std::string>();
  char host[256] = {};
  // The buffer is zeroed and its last byte withheld from gethostname, so host stays terminated
  // even if the name is cut. The names must be equal to the letter: a short name on one side and a
  // full one on the other gives none.
  if (gethostname(host, sizeof host - 1) != 0 || *(*rows)[0][0] != host) {
    return std::optional<std::string>();
  }
  const std::string directory = *(*rows)[0][1];
  struct stat info {};
  // A path that is missing, is not a directory or cannot be reached by this process gives none,
  // not an error.
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(directory);
}

std::map<std::string, int> alteredTables(const Plan& plan) {
  std::map<std::string, int> altered;
  for (const PlannedStatement& each : plan.statements) {
    // A new entry starts at 0, so two added columns and a collation change on one table give 3.
    // Tables that are only created do not appear.
    if (altersTable(each.change)) ++altered[each.table];
  }
  return altered;
}

std::vector<std::string> convertedTables(const Plan& plan) {
  std::vector<std::string> converted;
  for (const PlannedStatement& each : plan.statements) {
    // Keeps the plan's order and adds one entry per statement, without removing duplicates.
    if (each.change == Change::collation) converted.push_back(each.table);
  }
  return converted;
}

std::vector<std::string> zeroDateStatements(const Plan& plan) {
  std::vector<std::string> lines;
  for (const PlannedStatement& each : plan.statements) {
    // Only the fixed statements that create a telephony table or add one of its
    // columns declare column defaults; some of those are zero dates.
    const bool declaresDefaults =
        each.change == Change::telephonyTable || each.change == Change::column;
    // The pattern has an opening quote but no closing one, so it finds both '0000-00-00' and
    // '0000-00-00 00:00:00'.
    if (declaresDefaults && each.statement.sql.find("'0000-00-00") != std::string::npos) {
      lines.push_back(each.line);
    }
  }
  return lines;
}

// Matters together with ServerSettings: with the binary log on and log_bin_trust_function_creators
// off, the server asks for SUPER to create a trigger, beyond the TRIGGER right that rightsOf()
// lists.
bool createsTrigger(const Plan& plan) {
  for (const PlannedStatement& each : plan.statements) {
    if (each.change == Change::trigger) return true;
  }
  return false;
}

}  // namespace database
