// The rows of the server's listings ("SHOW TRIGGERS", "DESCRIBE", "SHOW INDEX
// FROM"): each step needs one name from a row, and the row must still be whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

}  // namespace database
