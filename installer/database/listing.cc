/*
 * Reads column names out of the server's answers and works out which value a required column gets.
 * One path checks that a listing row is whole before handing out its name; the other asks
 * information_schema for a table's columns that are NOT NULL and have no default, and passes each
 * type through a fixed table of zeros. Nothing is kept between calls, and a failed read is
 * returned as an error instead of a shorter list.
 */
#include "database/listing.h"

#include <cctype>
#include <utility>

#include "database/identifier.h"
#include "database/readiness.h"

namespace database {

Result<std::string> readName(const db::RowSet& rows, const RowLayout& layout) {
  // The exact count is waived only for a row with more columns than the layout and a layout that
  // allows it; a shorter row still goes to the count check and fails.
  if (!(layout.laterColumnsUnread && rows.columnCount() > layout.columns)) {
    if (Status ok = rows.requireColumnCount(layout.columns); !ok) return ok.error();
  }
  for (std::size_t column = 0; column < layout.columns; ++column) {
    // With nullableColumns({2}) the mask is 4, so columns 0 and 1 must be text and column 2 is
    // skipped.
    if (layout.nullable & (std::uint32_t{1} << column)) continue;
    if (auto value = rows.text(column); !value) return value.error();
  }
  return rows.text(layout.name);
}

Result<std::vector<std::string>> columnsOf(db::Connection& db, std::string_view table) {
  Result<db::RowSet> rows = db.query("SHOW COLUMNS FROM " + quoteIdentifier(table));
  if (!rows) return rows.error();
  std::vector<std::string> columns;
  while (rows->next()) {
    Result<std::string> name = rows->text(0);
    if (!name) return name.error();
    columns.push_back(*name);
  }
  // next() also ends the loop on a read error, so without this check a broken listing would pass
  // for a table with fewer columns.
  if (Status failed = rows->err(); !failed) return failed.error();
  return columns;
}

std::optional<std::string> zeroOfType(std::string_view dataType) {
  std::string type;
  // The table below holds lower-case names and is compared exactly, so "INT" becomes "int" and
  // gives "0".
  for (char c : dataType) type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kZeros = {
      {{"char", "varchar", "tinytext", "text", "mediumtext", "longtext", "binary", "varbinary",
        "tinyblob", "blob", "mediumblob", "longblob", "set", "json"},
       "''"},
      {{"tinyint", "smallint", "mediumint", "int", "integer", "bigint", "decimal", "float", "double",
        "bit", "year"},
       "0"},
      {{"date"}, "'0000-00-00'"},
      {{"datetime", "timestamp"}, "'0000-00-00 00:00:00'"},
      {{"time"}, "'00:00:00'"},
      {{"enum"}, "1"},
  };
  for (const auto& [types, zero] : kZeros) {
    for (std::string_view each : types) {
      if (each == type) return std::string(zero);
    }
  }
  return std::nullopt;
}

Result<std::vector<RequiredColumn>> requiredColumnsOf(db::Connection& db, std::string_view table) {
  Result<Rows> rows = readRows(
      db,
      "SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
      "DATABASE() AND TABLE_NAME = ? AND IS_NULLABLE = 'NO' AND COLUMN_DEFAULT IS NULL AND EXTRA "
      "NOT LIKE '%auto_increment%' AND EXTRA NOT LIKE '%GENERATED%' ORDER BY ORDINAL_POSITION",
      {std::string(table)});
  if (!rows) return rows.error();
  std::vector<RequiredColumn> required;
  for (const auto& row : *rows) {
    if (row.size() != 2 || !row[0] || !row[1]) return Error{"a column of " + std::string(table) + " without its name or type"};
    std::optional<std::string> zero = zeroOfType(*row[1]);
    if (!zero) {
      return Error{"the column " + *row[0] + " of " + std::string(table) + " (" + *row[1] +
                   ") has no default and no zero that its rows could be given"};
    }
    required.push_back(RequiredColumn{.name = *row[0], .zero = *zero});
  }
  return required;
}

}  // namespace database
