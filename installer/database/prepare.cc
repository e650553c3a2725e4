#include "database/prepare.h"

#include "database/engine_collation.h"
#include "database/product_tables.h"
#include "database/reconcile.h"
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

}  // namespace

Status prepareDatabase(db::Connection& db, const StatementBatch& seedRows, std::string_view dbname,
                       std::string_view fid) {
  Target target(db);
  return runSteps(target, seedRows, dbname, fid);
}

Result<Plan> planDatabase(db::Connection& db, const StatementBatch& seedRows,
                          std::string_view dbname, std::string_view fid) {
  Plan plan;
  Target target(db, plan);
  if (Status planned = runSteps(target, seedRows, dbname, fid); !planned) return planned.error();
  return plan;
}

}  // namespace database
