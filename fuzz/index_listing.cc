// The reading of an index listing of any column count and any NULL cells: a
// row of fewer than 12 columns gives the column-count error; 12 columns are
// read in the old layout, 13 or more in the new one (later columns unread); a
// NULL in a text column of the layout is an error, anything else gives the
// row's fifth column, Column_name.
//
// Input: the column count (first byte, 0 to 19), then cells until the input
// ends: a tag byte, odd for NULL, else a text of tag/2 bytes that follows.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "database/reconcile.h"
#include "db/client.h"

namespace {

bool isColumnCountError(const Error& error) {
  return error.text.find("destination arguments in") != std::string::npos;
}

using Row = std::vector<std::optional<std::string>>;

std::vector<Row> rowsOf(const std::uint8_t* data, std::size_t size, std::size_t columns) {
  std::vector<Row> rows;
  Row row;
  for (std::size_t at = 0; at < size && columns > 0;) {
    const std::uint8_t tag = data[at++];
    if (tag & 1) {
      row.emplace_back(std::nullopt);
    } else {
      const std::size_t length = std::min<std::size_t>(tag / 2, size - at);
      row.emplace_back(std::string(reinterpret_cast<const char*>(data + at), length));
      at += length;
    }
    if (row.size() == columns) {
      rows.push_back(std::move(row));
      row.clear();
    }
  }
  return rows;
}

bool textColumnIsNull(const Row& row) {
  // Cardinality, Sub_part and Packed (7th to 9th) may be NULL; later columns
  // than the layout's are not read.
  const std::size_t layout = row.size() >= 13 ? 13 : 12;
  for (std::size_t i = 0; i < layout; ++i) {
    if (i >= 6 && i <= 8) continue;
    if (!row[i]) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t columns = data[0] % 20;
  const std::vector<Row> expected = rowsOf(data + 1, size - 1, columns);
  db::RowSet rows = db::rowSetInMemory(columns, expected);
  for (const Row& row : expected) {
    FUZZ_CHECK(rows.next());
    Result<std::string> name = database::readIndexColumnName(rows);
    if (columns < 12) {
      FUZZ_CHECK(!name.ok() && isColumnCountError(name.error()));
    } else if (textColumnIsNull(row)) {
      FUZZ_CHECK(!name.ok() && !isColumnCountError(name.error()));
    } else {
      FUZZ_CHECK(name.ok() && name.value() == *row[4]);
    }
  }
  FUZZ_CHECK(!rows.next());
  return 0;
}
