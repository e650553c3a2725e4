#include "database/prepare.h"

#include "console/console.h"
#include "database/engine_collation.h"
#include "database/product_tables.h"
#include "database/reconcile.h"
#include "database/trigger_views.h"

void prepareDatabase(db::Connection& db, const StatementBatch& seedRows, const std::string& dbName,
                     const std::string& fid) {
  createProductTables(db, seedRows);
  runBatch(db, missingTelephonyTables(db), "Создаю таблицу ");

  const SchemaScan columns = scanSchema(db, kColumnListing);
  // Read before any column is added: a recordingfile that this run adds makes no trigger.
  const bool recordingfileBefore = columns.found("recordingfile");
  if (!columns.missing.empty()) addMissing(db, kColumnListing, columns.missing);
  console::writeLine("");
  const SchemaScan indexes = scanSchema(db, kIndexListing);
  if (!indexes.missing.empty()) addMissing(db, kIndexListing, indexes.missing);

  convertEngineAndCollation(db, dbName);
  createFilenameTrigger(db, recordingfileBefore);
  createCustomerViews(db, fid);
}
