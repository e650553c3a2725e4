#include "database/engine_collation.h"

#include <array>

#include "console/console.h"
#include "database/batch.h"

namespace {

constexpr std::array<std::string_view, 3> kTelephonyTables = {"cdr", "cel", "queue_log"};

constexpr std::string_view kMetadataQuery =
    "SELECT ENGINE, TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
    "TABLE_NAME = ?";

}  // namespace

std::string engineStatement(std::string_view table) {
  return "ALTER TABLE " + std::string(table) + " ENGINE=InnoDB;";
}

std::string collationStatement(std::string_view table) {
  return "ALTER TABLE " + std::string(table) +
         " CONVERT TO CHARACTER SET utf8 COLLATE utf8_general_ci;";
}

void convertEngineAndCollation(db::Connection& db, std::string_view dbname) {
  for (std::string_view table : kTelephonyTables) {
    auto rows = db.query(kMetadataQuery, {std::string(dbname), std::string(table)});
    if (!rows) console::failGeneral(rows.error());
    while (rows->next()) {
      // Both values are read before either conversion; neither is read again.
      std::string engine;
      std::string collation;
      if (Status ok = rows->scan({&engine, &collation}); !ok) console::failGeneral(ok.error());
      if (engine != "InnoDB") {
        runAnnounced(
            db,
            console::format("Engine таблицы %s не InnoDB! Конвертирую таблицу %s в InnoDB\n",
                            {table, table}),
            {engineStatement(table)}, Announce::schemaChange);
      }
      if (collation != "utf8_general_ci") {
        runAnnounced(db,
                     console::format("Collation таблицы %s не utf8_general_ci! Конвертирую "
                                     "таблицу %s в utf8_general_ci\n",
                                     {table, table}),
                     {collationStatement(table)}, Announce::schemaChange);
      }
    }
  }
}
