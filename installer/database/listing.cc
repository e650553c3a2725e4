/*
 * Checks the whole current row against its layout before giving out the name, so an unexpected
 * listing format fails early.
 */
#include "database/listing.h"

namespace database {

Result<std::string> readName(const db::RowSet& rows, const RowLayout& layout) {
  // With three columns in the layout, a row of four passes only when laterColumnsUnread is set; a
  // row of two fails either way.
  if (!(layout.laterColumnsUnread && rows.columnCount() > layout.columns)) {
    if (Status ok = rows.requireColumnCount(layout.columns); !ok) return ok.error();
  }
  for (std::size_t column = 0; column < layout.columns; ++column) {
    // The mask has 32 bits, so column numbers must stay below 32.
    if (layout.nullable & (std::uint32_t{1} << column)) continue;
    if (auto value = rows.text(column); !value) return value.error();
  }
  return rows.text(layout.name);
}

}  // namespace database
