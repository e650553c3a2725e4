/*
 * Decides for each change whether it is skipped, written into the plan or sent to the server. A
 * step calls runAnnounced, which asks these questions in that order; only a change that is sent
 * gets its line shown and reaches Target::execute.
 */
#include "database/target.h"

#include <string>

#include "console/console.h"
#include "console/spinner.h"
#include "database/online.h"

namespace database {

bool Target::creates(std::string_view table) const {
  return plan_ != nullptr && plan_->createdTables.contains(table);
}

bool Target::madeOnline(Change change, std::string_view table) const {
  const bool schemaChange = change == Change::column || change == Change::index ||
                            change == Change::engine || change == Change::collation;
  // A table in convertedAlready skips its schema changes but still gets its trigger and back-fill;
  // a table in rebuilt skips both. Other kinds of change are not skipped here.
  if (schemaChange) {
    return made_.rebuilt.contains(table) || made_.convertedAlready.contains(table);
  }
  const bool trigger = change == Change::trigger || change == Change::backfill;
  return trigger && made_.rebuilt.contains(table);
}

Status Target::execute(Change change, std::string_view table, const Statement& statement) {
  // On these two paths the statement's own text is not used.
  if (made_.online && change == Change::trigger) return makeTriggerOnline(db_, table);
  if (made_.online && change == Change::backfill) return backfillOnline(db_, table);
  return db_.execute(statement.sql, statement.values, statement.secretValue);
}

void showStepLine(const Target& target, std::string_view text) {
  if (!target.planning()) console::writeLine(text);
}

Status runAnnounced(Target& target, Change change, std::string_view table, std::string_view line,
                    const Statement& statement, Announce kind, std::source_location where) {
  // Comes before the planning check, so that a change already made does not enter the plan either.
  if (target.madeOnline(change, table)) return {};
  if (target.planning()) {
    target.plan().statements.push_back({change, std::string(table), std::string(line), statement});
    return {};
  }
  console::printInfo(line);
  if (kind == Announce::batchEntry) console::writeLine("");
  Status ran = console::spinningUntilFailure(
      [&] { return target.execute(change, table, statement); });
  if (ran) return {};
  if (kind == Announce::batchEntry) return statementFailed(ran.error());
  // Passes on the caller's position, so the failure names the step and not this function.
  return stepFailed(ran.error(), where);
}

}  // namespace database
