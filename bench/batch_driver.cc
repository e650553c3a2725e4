// The batch runner over N trivial statements, with the spinner the run uses:
// announce, empty line, spinner start, statement, spinner stop, per entry.
//   bench-batch N [SQL]     (SQL defaults to "DO 1"; connection from db_env.h)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "database/batch.h"
#include "db_env.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench-batch N [SQL]\n");
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  const std::string sql = argc == 3 ? argv[2] : "DO 1";

  db::Connection db = benchConnection();
  database::StatementBatch batch;
  for (long i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "s%07ld", i);
    batch.emplace(name, database::Statement{sql});
  }
  database::Target target(db);
  console::orFail(
      database::runBatch(target, batch, "Создаю таблицу ", database::Change::productTable));
  return 0;
}
