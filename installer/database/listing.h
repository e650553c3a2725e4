// The rows of the server's listings ("SHOW TRIGGERS", "DESCRIBE", "SHOW INDEX
// FROM"): each step needs one name from a row, and the row must still be whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/client.h"

namespace database {

// The columns of a listing's rows and the one the step reads.
struct RowLayout {
  std::size_t columns;      // a row has exactly these, or at least these when
  bool laterColumnsUnread;  // a newer server may add columns after them
  std::size_t name;         // the column that holds the name
  std::uint32_t nullable;   // bit i set: column i may be NULL; any other is text
};

constexpr std::uint32_t nullableColumns(std::initializer_list<std::size_t> columns) {
  std::uint32_t mask = 0;
  for (std::size_t column : columns) mask |= std::uint32_t{1} << column;
  return mask;
}

// The name in the current row. A row of another column count gives the
// column-count error, a NULL in a text column of the layout the NULL error.
Result<std::string> readName(const db::RowSet& rows, const RowLayout& layout);

// The names of a table's columns in the table's own order (SHOW COLUMNS).
Result<std::vector<std::string>> columnsOf(db::Connection& db, std::string_view table);

// A column that every row must be given a value for (NOT NULL, no default,
// neither counted nor computed by the server), and the value that ALTER TABLE
// gives the rows already there when it adds the column: the zero of its type.
struct RequiredColumn {
  std::string name;
  std::string zero;  // an SQL literal
};

// The zero of a column type (information_schema's DATA_TYPE): '' for text and
// binary strings, 0 for numbers, the zero date or time, 1 for an ENUM (its
// first member); none for a type without one.
std::optional<std::string> zeroOfType(std::string_view dataType);

// The columns of `table` (in the current database) that every row must be
// given a value for, in the table's order. A type without a zero is an error
// that names the column.
Result<std::vector<RequiredColumn>> requiredColumnsOf(db::Connection& db, std::string_view table);

}  // namespace database
