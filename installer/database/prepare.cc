#include "database/prepare.h"

#include <algorithm>
#include <set>
#include <string>

#include "console/console.h"
#include "console/run_log.h"
#include "database/engine_collation.h"
#include "database/identifier.h"
#include "database/installation_lock.h"
#include "database/online_facts.h"
#include "database/product_tables.h"
#include "database/rebuild_record.h"
#include "database/reconcile.h"
#include "database/seed_rows.h"
#include "database/target.h"
#include "database/telephony_tables.h"
#include "database/trigger_views.h"

namespace database {
namespace {

// The steps in the run's order, each tested at once.
Status runSteps(Target& target, const StatementBatch& seedRows, std::string_view dbname,
                std::string_view fid) {
  if (Status made = createProductTables(target, seedRows); !made) return made;
  if (Status made = createTelephonyTables(target); !made) return made;

  Result<SchemaScan> columns = scanSchema(target, kColumnListing);
  if (!columns) return columns.error();
  // Read before any column is added: a recordingfile that this run adds makes no trigger.
  const bool recordingfileBefore = columns->found("recordingfile");
  if (!columns->missing.empty()) {
    if (Status added = addMissing(target, kColumnListing, columns->missing); !added) return added;
  }
  showStepLine(target, "");
  Result<SchemaScan> indexes = scanSchema(target, kIndexListing);
  if (!indexes) return indexes.error();
  if (!indexes->missing.empty()) {
    if (Status added = addMissing(target, kIndexListing, indexes->missing); !added) return added;
  }

  if (Status converted = convertEngineAndCollation(target, dbname); !converted) return converted;
  if (Status made = createFilenameTrigger(target, recordingfileBefore); !made) return made;
  return createCustomerViews(target, fid);
}

// What an online run left unfinished stops the run before it writes
// anything: its steps would change the half-made live table and leave the old
// rows beside it. --online finishes it.
Status noUnfinishedRebuild(db::Connection& db) {
  Result<std::vector<UnfinishedRebuild>> unfinished = unfinishedRebuilds(db);
  if (!unfinished) return stepFailed(unfinished.error());
  if (unfinished->empty()) return {};
  const UnfinishedRebuild& first = unfinished->front();
  return stepFailed(Error{"unfinished online rebuild of " + first.table},
                    "Установка остановлена, в БД ничего не изменено: " + unfinishedText(first) +
                        ".\nЧто делать: " + unfinishedAdvice(first) + ".\n",
                    std::string(console::kYellow));
}

// A rebuild's failure as the step's: with the rebuild's own message where it
// has one (a record that the move cannot place), the general one otherwise.
Error rebuildFailed(Error error, std::source_location where = std::source_location::current()) {
  if (error.shown == Shown::warning) return error;
  return stepFailed(std::move(error), where);
}

// The seed rows that the steps insert: all of them, or those that the
// database does not hold yet as they are.
Result<StatementBatch> seedRowsToInsert(db::Connection& db, const StatementBatch& seedRows,
                                        StoredSeedRows stored) {
  if (stored == StoredSeedRows::inserted) return seedRows;
  return seedRowsNotStored(db, seedRows);
}

}  // namespace

Status prepareDatabase(db::Connection& db, const StatementBatch& seedRows, std::string_view dbname,
                       std::string_view fid, StoredSeedRows stored) {
  if (Status clear = noUnfinishedRebuild(db); !clear) return clear;
  Result<StatementBatch> inserted = seedRowsToInsert(db, seedRows, stored);
  if (!inserted) return stepFailed(inserted.error());
  Target target(db);
  return runSteps(target, *inserted, dbname, fid);
}

Result<Plan> planDatabase(db::Connection& db, const StatementBatch& seedRows,
                          std::string_view dbname, std::string_view fid, MadeOnline made,
                          StoredSeedRows stored) {
  Result<StatementBatch> inserted = seedRowsToInsert(db, seedRows, stored);
  if (!inserted) return inserted.error();
  Plan plan;
  Target target(db, plan, std::move(made));
  if (Status planned = runSteps(target, *inserted, dbname, fid); !planned) return planned.error();
  return plan;
}

std::vector<std::string> runReads() {
  std::vector<std::string> reads = {std::string(kTakeInstallationLock),
                                    std::string(kWorkingTablesListing)};
  for (std::string& read : rebuildRecordReads()) reads.push_back(std::move(read));
  for (std::string& read : seedRowsNotStoredReads(seedRows(A_company{}, A_user{}))) {
    reads.push_back(std::move(read));
  }
  reads.emplace_back(kTableListing);
  for (const SchemaListing* listing : {&kColumnListing, &kIndexListing}) {
    for (const auto& [table, items] : listing->required()) {
      reads.push_back(std::string(listing->query) + table);
    }
  }
  reads.emplace_back(kEngineCollationQuery);
  reads.emplace_back(kTriggerListing);
  return reads;
}

MadeOnline madeOnline(const std::vector<std::string>& kept, const OnlineRebuilds& online) {
  MadeOnline made{.rebuilt = {kept.begin(), kept.end()},
                  .convertedAlready = online.convertedAlready,
                  .online = true};
  for (const TableRebuild& rebuild : online.rebuilds) made.rebuilt.insert(rebuild.table);
  return made;
}

Result<OnlinePlan> planOnline(db::Connection& db, const Plan& plan,
                              const StatementBatch& seedRows, std::string_view dbname,
                              std::string_view fid) {
  OnlinePlan online;
  Result<std::map<std::string, RebuildRecord, std::less<>>> records = readRebuildRecords(db);
  if (!records) return records.error();
  online.records = std::move(records).value();
  online.kept = keptTables(online.records);
  for (const auto& [table, record] : online.records) {
    if (record.stage == Stage::finished) continue;
    if (record.stage != Stage::building) online.finishing.push_back(record);
    RebuildRecord finished = record;
    Result<std::vector<RebuildStatement>> statements = planFinish(db, finished);
    // What the run stops on there (a working table dropped by hand) it shows
    // when it gets there, before it writes anything of that rebuild.
    const bool restarted = statements && finished.stage == Stage::building;
    if (restarted) std::erase(online.kept, table);
    online.finishingPlans.push_back(
        {.record = record,
         .restarted = restarted,
         .statements = statements ? std::move(statements).value() : std::vector<RebuildStatement>{}});
  }
  Result<OnlineRebuilds> rebuilds =
      onlineRebuilds(db, plan, {online.kept.begin(), online.kept.end()});
  if (!rebuilds) return rebuilds.error();
  online.rebuilds = std::move(rebuilds).value();
  // The run makes its filename trigger and back-fills filename: a rebuild of
  // cdr does both on the new table.
  const bool backfills =
      std::any_of(plan.statements.begin(), plan.statements.end(),
                  [](const PlannedStatement& entry) { return entry.change == Change::backfill; });
  for (const TableRebuild& rebuild : online.rebuilds.rebuilds) {
    Result<std::vector<RebuildStatement>> statements =
        planRebuild(db, rebuild, backfills && rebuild.table == "cdr");
    if (!statements) return statements.error();
    online.rebuildPlans.push_back(std::move(statements).value());
  }
  Result<StatementBatch> notStored = seedRowsNotStored(db, seedRows);
  if (!notStored) return notStored.error();
  Result<Plan> steps =
      planDatabase(db, *notStored, dbname, fid, madeOnline(online.kept, online.rebuilds));
  if (!steps) return steps.error();
  online.steps = std::move(steps).value();
  for (const PlannedStatement& each : online.steps.statements) {
    if (each.change != Change::trigger || online.triggerPlans.contains(each.table)) continue;
    Result<std::vector<RebuildStatement>> statements = planTriggerOnline(db, each.table);
    if (!statements) return statements.error();
    online.triggerPlans.emplace(each.table, std::move(statements).value());
  }
  return online;
}

Status prepareDatabaseOnline(db::Connection& db, const StatementBatch& seedRows,
                             std::string_view dbname, std::string_view fid,
                             const RebuildReport& report) {
  // What an earlier online run left is finished first, each rebuild from
  // the stage its record holds; working tables that no record explains stop
  // the run (a table built beside and never swapped in holds nothing: the
  // build makes it anew).
  Result<std::vector<UnfinishedRebuild>> unfinished = unfinishedRebuilds(db);
  if (!unfinished) return stepFailed(unfinished.error());
  for (const UnfinishedRebuild& rebuild : *unfinished) {
    if (rebuild.stage || rebuild.leftOver == std::vector<std::string>{besideName(rebuild.table)}) {
      continue;
    }
    return stepFailed(Error{"unrecorded online rebuild of " + rebuild.table},
                      "Установка остановлена, в БД ничего не изменено: " + unfinishedText(rebuild) +
                          ".\nЧто делать: " + unfinishedAdvice(rebuild) + ".\n",
                      std::string(console::kYellow));
  }

  // Decided over the database as it is, before anything is written.
  Result<std::vector<OnlineRefusal>> unlisted = unlistedIndexRefusals(db, dbname);
  if (!unlisted) return stepFailed(unlisted.error());
  if (!unlisted->empty()) return refusalFailure(unlisted->front());
  Result<Plan> runPlan = planDatabase(db, seedRows, dbname, fid);
  if (!runPlan) return stepFailed(runPlan.error());
  Result<OnlinePlan> planned = planOnline(db, *runPlan, seedRows, dbname, fid);
  if (!planned) return stepFailed(planned.error());
  Result<OnlineFacts> facts = readOnlineFacts(db, dbname, *runPlan, *planned);
  if (!facts) return stepFailed(facts.error());
  if (std::vector<OnlineRefusal> refused = onlineRefusals(*facts); !refused.empty()) {
    return refusalFailure(refused.front());
  }
  if (waitsForFlushing(*facts)) {
    console::run_log::write("online", "the server writes no changed page out before its redo log "
                                      "is nearly full (innodb_max_dirty_pages_pct_lwm = 0): the "
                                      "copies will take its redo log to the end, where every "
                                      "commit waits for its flush");
  }

  // The copies watch the room left on the server's disk, where it is seen.
  RebuildReport watched = report;
  if (!watched.freeRoom && facts->disk.data) {
    watched.freeRoom = [directory = facts->disk.data->directory]() -> std::optional<FreeRoom> {
      std::optional<DiskPlace> place = diskPlaceOf(directory);
      if (!place) return std::nullopt;
      return FreeRoom{.directory = directory, .free = place->free};
    };
  }

  // The records as planOnline read them: nothing was written since. A
  // rebuild stopped before its swap is built anew below: its record goes, and
  // its table is not among the kept (planOnline found which).
  const std::vector<std::string> kept = planned->kept;
  for (const auto& [table, record] : planned->records) {
    if (record.stage == Stage::finished) continue;
    if (Status finished = finishRebuild(db, record, watched); !finished) {
      return rebuildFailed(finished.error());
    }
  }

  Result<Plan> plan = planDatabase(db, seedRows, dbname, fid);
  if (!plan) return plan.error();
  const bool backfills =
      std::any_of(plan->statements.begin(), plan->statements.end(),
                  [](const PlannedStatement& entry) { return entry.change == Change::backfill; });
  Result<OnlineRebuilds> online = onlineRebuilds(db, *plan, {kept.begin(), kept.end()});
  if (!online) return stepFailed(online.error());
  for (const TableRebuild& rebuild : online->rebuilds) {
    const bool fillsFilename = backfills && rebuild.table == "cdr";
    if (Status rebuiltNow = rebuildTable(db, rebuild, fillsFilename, watched); !rebuiltNow) {
      return rebuildFailed(rebuiltNow.error());
    }
  }
  // Seed rows that an earlier run stored are its work, not a customer's data.
  Result<StatementBatch> notStored = seedRowsNotStored(db, seedRows);
  if (!notStored) return stepFailed(notStored.error());
  Target target(db, madeOnline(kept, *online));
  return runSteps(target, *notStored, dbname, fid);
}

}  // namespace database

