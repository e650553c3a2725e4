/*
 * Finds which required columns and indexes the telephony tables lack and adds them one statement
 * at a time. The two constant lists are turned into catalogues of ready ALTER TABLE statements,
 * and a SchemaListing ties such a catalogue to the query and row reader that tell what a table
 * has. scanSchema strikes the names found off a copy of the catalogue, and addMissing runs the
 * statements that remain. Columns should be scanned and added before indexes, because an index can
 * be added only on a column that exists.
 */
#include "database/reconcile.h"

#include <utility>
#include <vector>

#include "console/console.h"
#include "database/batch.h"
#include "database/listing.h"

namespace database {

namespace {

// A table's items as pure pattern: a column with its definition, or an indexed column.
struct ColumnDefinition {
  // Both views point into string literals, which live as long as the program.
  std::string_view column;
  std::string_view definition;
};
struct TableColumns {
  std::string_view table;
  std::vector<ColumnDefinition> columns;
};
struct TableIndexes {
  std::string_view table;
  // Each name stands for an index of its own; the list does not describe one index over several
  // columns.
  std::vector<std::string_view> columns;
};

// Every column that the statistics system reads, with the definition it is added with.
const std::vector<TableColumns> kRequiredColumns = {
    {"cdr",
     {
         {"id", "INT(11) UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY"},
         {"calldate", "datetime NOT NULL DEFAULT '0000-00-00 00:00:00'"},
         {"clid", "VARCHAR(80) NOT NULL DEFAULT ''"},
         {"src", "VARCHAR(80) NOT NULL DEFAULT ''"},
         {"dst", "VARCHAR(80) NOT NULL DEFAULT ''"},
         {"realsrc", "VARCHAR(80) NOT NULL DEFAULT ''"},
         {"realdst", "VARCHAR(80) NOT NULL DEFAULT ''"},
         {"dcontext", "VARCHAR(80) NOT NULL DEFAULT ''"},
         {"channel", "VARCHAR(80) NOT NULL DEFAULT ''"},
         {"dstchannel", "VARCHAR(80) NOT NULL DEFAULT ''"},
         {"lastapp", "VARCHAR(80) NOT NULL DEFAULT ''"},
         {"lastdata", "VARCHAR(80) NOT NULL DEFAULT ''"},
         {"duration", "INT(11) NOT NULL DEFAULT '0'"},
         {"billsec", "INT(11) NOT NULL DEFAULT '0'"},
         {"disposition", "VARCHAR(45) NOT NULL DEFAULT ''"},
         {"amaflags", "INT(11) NOT NULL DEFAULT '0'"},
         {"accountcode", "VARCHAR(20) NOT NULL DEFAULT ''"},
         {"uniqueid", "VARCHAR(32) NOT NULL DEFAULT ''"},
         {"userfield", "VARCHAR(255) NOT NULL DEFAULT ''"},
         {"filename", "VARCHAR(255) DEFAULT 'none'"},
         {"comment_id", "INT NOT NULL DEFAULT '0'"},
         {"recordingfile", "VARCHAR(120) DEFAULT 'none'"},
     }},
    {"cel",
     {
         {"id", "INT(20) NOT NULL AUTO_INCREMENT PRIMARY KEY"},
         {"eventtype", "VARCHAR(30) NOT NULL"},
         {"eventtime", "datetime NOT NULL"},
         {"cid_name", "VARCHAR(80) NOT NULL"},
         {"cid_num", "VARCHAR(80) NOT NULL"},
         {"cid_ani", "VARCHAR(80) NOT NULL"},
         {"cid_rdnis", "VARCHAR(80) NOT NULL"},
         {"cid_dnid", "VARCHAR(80) NOT NULL"},
         {"exten", "VARCHAR(80) NOT NULL"},
         {"context", "VARCHAR(80) NOT NULL"},
         {"channame", "VARCHAR(80) NOT NULL"},
         {"src", "VARCHAR(80) DEFAULT NULL"},
         {"dst", "VARCHAR(80) DEFAULT NULL"},
         {"channel", "VARCHAR(80) DEFAULT NULL"},
         {"dstchannel", "VARCHAR(80) DEFAULT NULL"},
         {"appname", "VARCHAR(80) NOT NULL"},
         {"appdata", "VARCHAR(80) NOT NULL"},
         {"amaflags", "INT(11) NOT NULL"},
         {"accountcode", "VARCHAR(20) NOT NULL"},
         {"uniqueid", "VARCHAR(32) NOT NULL"},
         {"linkedid", "VARCHAR(32) NOT NULL"},
         {"peer", "VARCHAR(80) NOT NULL"},
         {"userdeftype", "VARCHAR(255) NOT NULL"},
         {"eventextra", "VARCHAR(255) DEFAULT NULL"},
         {"userfield", "VARCHAR(255) DEFAULT NULL"},
     }},
    {"queue_log",
     {
         {"id", "INT(10) UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY"},
         {"time", "TIMESTAMP NULL DEFAULT '0000-00-00 00:00:00'"},
         {"callid", "VARCHAR(32) NOT NULL DEFAULT ''"},
         {"queuename", "VARCHAR(32) NOT NULL DEFAULT ''"},
         {"agent", "VARCHAR(32) NOT NULL DEFAULT ''"},
         {"event", "VARCHAR(32) NOT NULL DEFAULT ''"},
         {"data1", "VARCHAR(100) NOT NULL DEFAULT ''"},
         {"data2", "VARCHAR(100) NOT NULL DEFAULT ''"},
         {"data3", "VARCHAR(100) NOT NULL DEFAULT ''"},
         {"data4", "VARCHAR(100) NOT NULL DEFAULT ''"},
         {"data5", "VARCHAR(100) NOT NULL DEFAULT ''"},
     }},
};

// Every column that the statistics system needs a single-column index on.
const std::vector<TableIndexes> kRequiredIndexes = {
    {"cdr", {"calldate", "clid", "src", "dst", "dstchannel", "uniqueid", "accountcode"}},
    {"cel", {"eventtime", "exten", "eventtype", "linkedid", "uniqueid"}},
    {"queue_log", {"time", "callid", "queuename"}},
};

// Built on the first call from kRequiredColumns, so it must not be called while static objects are
// still being initialised. The maps sort by name: statements run in alphabetical order of table
// and column, not in the order of the list above.
const Catalogue& columnCatalogue() {
  static const Catalogue catalogue = [] {
    Catalogue built;
    for (const auto& [table, columns] : kRequiredColumns) {
      for (const auto& [column, definition] : columns) {
        // For cdr and realsrc this gives "ALTER TABLE `cdr` ADD `realsrc` VARCHAR(80) NOT NULL
        // DEFAULT '';". The new column goes to the end of the table, as no position is given.
        built[std::string(table)][std::string(column)] = "ALTER TABLE `" + std::string(table) +
                                                         "` ADD `" + std::string(column) + "` " +
                                                         std::string(definition) + ";";
      }
    }
    return built;
  }();
  return catalogue;
}

// The index takes the name that the server gives it.
const Catalogue& indexCatalogue() {
  // Keyed by column, so naming a column twice for a table would still yield one index. The rule on
  // static initialisation holds here as well.
  static const Catalogue catalogue = [] {
    Catalogue built;
    for (const auto& [table, columns] : kRequiredIndexes) {
      for (std::string_view column : columns) {
        // The column name stands without backticks, so a name added to kRequiredIndexes must be
        // valid unquoted, as `time` is.
        built[std::string(table)][std::string(column)] =
            "ALTER TABLE `" + std::string(table) + "` ADD INDEX(" + std::string(column) + ");";
      }
    }
    return built;
  }();
  return catalogue;
}

// "DESCRIBE": Field, Type, Null, Key, Default (may be NULL), Extra.
constexpr RowLayout kColumnRow = {
    .columns = 6, .laterColumnsUnread = false, .name = 0, .nullable = nullableColumns({4})};

// "SHOW INDEX FROM": Table, Non_unique, Key_name, Seq_in_index, Column_name,
// Collation, Cardinality, Sub_part, Packed (these three may be NULL), Null,
// Index_type, Comment, then Index_comment on all but older servers; newer ones
// add more after it (MariaDB: Ignored; MySQL: Visible, Expression). Collation
// is read as text: a NULL there (a FULLTEXT, SPATIAL or HASH index) ends the
// run at the index listing, before any index is added.
constexpr std::uint32_t kIndexNullable = nullableColumns({6, 7, 8});
// Positions count from 0, so 4 is Column_name, the fifth column. Leaving later columns unread lets
// rows of 14 or 15 columns from newer servers pass.
constexpr RowLayout kIndexRowWithComment = {
    .columns = 13, .laterColumnsUnread = true, .name = 4, .nullable = kIndexNullable};
constexpr RowLayout kIndexRowWithoutComment = {
    .columns = 12, .laterColumnsUnread = false, .name = 4, .nullable = kIndexNullable};

// Binds the DESCRIBE layout, so that the function fits the readName pointer of SchemaListing,
// which takes a row alone.
Result<std::string> readColumnName(const db::RowSet& rows) { return readName(rows, kColumnRow); }

}  // namespace

// The query ends in a space because the table name is appended directly. `required` is a function,
// not a catalogue, so nothing is built until a scan asks for it.
const SchemaListing kColumnListing = {
    .query = "DESCRIBE ",
    .readName = readColumnName,
    .required = columnCatalogue,
    .announcement = "Создаю поле %s в таблице %s",
    .created = &CreatedTable::columns,
    .change = Change::column,
};

// Differs from the column listing in its data alone; scanSchema and addMissing run the same code
// for both.
const SchemaListing kIndexListing = {
    .query = "SHOW INDEX FROM ",
    .readName = readIndexColumnName,
    .required = indexCatalogue,
    .announcement = "Создаю индекс %s в таблице %s",
    .created = &CreatedTable::indexedColumns,
    .change = Change::index,
};

// A row of 14 columns takes the longer layout and one of 12 the shorter. A row of 11 also goes to
// the shorter layout, where readName rejects it.
Result<std::string> readIndexColumnName(const db::RowSet& rows) {
  return readName(rows, rows.columnCount() >= kIndexRowWithComment.columns
                            ? kIndexRowWithComment
                            : kIndexRowWithoutComment);
}

// Searches what was listed, not what is required, so it also finds a name in a table whose
// catalogue lacks it, such as recordingfile in queue_log.
bool SchemaScan::found(std::string_view name) const {
  for (const auto& [table, names] : present) {
    for (const auto& each : names) {
      if (each == name) return true;
    }
  }
  return false;
}

Result<SchemaScan> scanSchema(const Target& target, const SchemaListing& listing) {
  // Starts from a copy of the whole catalogue as missing; names found are then erased from it, and
  // the shared catalogue stays untouched.
  SchemaScan scan{.missing = listing.required(), .present = {}};
  for (auto& [table, items] : scan.missing) {
    // Makes the entry even when the table turns out to list nothing, so `present` holds a key for
    // each table scanned.
    auto& names = scan.present[table];
    if (target.creates(table)) {
      // `created` selects the list, columns or indexed columns, that matches this listing. The
      // table itself may not exist yet, so a query could fail here.
      for (std::string_view name : createdTelephonyTables().at(table).*listing.created) {
        items.erase(std::string(name));
        names.emplace_back(name);
      }
      continue;
    }
    auto rows = target.db().query(std::string(listing.query) + table);
    if (!rows) return stepFailed(rows.error());
    while (rows->next()) {
      auto name = listing.readName(*rows);
      if (!name) return stepFailed(name.error());
      // Erasing must come before the move in the next line, which empties the name. Keys compare
      // byte for byte, so RealSrc does not strike off realsrc. A name that is not required, or
      // that a second index repeats, erases nothing.
      items.erase(name.value());
      names.push_back(std::move(name).value());
    }
    // An error that ended the rows early is not reported: the names read count.
  }
  // Dropping the emptied tables makes missing.empty() mean that nothing is to be added. It waits
  // until after the loop, because erasing an entry there would invalidate the iteration.
  std::erase_if(scan.missing, [](const auto& entry) { return entry.second.empty(); });
  return scan;
}

// Takes the catalogue of a scan made beforehand and does not look again. Items added before a
// failure stay in the table, and a new scan no longer counts them as missing.
Status addMissing(Target& target, const SchemaListing& listing, const Catalogue& missing) {
  for (const auto& [table, items] : missing) {
    for (const auto& [item, statement] : items) {
      Status added = runAnnounced(target, listing.change, table,
                                  console::format(listing.announcement, {item, table}), {statement},
                                  Announce::schemaChange);
      if (!added) return added;
    }
  }
  // Written even for an empty catalogue, so a caller that wants no stray line skips the call when
  // nothing is missing.
  showStepLine(target, "");
  return {};
}

}  // namespace database
