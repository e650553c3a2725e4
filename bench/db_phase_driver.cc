// The database steps of a run, in the order the driver runs them
// (prepareDatabase in installer/flow.cc), on the database BENCH_DB, for the
// customer F12345 with the seed rows of a usual company and administrator.
//   bench-db-phase          (connection from db_env.h)
#include <chrono>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "console/spinner.h"
#include "database/batch.h"
#include "database/engine_collation.h"
#include "database/product_tables.h"
#include "database/reconcile.h"
#include "database/trigger_views.h"
#include "db_env.h"
#include "vendor_api/records.h"

int main() {
  console::Spinner spinner({"|", "/", "-", "\\"}, std::chrono::milliseconds(100),
                           console::spinnerColor());
  const std::string fid = "F12345";
  const StatementBatch AcompanyAuserInsert = aCompanyAuser(
      decodeCompany(R"({"status":"success","data":{"id":"512","title":"ООО \"Ромашка\"",)"
                    R"("description":"Колл-центр","logo":null,"folder":"romashka",)"
                    R"("data_reg":"2024-03-01 10:00:00","d_hash":"5f4dcc3b","d_id":"D-512"}})"),
      decodeUser(R"({"status":"success","data":{"id":"77","name":"Иван","surname":"Петров",)"
                 R"("email":"admin@romashka.ru","password":"$2y$10$abc",)"
                 R"("company_id":"512","data_reg":"2024-03-01 10:05:00","isAdmin":"1"}})"));
  db::Connection db = benchConnection();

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

  checkEngineAndCollation(db, std::getenv("BENCH_DB"), spinner);
  checkAndCreateFilenameTrigger(db, spinner, createTriggerOrNot);
  createViews(db, fid, spinner);
  db.close();
  return 0;
}
