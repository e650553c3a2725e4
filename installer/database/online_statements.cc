#include "database/online.h"

#include "database/identifier.h"
#include "database/online_parts.h"

namespace database {

// The statements that a rebuild sends, each made by one function, which the
// ladder calls with what it has read and plannedBeforeTheIndexes with what stands for it
// until the run reads it.
std::string dropTable(std::string_view name) { return "DROP TABLE IF EXISTS " + quoteIdentifier(name); }

std::string autoIncrementFrom(std::string_view table, const std::string& first) {
  return "ALTER TABLE " + quoteIdentifier(table) + " AUTO_INCREMENT = " + first;
}

std::string createLike(std::string_view table, std::string_view like) {
  return "CREATE TABLE IF NOT EXISTS " + quoteIdentifier(table) + " LIKE " + quoteIdentifier(like);
}

std::string indexBookTable() {
  return "CREATE TABLE IF NOT EXISTS " + quoteIdentifier(kIndexBook) +
         " (`table_name` VARCHAR(64) NOT NULL, `position` INT NOT NULL, "
         "`definition` TEXT NOT NULL, PRIMARY KEY (`table_name`, `position`))"
         " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
}

std::string indexBookCleared() {
  return "DELETE FROM " + quoteIdentifier(kIndexBook) + " WHERE `table_name` = ?";
}

std::string indexBookEntry() { return "INSERT INTO " + quoteIdentifier(kIndexBook) + " VALUES (?, ?, ?)"; }

// `drops`: "DROP INDEX `a`, DROP INDEX `b`".
std::string indexesDropped(std::string_view table, const std::string& drops) {
  return "ALTER TABLE " + quoteIdentifier(table) + " " + drops;
}

// `adds`: "ADD KEY `a` (`a`), ADD KEY `b` (`b`)". Sent without waiting for
// the table (executeWithoutWaiting), so that InnoDB still waits for its rows:
// under NOWAIT a build was refused at its end whenever the server's statistics
// thread held the table's statistics, and began again.
std::string indexesAdded(std::string_view table, const std::string& adds) {
  return "ALTER TABLE " + quoteIdentifier(table) + " " + adds +
         ", ALGORITHM=INPLACE, LOCK=NONE";
}

// The kept rows numbered, made empty: the number, then the kept columns
// (`columns`, a list for SQL) as the kept table has them.
std::string numberedTable(std::string_view table, const std::string& columns) {
  return "CREATE TABLE " + quoteIdentifier(stagedName(table)) +
         " (`zorvak_row` BIGINT UNSIGNED NOT NULL PRIMARY KEY) ENGINE=InnoDB SELECT 0 AS `zorvak_row`, " +
         columns + " FROM " + quoteIdentifier(keptName(table)) + " LIMIT 0";
}

// One batch of the copy: `where` bounds the batch by the key of `from`.
std::string rowsCopied(std::string_view into, const std::string& written, const std::string& read,
                       const std::string& from, const std::string& where, const std::string& key) {
  return "INSERT INTO " + quoteIdentifier(into) + " (" + written + ") SELECT " + read + " FROM " +
         from + where + " ORDER BY " + key;
}

// One batch of the move, the ids above the first value up to the second.
std::string rowsMoved(std::string_view table, const std::string& written, const std::string& read) {
  return "INSERT INTO " + quoteIdentifier(table) + " (" + written + ") SELECT " + read + " FROM " +
         quoteIdentifier(interimName(table)) + " WHERE `id` > ? AND `id` <= ? ORDER BY `id`";
}

// The values of one batch of the move put back as the table set aside holds
// them (`assignments`: "`l`.`c` = `m`.`c`, …"), the ids above the first value
// up to the second.
std::string rowsPutBack(std::string_view table, const std::string& assignments) {
  return "UPDATE " + quoteIdentifier(table) + " AS `l` JOIN " +
         quoteIdentifier(interimName(table)) + " AS `m` ON `l`.`id` = `m`.`id` SET " +
         assignments + " WHERE `m`.`id` > ? AND `m`.`id` <= ?";
}

std::string interimTriggerDropped() {
  return "DROP TRIGGER IF EXISTS " + quoteIdentifier(kInterimTrigger);
}

std::string besideName(std::string_view table) {
  std::string name("zorvak_new_");
  name.append(table);
  return name;
}

std::string keptName(std::string_view table) {
  std::string name("zorvak_old_");
  name.append(table);
  return name;
}

std::string interimName(std::string_view table) {
  std::string name("zorvak_mid_");
  name.append(table);
  return name;
}

std::string stagedName(std::string_view table) {
  std::string name("zorvak_rows_");
  name.append(table);
  return name;
}

Result<std::vector<std::string>> besideStatements(const TableRebuild& rebuild) {
  std::vector<std::string> statements = {"CREATE TABLE " +
                                         quoteIdentifier(besideName(rebuild.table)) + " LIKE " +
                                         quoteIdentifier(rebuild.table)};
  for (const Statement& change : rebuild.changes) {
    Result<Statement> statement = retargeted(change, rebuild.table, besideName(rebuild.table));
    if (!statement) return statement.error();
    statements.push_back(statement->sql);
  }
  return statements;
}

std::string swapStatement(std::string_view table) {
  const std::string live = quoteIdentifier(table);
  return "RENAME TABLE " + live + " TO " + quoteIdentifier(keptName(table)) + ", " +
         quoteIdentifier(besideName(table)) + " TO " + live;
}

std::string secondSwapStatement(std::string_view table) {
  const std::string live = quoteIdentifier(table);
  return "RENAME TABLE " + live + " TO " + quoteIdentifier(interimName(table)) + ", " +
         quoteIdentifier(besideName(table)) + " TO " + live;
}

std::string fillStatement(std::string_view table) {
  return "UPDATE " + quoteIdentifier(table) +
         " SET `filename` = `recordingfile` WHERE `id` > ? AND `id` <= ?";
}

}  // namespace database
