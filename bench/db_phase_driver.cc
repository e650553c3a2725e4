// The database steps of a run (prepareDatabase), on the database BENCH_DB, for the
// customer F12345 with the seed rows of a usual company and administrator; with
// BENCH_ONLINE=1, those of --online (prepareDatabaseOnline, on two connections);
// BENCH_RUN_LOG=FILE: the run's log (holds and changes of pace) goes to FILE.
//   bench-db-phase          (connection from db_env.h)
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "console/run_log.h"
#include "database/prepare.h"
#include "database/seed_rows.h"
#include "db_env.h"
#include "vendor_api/records.h"

int main() {
  const std::string fid = "F12345";
  const database::StatementBatch rows = database::seedRows(
      vendor::decodeCompany(
          R"({"status":"success","data":{"id":"512","title":"ООО \"Ромашка\"",)"
          R"("description":"Колл-центр","logo":null,"folder":"romashka",)"
          R"("data_reg":"2024-03-01 10:00:00","d_hash":"5f4dcc3b","d_id":"D-512"}})"),
      vendor::decodeUser(
          R"({"status":"success","data":{"id":"77","name":"Иван","surname":"Петров",)"
          R"("email":"admin@romashka.ru","password":"$2y$10$abc",)"
          R"("company_id":"512","data_reg":"2024-03-01 10:05:00","isAdmin":"1"}})"));
  db::Connection db = benchConnection();
  if (const char* log = std::getenv("BENCH_RUN_LOG"); log != nullptr && *log != '\0') {
    console::run_log::open(log);
  }

  const char* online = std::getenv("BENCH_ONLINE");
  if (online != nullptr && std::string(online) == "1") {
    console::orFail(database::prepareDatabaseOnline(db, rows, std::getenv("BENCH_DB"), fid, {}));
    return 0;
  }
  console::orFail(database::prepareDatabase(db, rows, std::getenv("BENCH_DB"), fid));
  return 0;
}
