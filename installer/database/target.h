// The database that the steps work on, and the one way every step runs a
// statement that changes it. A step either executes (the run) or plans (the
// check): planning, it reads the database as the run does and writes each
// change into a plan in place of sending it.
#pragma once

#include <set>
#include <source_location>
#include <string>
#include <string_view>

#include "database/plan.h"
#include "database/statement.h"
#include "db/client.h"
#include "error.h"

namespace database {

class Target {
 public:
  // The steps execute on this connection.
  explicit Target(db::Connection& db) : db_(db) {}
  // The steps only read this connection; their changes go into the plan.
  Target(db::Connection& db, Plan& plan) : db_(db), plan_(&plan) {}
  // The steps execute on this connection, but for the changes of the schema
  // of `rebuilt` tables: those were made when each was built beside the live
  // one, and are not made again.
  Target(db::Connection& db, std::set<std::string, std::less<>> rebuilt)
      : db_(db), rebuilt_(std::move(rebuilt)) {}

  db::Connection& db() const { return db_; }
  bool planning() const { return plan_ != nullptr; }
  // Whether the plan creates this telephony table (never when executing).
  bool creates(std::string_view table) const;
  // Only when planning: the plan being written.
  Plan& plan() const { return *plan_; }
  // Whether a change of this kind to this table was made by its rebuild.
  bool madeByRebuild(Change change, std::string_view table) const;

 private:
  db::Connection& db_;
  Plan* plan_ = nullptr;
  std::set<std::string, std::less<>> rebuilt_;
};

// A line of a step that announces no statement: shown when the step executes,
// left out when it plans.
void showStepLine(const Target& target, std::string_view text);

// How a step shows a statement before it runs, and how its failure is shown.
enum class Announce {
  // An entry of a batch: the line, then an empty line; a failure is shown as
  // the general failure message in yellow as a plain line.
  batchEntry,
  // A change of the column, index, engine or collation step: the line alone; a
  // failure is shown as the general failure message in red as a warning whose
  // header names the step's own source (`where`).
  schemaChange,
};

// Shows `line`, then runs the statement with the run's spinner turning and
// stops it. A failing statement is returned with the spinner still turning.
// Planning, the change goes into the plan and nothing is shown.
Status runAnnounced(Target& target, Change change, std::string_view table, std::string_view line,
                    const Statement& statement, Announce kind,
                    std::source_location where = std::source_location::current());

}  // namespace database
