// The database steps of a run, one after the other: executed by the run, or
// planned by the check from the same steps.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "database/batch.h"
#include "database/online.h"
#include "database/plan.h"
#include "database/target.h"
#include "db/client.h"
#include "error.h"

namespace database {

// What the steps make of seed rows that the database holds already.
enum class StoredSeedRows {
  // Each seed row's INSERT is sent, and meets a stored row as the server
  // decides: the run typed at the console.
  inserted,
  // A stored row equal to its seed row (seedRowsNotStored) is an earlier
  // run's work and is left out, so that a run that stopped half-way is
  // finished by the next: a program's run (--answers) and its check.
  takenAsDone,
};

// Creates the product tables with their seed rows, the missing telephony tables,
// the missing columns and indexes, converts engine and collation, and makes the
// filename trigger and the customer's views, in the run's order, on the database
// `dbname` of the connection. Stops at the first failure and returns it, shown
// as the failing step says.
Status prepareDatabase(db::Connection& db, const StatementBatch& seedRows, std::string_view dbname,
                       std::string_view fid,
                       StoredSeedRows stored = StoredSeedRows::inserted);

// Every read that prepareDatabase may send, in its order, after the run's
// installation lock that comes before them (with StoredSeedRows::takenAsDone,
// the reads of the stored seed rows among them), each as it is prepared: a ? stands
// for a value bound to it (the server's general log shows the value in its
// place). Each is the statement that its step sends, defined
// once; whatever else the steps send changes the database and is in the
// check's plan. The test bench's zorvak-step-reads prints this list for
// scripts/compare-plan.py, which sets these reads aside when it compares a run
// with the plan.
std::vector<std::string> runReads();

// The same steps reading the database as the run would, each change written into
// the plan in the run's order instead of being sent. Fails when a read fails.
// With `made`, the plan of the steps that follow what --online made.
Result<Plan> planDatabase(db::Connection& db, const StatementBatch& seedRows,
                          std::string_view dbname, std::string_view fid, MadeOnline made = {},
                          StoredSeedRows stored = StoredSeedRows::inserted);

// What --online made before the steps, from the kept tables that it finished
// and its rebuilds.
MadeOnline madeOnline(const std::vector<std::string>& kept, const OnlineRebuilds& online);

// What --online would do, in its order, as its check shows it: the kept
// tables that an earlier run left, finished first; the rebuilds of `plan`, the
// run's plan; then the statements of the steps that follow them.
struct OnlinePlan {
  std::vector<std::string> kept;
  // What an earlier online run left unfinished past its first swap (or past
  // the trigger it made on a cdr it did not rebuild), as the records hold it:
  // --online finishes each from its stage first.
  std::vector<RebuildRecord> finishing;
  OnlineRebuilds rebuilds;
  Plan steps;
  // Every record of a rebuild, as read once for the run.
  std::map<std::string, RebuildRecord, std::less<>> records;
  // What --online sends for each record not finished, in the records' order:
  // a rebuild stopped before its first swap is started anew (`restarted`: its
  // built table and its record go, and the table is among `rebuilds`), any
  // other goes on from its stage.
  struct Finishing {
    RebuildRecord record;
    bool restarted = false;
    std::vector<RebuildStatement> statements;
  };
  std::vector<Finishing> finishingPlans;
  // What each of `rebuilds.rebuilds` sends, in its order.
  std::vector<std::vector<RebuildStatement>> rebuildPlans;
  // What the steps' filename trigger and back-fill send on a cdr that is not
  // rebuilt (makeTriggerOnline, backfillOnline), by table.
  std::map<std::string, std::vector<RebuildStatement>, std::less<>> triggerPlans;
};
Result<OnlinePlan> planOnline(db::Connection& db, const Plan& plan,
                              const StatementBatch& seedRows, std::string_view dbname,
                              std::string_view fid);

// The database that prepareDatabase leaves, made on a PBX that is taking calls:
// first what an earlier online run left kept is finished, then each telephony
// table that holds rows and that the run would alter is rebuilt beside the live
// one and swapped in (database/online.h), so that no insert waits behind a
// table copy; then prepareDatabase's steps, which find those tables done.
// Before anything is written, the refusals of --online (database/online_facts.h)
// are decided over what the server holds: the first one stops the run, shown
// with what to do. Seed rows
// equal to the vendor's records are taken as an earlier run's work, so that a
// run that stopped half-way, with --online or without, is finished by --online.
Status prepareDatabaseOnline(db::Connection& db, const StatementBatch& seedRows,
                             std::string_view dbname, std::string_view fid,
                             const RebuildReport& report);

}  // namespace database

namespace database {

// The database that prepareDatabase leaves, brought there again for an
// upgrade of an installation: seed rows equal to the vendor's records are
// taken as done, and so is the conversion of a table that has its collation
// already (which the steps would otherwise send again on MariaDB, a copy of
// the table each time); every other step finds what it makes made and sends
// nothing. With `online`, as prepareDatabaseOnline.
Status prepareDatabaseAgain(db::Connection& db, const StatementBatch& seedRows,
                            std::string_view dbname, std::string_view fid, bool online,
                            const RebuildReport& report);

// What prepareDatabaseAgain (without online) would send, in its order.
Result<Plan> planDatabaseAgain(db::Connection& db, const StatementBatch& seedRows,
                               std::string_view dbname, std::string_view fid);

}  // namespace database
