/*
 * Builds the two INSERT statements for the first company and its administrator, and works out
 * which of them a database still needs. For that, each INSERT is turned into a counting SELECT
 * over the same columns and values, so the column names are written once. seedRowsNotStored sends
 * that SELECT after checking that the table exists, while seedRowsNotStoredReads only lists the
 * texts. Both get the SELECT from equalRowsCount, which keeps the list in step with what is sent.
 */
#include "database/seed_rows.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "database/identifier.h"

#include "statistics_system.h"

namespace database {

// In the a_user row, secretValue counts from zero: 1, name, two empty texts and the email take
// places 0 to 4, so the password is 5. A value added or moved ahead of the password has to move
// this number too, or statementText would hide the wrong one.
StatementBatch seedRows(const A_company& company, const A_user& user) {
  const A_company_data& c = company.Data;
  const A_user_data& u = user.Data;
  StatementBatch batch;
  batch["a_company"] = Statement{
      "INSERT INTO `a_company` (`id`, `title`, `description`, `logo`, `folder`, `data_reg`, "
      "`d_hash`, `d_id`, `audioTarget`, `queueExists`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {c.ID, c.Title, c.Description, db::Null{}, c.Folder, c.DataReg, c.DHash, c.DID,
       std::string(statistics_system::kRecordingsInCustomerDirectory), std::int64_t{1}}};
  // The administrator always gets the identifier 1, and isAdmin 0.
  batch["a_user"] = Statement{
      .sql =
          "INSERT INTO `a_user` (`id`, `name`, `surname`, `middle_name`, `email`, `password`, "
          "`company_id`, `data_reg`, `isAdmin`, `isActive`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      .values = {std::int64_t{1}, u.Name, std::string(), std::string(), u.Email, u.Password,
                 u.CompanyID, u.DataReg, std::int64_t{0}, std::int64_t{1}},
      .secretValue = 5};
  return batch;
}

namespace {

// DATABASE() keeps the count to the connection's current database, so a table of the same name
// elsewhere on the server does not count.
constexpr const char* kProductTableCount =
    "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_NAME = ?";

// The count of the rows of `table` equal to `insert` in every column that it
// sets: each text bound to a ? (in `values`), numbers and NULL written in.
Result<std::string> equalRowsCount(const std::string& table, const Statement& insert,
                                   std::vector<std::string>& values) {
  // The columns, as the INSERT names them: "INSERT INTO `t` (`a`, `b`) VALUES (?, ?)".
  const size_t open = insert.sql.find('(');
  const size_t close = insert.sql.find(')', open);
  std::vector<std::string> columns;
  for (size_t at = open + 1; at < close;) {
    // After the last column the search for a comma finds one in the VALUES list or none; the cap
    // at `close` ends the name there, and the next `at` ends the loop.
    const size_t end = std::min(insert.sql.find(',', at), close);
    std::string column = insert.sql.substr(at, end - at);
    // Drops the blank after a comma but keeps the backquotes, so the name can go into the SELECT
    // as it stands.
    column.erase(0, column.find_first_not_of(' '));
    columns.push_back(column);
    at = end + 1;
  }
  // The loop below uses one index for both lists, so they must be equally long.
  if (columns.size() != insert.values.size()) {
    return Error{"the seed row of " + table + " names " + std::to_string(columns.size()) +
                 " columns for " + std::to_string(insert.values.size()) + " values"};
  }
  std::string select = "SELECT COUNT(*) FROM " + quoteIdentifier(table) + " WHERE TRUE";
  for (size_t i = 0; i < columns.size(); ++i) {
    // A comparison with = NULL is never true in SQL, so a NULL such as the logo's needs IS NULL
    // for a stored row to be recognised.
    if (std::holds_alternative<db::Null>(insert.values[i])) {
      select += " AND " + columns[i] + " IS NULL";
    } else if (const auto* number = std::get_if<std::int64_t>(&insert.values[i])) {
      select += " AND " + columns[i] + " = " + std::to_string(*number);
    } else {
      // BINARY compares bytes rather than by the column's collation, under which texts differing
      // only in case could pass as equal. The values are collected in the order of their
      // placeholders.
      select += " AND BINARY " + columns[i] + " = ?";
      values.push_back(std::get<std::string>(insert.values[i]));
    }
  }
  return select;
}

}  // namespace

Result<StatementBatch> seedRowsNotStored(db::Connection& db, const StatementBatch& seedRows) {
  StatementBatch missing;
  for (const auto& [table, insert] : seedRows) {
    Result<db::RowSet> exists = db.query(kProductTableCount, {table});
    if (!exists) return exists.error();
    if (!exists->next()) return Error{"no count of the tables named " + table};
    Result<std::string> tables = exists->text(0);
    if (!tables) return tables.error();
    // This has to come before the comparison, which would fail on a table that does not exist.
    if (*tables == "0") {
      missing.emplace(table, insert);
      continue;
    }
    std::vector<std::string> values;
    Result<std::string> select = equalRowsCount(table, insert, values);
    if (!select) return select.error();
    Result<db::RowSet> equal = db.query(*select, values);
    if (!equal) return equal.error();
    if (!equal->next()) return Error{"no count of the rows equal to the seed row of " + table};
    Result<std::string> rows = equal->text(0);
    if (!rows) return rows.error();
    // Only a count of zero makes the row missing; several equal rows count as stored, just as one
    // does.
    if (*rows == "0") missing.emplace(table, insert);
  }
  return missing;
}

std::vector<std::string> seedRowsNotStoredReads(const StatementBatch& seedRows) {
  std::vector<std::string> reads;
  for (const auto& [table, insert] : seedRows) {
    reads.emplace_back(kProductTableCount);
    std::vector<std::string> values;
    // A SELECT that cannot be built is left out of the list; seedRowsNotStored returns the error
    // at the same point, so it never sends one either.
    if (Result<std::string> select = equalRowsCount(table, insert, values)) {
      reads.push_back(std::move(select).value());
    }
  }
  return reads;
}

}  // namespace database
