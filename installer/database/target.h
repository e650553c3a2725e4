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

// What --online made before the steps: the tables it rebuilt beside the live
// ones, whose schema changes (and, on cdr, the filename trigger and its
// back-fill) the rebuild made, and the tables it left as they are because
// their one change would convert them to the collation they already have.
struct MadeOnline {
  std::set<std::string, std::less<>> rebuilt;
  std::set<std::string, std::less<>> convertedAlready;
  // The steps are --online's: the filename trigger and its back-fill, where
  // they fall to the steps (cdr not rebuilt), never wait for cdr either.
  bool online = false;
};

class Target {
 public:
  // The steps execute on this connection.
  explicit Target(db::Connection& db) : db_(db) {}
  // The steps only read this connection; their changes go into the plan.
  Target(db::Connection& db, Plan& plan) : db_(db), plan_(&plan) {}
  // The steps execute on this connection, or plan, but for what --online
  // made before them: that is not made again.
  Target(db::Connection& db, MadeOnline made) : db_(db), made_(std::move(made)) {}
  Target(db::Connection& db, Plan& plan, MadeOnline made)
      : db_(db), plan_(&plan), made_(std::move(made)) {}

  db::Connection& db() const { return db_; }
  bool planning() const { return plan_ != nullptr; }
  // Whether the plan creates this telephony table (never when executing).
  bool creates(std::string_view table) const;
  // Only when planning: the plan being written.
  Plan& plan() const { return *plan_; }
  // Whether --online made a change of this kind to this table before the steps.
  bool madeOnline(Change change, std::string_view table) const;
  // Executes a step's statement: as it is, but for --online's trigger and
  // back-fill, which go the rebuild's way (database/online.h).
  Status execute(Change change, std::string_view table, const Statement& statement);

 private:
  db::Connection& db_;
  Plan* plan_ = nullptr;
  MadeOnline made_;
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
