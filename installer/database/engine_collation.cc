#include "database/engine_collation.h"

#include <array>
#include <string>

#include "console/console.h"
#include "database/batch.h"

namespace {

constexpr std::array<std::string_view, 3> asteriskTables = {"cdr", "cel", "queue_log"};

constexpr std::string_view kMetadataQuery =
    "SELECT ENGINE, TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
    "TABLE_NAME = ?";

// Prints the message, runs the fixed statement with the spinner turning.
void convert(db::Connection& db, std::string_view message, std::string_view table,
             const std::string& statement, console::Spinner& s) {
  console::printInfof(message, {table, table});
  s.start();
  if (Status ok = db.execute(statement); !ok) console::failGeneral(ok.error());
  s.stop();
}

}  // namespace

void checkEngineAndCollation(db::Connection& db, std::string_view dbname, console::Spinner& s) {
  std::string engine;
  std::string collation;
  for (std::string_view table : asteriskTables) {
    auto rows = db.query(kMetadataQuery, {std::string(dbname), std::string(table)});
    if (!rows) console::failGeneral(rows.error());
    while (rows->next()) {
      if (Status ok = rows->scan({&engine, &collation}); !ok) console::failGeneral(ok.error());
      const std::string name(table);
      if (engine != "InnoDB") {
        convert(db, "Engine таблицы %s не InnoDB! Конвертирую таблицу %s в InnoDB\n", table,
                "ALTER TABLE " + name + " ENGINE=InnoDB;", s);
      }
      if (collation != "utf8_general_ci") {
        convert(db,
                "Collation таблицы %s не utf8_general_ci! Конвертирую таблицу %s в "
                "utf8_general_ci\n",
                table,
                "ALTER TABLE " + name + " CONVERT TO CHARACTER SET utf8 COLLATE utf8_general_ci;",
                s);
      }
    }
    rows->close();
    engine.clear();
    collation.clear();
  }
}
