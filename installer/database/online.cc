#include "database/online.h"

#include <algorithm>
#include <thread>

#include "database/identifier.h"

namespace database {

std::string besideName(std::string_view table) {
  std::string name("zorvak_new_");
  name.append(table);
  return name;
}

std::string keptName(std::string_view table) {
  std::string name("zorvak_old_");
  name.append(table);
  return name;
}

std::vector<TableRebuild> tableRebuilds(const Plan& plan) {
  std::vector<TableRebuild> rebuilds;
  for (const PlannedStatement& entry : plan.statements) {
    const bool alters = entry.change == Change::column || entry.change == Change::index ||
                        entry.change == Change::engine || entry.change == Change::collation;
    if (!alters || plan.createdTables.contains(entry.table)) continue;
    auto rebuild = std::find_if(rebuilds.begin(), rebuilds.end(),
                                [&](const TableRebuild& each) { return each.table == entry.table; });
    if (rebuild == rebuilds.end()) {
      rebuilds.push_back({.table = entry.table, .changes = {}});
      rebuild = std::prev(rebuilds.end());
    }
    rebuild->changes.push_back(entry.statement);
  }
  return rebuilds;
}

Result<Statement> retargeted(const Statement& change, std::string_view table,
                             std::string_view other) {
  const std::string alter = "ALTER TABLE ";
  for (const std::string& named : {quoteIdentifier(table), std::string(table)}) {
    const std::string prefix = alter + named + " ";
    if (change.sql.starts_with(prefix)) {
      Statement made = change;
      made.sql = alter + quoteIdentifier(other) + " " + change.sql.substr(prefix.size());
      return made;
    }
  }
  return Error{"not a change of table " + std::string(table) + ": " + change.sql};
}

Status buildBeside(db::Connection& db, const TableRebuild& rebuild) {
  const std::string beside = quoteIdentifier(besideName(rebuild.table));
  if (Status dropped = db.execute("DROP TABLE IF EXISTS " + beside); !dropped) return dropped;
  if (Status made = db.execute("CREATE TABLE " + beside + " LIKE " + quoteIdentifier(rebuild.table));
      !made) {
    return made;
  }
  for (const Statement& change : rebuild.changes) {
    Result<Statement> statement = retargeted(change, rebuild.table, besideName(rebuild.table));
    if (!statement) return statement.error();
    if (Status ran = db.execute(statement->sql); !ran) return ran;
  }
  return {};
}

Status swapIn(db::Connection& db, std::string_view table, SwapPacing pacing) {
  const std::string live = quoteIdentifier(table);
  const std::string rename = "RENAME TABLE " + live + " NOWAIT TO " + quoteIdentifier(keptName(table)) +
                             ", " + quoteIdentifier(besideName(table)) + " TO " + live;
  // The server's refusal of a table that another session holds.
  const std::string held = "Error 1205:";
  Status swapped;
  for (int attempt = 0; attempt < pacing.attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(pacing.pause);
    swapped = db.execute(rename);
    if (swapped || !swapped.error().text.starts_with(held)) return swapped;
  }
  return swapped;
}

}  // namespace database
