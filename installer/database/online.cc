/*
 * Decides which of the plan's table changes are worth a rebuild beside the live table. The plan's
 * statements are grouped by table first; onlineRebuilds then drops tables that are done, empty or
 * already in the wanted collation. The other functions serve the rebuild itself: retargeted points
 * a change at another table, and keptTables picks from the records the rebuilds to be finished.
 */
#include "database/online.h"

#include <algorithm>

#include "database/engine_collation.h"
#include "database/identifier.h"
#include "database/online_parts.h"
#include "database/telephony_tables.h"

namespace database {

std::vector<TableRebuild> tableRebuilds(const Plan& plan) {
  std::vector<TableRebuild> rebuilds;
  for (const PlannedStatement& entry : plan.statements) {
    const bool alters = entry.change == Change::column || entry.change == Change::index ||
                        entry.change == Change::engine || entry.change == Change::collation;
    if (!alters || plan.createdTables.contains(entry.table)) continue;
    // Searching the list keeps the order of first changes: changes of cdr, cel and cdr again give
    // cdr with two changes, then cel with one.
    auto rebuild = std::find_if(rebuilds.begin(), rebuilds.end(),
                                [&](const TableRebuild& each) { return each.table == entry.table; });
    if (rebuild == rebuilds.end()) {
      rebuilds.push_back({.table = entry.table, .changes = {}});
      // push_back may move the vector's storage, so the iterator is taken anew.
      rebuild = std::prev(rebuilds.end());
    }
    rebuild->changes.push_back(entry.statement);
    // The flag starts true, and a single change of another kind clears it for good.
    if (entry.change != Change::collation) rebuild->onlyCollation = false;
  }
  return rebuilds;
}

Result<Statement> retargeted(const Statement& change, std::string_view table,
                             std::string_view other) {
  const std::string alter = "ALTER TABLE ";
  for (const std::string& named : {quoteIdentifier(table), std::string(table)}) {
    // The closing space makes the name match whole: a change of cdr_old is not taken for one of
    // cdr.
    const std::string prefix = alter + named + " ";
    if (change.sql.starts_with(prefix)) {
      // Copying the statement keeps its other members; only the text is replaced.
      Statement made = change;
      made.sql = alter + quoteIdentifier(other) + " " + change.sql.substr(prefix.size());
      return made;
    }
  }
  return Error{"not a change of table " + std::string(table) + ": " + change.sql};
}

Result<bool> convertedAlready(db::Connection& db, std::string_view table) {
  Result<std::string> collation = createdTableCollation(db);
  if (!collation) return collation.error();
  // Adds the columns whose collation differs to the table's own default, counted as 1 if it
  // differs. Columns without a collation, such as numbers, are left out, so a sum of 0 means
  // nothing to convert.
  Result<db::RowSet> rows = db.query(
      "SELECT (SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = ? AND COLLATION_NAME IS NOT NULL AND COLLATION_NAME <> ?) + (SELECT "
      "COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
      "AND TABLE_COLLATION <> ?)",
      {std::string(table), *collation, std::string(table), *collation});
  if (!rows) return rows.error();
  if (!rows->next()) {
    if (Status failed = rows->err(); !failed) return failed.error();
    return Error{"no row of the collations of " + std::string(table)};
  }
  Result<std::string> differing = rows->text(0);
  if (!differing) return differing.error();
  return *differing == "0";
}

Result<OnlineRebuilds> onlineRebuilds(db::Connection& db, const Plan& plan,
                                      const std::set<std::string, std::less<>>& done) {
  OnlineRebuilds online;
  for (TableRebuild& rebuild : tableRebuilds(plan)) {
    if (done.contains(rebuild.table)) continue;
    // One row answers whether the table is empty, without counting a large table.
    Result<db::RowSet> rows =
        db.query("SELECT 1 FROM " + quoteIdentifier(rebuild.table) + " LIMIT 1");
    if (!rows) return rows.error();
    const bool holdsRows = rows->next();
    if (Status read = rows->err(); !read) return read.error();
    if (!holdsRows) continue;
    // The collation is compared only where conversion is the sole change; with any other change
    // the table is rebuilt anyway.
    if (rebuild.onlyCollation) {
      Result<bool> converted = convertedAlready(db, rebuild.table);
      if (!converted) return converted.error();
      if (*converted) {
        online.convertedAlready.insert(rebuild.table);
        continue;
      }
    }
    online.rebuilds.push_back(std::move(rebuild));
  }
  return online;
}

std::vector<std::string> keptTables(
    const std::map<std::string, RebuildRecord, std::less<>>& records) {
  std::vector<std::string> kept;
  // Walking telephonyTables() gives the result that list's order, not the order of the records'
  // map.
  for (const auto& [table, statement] : telephonyTables()) {
    auto record = records.find(table);
    if (record == records.end()) continue;
    const Stage stage = record->second.stage;
    // A rebuild still building has not been swapped in, a finished one needs nothing more, and
    // rebuilt() leaves out records that rebuilt no table.
    if (stage != Stage::building && stage != Stage::finished && record->second.rebuilt()) {
      kept.push_back(table);
    }
  }
  return kept;
}

}  // namespace database
