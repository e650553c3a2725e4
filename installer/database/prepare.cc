#include "database/prepare.h"

#include "console/console.h"
#include "database/engine_collation.h"
#include "database/product_tables.h"
#include "database/reconcile.h"
#include "database/trigger_views.h"

void prepareDatabase(const Target& target, const StatementBatch& seedRows,
                     const std::string& dbName, const std::string& fid) {
  createProductTables(target, seedRows);
  createTelephonyTables(target);

  const SchemaScan columns = scanSchema(target, kColumnListing);
  // Read before any column is added: a recordingfile that this run adds makes no trigger.
  const bool recordingfileBefore = columns.found("recordingfile");
  if (!columns.missing.empty()) addMissing(target, kColumnListing, columns.missing);
  showStepLine(target, "");
  const SchemaScan indexes = scanSchema(target, kIndexListing);
  if (!indexes.missing.empty()) addMissing(target, kIndexListing, indexes.missing);

  convertEngineAndCollation(target, dbName);
  createFilenameTrigger(target, recordingfileBefore);
  createCustomerViews(target, fid);
}
