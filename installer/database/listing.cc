#include "database/listing.h"

#include "database/identifier.h"

namespace database {

Result<std::string> readName(const db::RowSet& rows, const RowLayout& layout) {
  if (!(layout.laterColumnsUnread && rows.columnCount() > layout.columns)) {
    if (Status ok = rows.requireColumnCount(layout.columns); !ok) return ok.error();
  }
  for (std::size_t column = 0; column < layout.columns; ++column) {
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
  if (Status failed = rows->err(); !failed) return failed.error();
  return columns;
}

}  // namespace database