namespace database {

namespace {

// What an earlier run made that the steps would send again: the conversion
// of a table whose only change it is, to the collation the table has already.
Result<MadeOnline> madeAlready(db::Connection& db, const Plan& plan) {
  // A table taken as converted is spared its column, index and engine changes too.
  std::set<std::string, std::less<>> otherChanges;
  for (const PlannedStatement& each : plan.statements) {
    if (each.change == Change::column || each.change == Change::index ||
        each.change == Change::engine) {
      otherChanges.insert(each.table);
    }
  }
  MadeOnline made;
  for (const PlannedStatement& each : plan.statements) {
    if (each.change != Change::collation || otherChanges.contains(each.table)) continue;
    Result<bool> already = convertedAlready(db, each.table);
    if (!already) return already.error();
    if (*already) made.convertedAlready.insert(each.table);
  }
  return made;
}

}  // namespace

Result<Plan> planDatabaseAgain(db::Connection& db, const StatementBatch& seedRows,
                               std::string_view dbname, std::string_view fid) {
  Result<StatementBatch> notStored = seedRowsNotStored(db, seedRows);
  if (!notStored) return notStored.error();
  Result<Plan> plan = planDatabase(db, *notStored, dbname, fid);
  if (!plan) return plan.error();
  Result<MadeOnline> made = madeAlready(db, *plan);
  if (!made) return made.error();
  return planDatabase(db, *notStored, dbname, fid, std::move(made).value());
}

Status prepareDatabaseAgain(db::Connection& db, const StatementBatch& seedRows,
                            std::string_view dbname, std::string_view fid, bool online,
                            const RebuildReport& report) {
  if (online) return prepareDatabaseOnline(db, seedRows, dbname, fid, report);
  if (Status clear = noUnfinishedRebuild(db); !clear) return clear;
  Result<StatementBatch> notStored = seedRowsNotStored(db, seedRows);
  if (!notStored) return stepFailed(notStored.error());
  Result<Plan> plan = planDatabase(db, *notStored, dbname, fid);
  if (!plan) return stepFailed(plan.error());
  Result<MadeOnline> made = madeAlready(db, *plan);
  if (!made) return stepFailed(made.error());
  Target target(db, std::move(made).value());
  return runSteps(target, *notStored, dbname, fid);
}

}  // namespace database
