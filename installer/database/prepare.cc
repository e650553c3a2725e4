#include "database/prepare.h"

#include "console/console.h"
#include "database/engine_collation.h"
#include "database/product_tables.h"
#include "database/reconcile.h"
#include "database/trigger_views.h"

void prepareDatabase(db::Connection& db, const StatementBatch& AcompanyAuserInsert,
                     const std::string& dbName, const std::string& fid,
                     console::Spinner& spinner) {
  createZorvakRUtables(AcompanyAuserInsert, db, spinner);

  StatementBatch asteriskTables2Create = checkTables(db);
  if (!asteriskTables2Create.empty()) {
    createOrInsertTables(db, asteriskTables2Create, "Создаю таблицу ", spinner);
  }

  auto [asteriskFieldsInTables2Add, createTriggerOrNot] = checkTableFieldsOrIndexes(db, "fields");
  if (!asteriskFieldsInTables2Add.empty()) {
    createTableIndexesOrFields(asteriskFieldsInTables2Add, db, "fields", spinner);
  }
  console::writeLine("");
  Catalogue asteriskTablesIndexes2Create = checkTableFieldsOrIndexes(db, "indexes").first;
  if (!asteriskTablesIndexes2Create.empty()) {
    createTableIndexesOrFields(asteriskTablesIndexes2Create, db, "indexes", spinner);
  }

  checkEngineAndCollation(db, dbName, spinner);
  checkAndCreateFilenameTrigger(db, spinner, createTriggerOrNot);
  createViews(db, fid, spinner);
}
