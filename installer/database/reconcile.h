// Columns and indexes of cdr, cel and queue_log that the statistics system reads:
// each table's listing compared with the items required, and the missing added.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "database/plan.h"
#include "database/target.h"
#include "database/telephony_tables.h"
#include "db/client.h"
#include "error.h"

namespace database {

// Table -> item (a column name) -> the statement that adds the column or an index on it.
using Catalogue = std::map<std::string, std::map<std::string, std::string>>;

// One listing of the telephony tables and what the statistics system needs of it.
struct SchemaListing {
  std::string_view query;                                   // followed by the table name
  Result<std::string> (*readName)(const db::RowSet& rows);  // the column that a row names
  const Catalogue& (*required)();                           // every item needed
  std::string_view announcement;  // shown before an item is added: item, then table
  // The names it gives for a table just created by its CREATE statement.
  std::vector<std::string_view> CreatedTable::*created;
  Change change;  // what adding a missing item is
};

// "DESCRIBE <table>": the columns, each added by "ALTER TABLE ... ADD `column` ...".
extern const SchemaListing kColumnListing;
// "SHOW INDEX FROM <table>": every column that an index covers, at any position;
// a missing one gets a single-column index.
extern const SchemaListing kIndexListing;

// The Column_name of the current row of an index listing: 13 columns or more
// are read in the layout with Index_comment (later columns unread), 12 in the
// older one without it; fewer give the column-count error.
Result<std::string> readIndexColumnName(const db::RowSet& rows);

// What a scan of the telephony tables found.
struct SchemaScan {
  Catalogue missing;  // the required items not found; tables with none left out
  std::map<std::string, std::vector<std::string>> present;  // table -> names, as listed

  // Whether any of the tables listed `name`, byte for byte.
  bool found(std::string_view name) const;
};

// Lists each table of the catalogue and compares the names with its items.
// Reads only; fails on a failed listing or an unreadable row. A table that the
// plan creates is not listed: it has the names of its CREATE statement.
Result<SchemaScan> scanSchema(const Target& target, const SchemaListing& listing);

// Adds every missing item, announcing each; stops at the first failure. An
// empty line follows the last item.
Status addMissing(Target& target, const SchemaListing& listing, const Catalogue& missing);

}  // namespace database
