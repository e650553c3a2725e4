/*
 * Brings a fixed list of tables to InnoDB and utf8_general_ci, altering only what differs. For
 * each table convertEngineAndCollation gets the current values through readMetadata, which asks
 * information_schema or, for a table that the target is yet to create, states what the table will
 * have. Each difference becomes one announced statement run through the target. The first failure
 * ends the work, and a later run reads the values afresh.
 */
#include "database/engine_collation.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "console/console.h"
#include "database/target.h"

namespace database {

namespace {

constexpr std::array<std::string_view, 3> kTelephonyTables = {"cdr", "cel", "queue_log"};

struct TableMetadata {
  std::string engine;
  std::string collation;
};

// The table's engine and collation as information_schema lists them: nothing
// for a table that does not exist. A table that the plan creates has InnoDB and
// the collation of created tables, asked of the server the first time only.
Result<std::vector<TableMetadata>> readMetadata(const Target& target, std::string_view dbname,
                                                std::string_view table,
                                                std::optional<std::string>& createdCollation) {
  // A planned table may not be in information_schema yet, so its values are stated here. As its
  // engine is InnoDB, only a server default other than utf8_general_ci can lead to a conversion.
  if (target.creates(table)) {
    // The caller owns this cache and passes the same one for each table, so several planned tables
    // cost one query.
    if (!createdCollation) {
      Result<std::string> collation = createdTableCollation(target.db());
      if (!collation) return stepFailed(collation.error());
      createdCollation = std::move(collation).value();
    }
    return std::vector<TableMetadata>{{"InnoDB", *createdCollation}};
  }
  // Stays empty for a table that does not exist, and the caller's loop then converts nothing.
  std::vector<TableMetadata> found;
  auto rows = target.db().query(kEngineCollationQuery, {std::string(dbname), std::string(table)});
  if (!rows) return stepFailed(rows.error());
  while (rows->next()) {
    TableMetadata metadata;
    if (Status ok = rows->scan({&metadata.engine, &metadata.collation}); !ok) {
      return stepFailed(ok.error());
    }
    found.push_back(std::move(metadata));
  }
  return found;
}

}  // namespace

Result<std::string> createdTableCollation(db::Connection& db) {
  // The text is empty because only the collation that the server attaches to a utf8 conversion
  // matters.
  auto rows = db.query("SELECT COLLATION(CONVERT('' USING utf8))");
  if (!rows) return rows.error();
  if (!rows->next()) {
    // No row can mean a failed read, so that error is reported before the general one.
    if (Status ok = rows->err(); !ok) return ok.error();
    return Error{"the server named no collation for utf8"};
  }
  return rows->text(0);
}

std::string engineStatement(std::string_view table) {
  // The name goes in unquoted; convertEngineAndCollation passes only names from kTelephonyTables.
  return "ALTER TABLE " + std::string(table) + " ENGINE=InnoDB;";
}

std::string collationStatement(std::string_view table) {
  // CONVERT TO rewrites the text columns as well, where a plain change of the table's default
  // would leave existing columns as they are.
  return "ALTER TABLE " + std::string(table) +
         " CONVERT TO CHARACTER SET utf8 COLLATE utf8_general_ci;";
}

Status convertEngineAndCollation(Target& target, std::string_view dbname) {
  std::optional<std::string> createdCollation;
  for (std::string_view table : kTelephonyTables) {
    // Both values are read before either conversion; neither is read again.
    Result<std::vector<TableMetadata>> metadata =
        readMetadata(target, dbname, table, createdCollation);
    if (!metadata) return metadata.error();
    // The two checks are independent: a MyISAM table in latin1_swedish_ci gets both statements,
    // engine first, and an InnoDB one in that collation gets only the second.
    for (const auto& [engine, collation] : *metadata) {
      if (engine != "InnoDB") {
        Status converted = runAnnounced(
            target, Change::engine, table,
            console::format("Engine таблицы %s не InnoDB! Конвертирую таблицу %s в InnoDB\n",
                            {table, table}),
            {engineStatement(table)}, Announce::schemaChange);
        if (!converted) return converted;
      }
      if (collation != "utf8_general_ci") {
        Status converted =
            runAnnounced(target, Change::collation, table,
                         console::format("Collation таблицы %s не utf8_general_ci! Конвертирую "
                                         "таблицу %s в utf8_general_ci\n",
                                         {table, table}),
                         {collationStatement(table)}, Announce::schemaChange);
        if (!converted) return converted;
      }
    }
  }
  return {};
}

}  // namespace database
