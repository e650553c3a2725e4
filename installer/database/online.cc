#include "database/online.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "console/run_log.h"
#include "database/engine_collation.h"
#include "database/telephony_tables.h"
#include "database/trigger_views.h"

#include "database/identifier.h"

namespace database {

namespace {

// The numbers of the one row that the server gives back for `sql`, NULL as 0.
Result<std::vector<std::int64_t>> readNumbers(db::Connection& db, const std::string& sql) {
  Result<db::RowSet> rows = db.query(sql);
  if (!rows) return rows.error();
  if (!rows->next()) {
    if (Status failed = rows->err(); !failed) return failed.error();
    return Error{"no row: " + sql};
  }
  std::vector<std::int64_t> numbers;
  for (std::size_t column = 0; column < rows->columnCount(); ++column) {
    Result<std::optional<std::string>> cell = rows->cell(column);
    if (!cell) return cell.error();
    numbers.push_back(cell->has_value() ? std::stoll(**cell) : 0);
  }
  return numbers;
}

// The one number that the server gives back for `sql`, NULL as 0.
Result<std::int64_t> readNumber(db::Connection& db, const std::string& sql) {
  Result<std::vector<std::int64_t>> numbers = readNumbers(db, sql);
  if (!numbers) return numbers.error();
  return numbers->front();
}

// Whether the database of the connection holds a table (or view) of this name.
Result<bool> tableExists(db::Connection& db, std::string_view name) {
  Result<std::int64_t> count =
      readNumber(db, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                     "DATABASE() AND TABLE_NAME = '" + std::string(name) + "'");
  if (!count) return count.error();
  return *count > 0;
}

// Runs a statement that asks for its table without waiting (NOWAIT): while
// another session holds the table the server refuses it at once, and it is
// tried again after a pause, up to pacing.attempts times in all and for no
// longer than those pauses take together: a statement that works for seconds
// before it is refused (an index build refused at its end) tries fewer times.
// Any other failure, or the last refusal, is returned.
Status executeWhenFree(db::Connection& db, const std::string& sql, SwapPacing pacing) {
  // The server's refusal of a table that another session holds.
  constexpr unsigned int kLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT
  const auto deadline = std::chrono::steady_clock::now() + pacing.attempts * pacing.pause;
  Status ran;
  for (int attempt = 0; attempt < pacing.attempts; ++attempt) {
    if (attempt > 0) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(pacing.pause);
    }
    ran = db.execute(sql);
    if (ran || ran.error().code != kLockWaitTimeout) return ran;
  }
  return ran;
}

Result<std::vector<std::string>> columnsOf(db::Connection& db, std::string_view table) {
  Result<db::RowSet> rows = db.query("SHOW COLUMNS FROM " + quoteIdentifier(table));
  if (!rows) return rows.error();
  std::vector<std::string> columns;
  while (rows->next()) {
    Result<std::string> name = rows->text(0);
    if (!name) return name.error();
    columns.push_back(*name);
  }
  if (Status failed = rows->err(); !failed) return failed.error();
  return columns;
}

bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool holds(const std::vector<std::string>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(),
                     [&](const std::string& each) { return sameName(each, name); });
}

// The kept table's columns that the copy writes, as a list for SQL.
std::string columnList(const std::vector<std::string>& columns) {
  std::string list;
  for (const std::string& column : columns) {
    if (!list.empty()) list.append(", ");
    list.append(quoteIdentifier(column));
  }
  return list;
}

}  // namespace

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

std::vector<TableRebuild> tableRebuilds(const Plan& plan) {
  std::vector<TableRebuild> rebuilds;
  for (const PlannedStatement& entry : plan.statements) {
    const bool alters = entry.change == Change::column || entry.change == Change::index ||
                        entry.change == Change::engine || entry.change == Change::collation;
    if (!alters || plan.createdTables.contains(entry.table)) continue;
    auto rebuild = std::find_if(rebuilds.begin(), rebuilds.end(),
                                [&](const TableRebuild& each) { return each.table == entry.table; });
    if (rebuild == rebuilds.end()) {
      rebuilds.push_back({.table = entry.table, .changes = {}});
      rebuild = std::prev(rebuilds.end());
    }
    rebuild->changes.push_back(entry.statement);
    if (entry.change != Change::collation) rebuild->onlyCollation = false;
  }
  return rebuilds;
}

Result<Statement> retargeted(const Statement& change, std::string_view table,
                             std::string_view other) {
  const std::string alter = "ALTER TABLE ";
  for (const std::string& named : {quoteIdentifier(table), std::string(table)}) {
    const std::string prefix = alter + named + " ";
    if (change.sql.starts_with(prefix)) {
      Statement made = change;
      made.sql = alter + quoteIdentifier(other) + " " + change.sql.substr(prefix.size());
      return made;
    }
  }
  return Error{"not a change of table " + std::string(table) + ": " + change.sql};
}

Result<bool> convertedAlready(db::Connection& db, std::string_view table) {
  Result<std::string> collation = createdTableCollation(db);
  if (!collation) return collation.error();
  Result<db::RowSet> rows = db.query(
      "SELECT (SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = ? AND COLLATION_NAME IS NOT NULL AND COLLATION_NAME <> ?) + (SELECT "
      "COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
      "AND TABLE_COLLATION <> ?)",
      {std::string(table), *collation, std::string(table), *collation});
  if (!rows) return rows.error();
  if (!rows->next()) {
    if (Status failed = rows->err(); !failed) return failed.error();
    return Error{"no row of the collations of " + std::string(table)};
  }
  Result<std::string> differing = rows->text(0);
  if (!differing) return differing.error();
  return *differing == "0";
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
  return "RENAME TABLE " + live + " NOWAIT TO " + quoteIdentifier(keptName(table)) + ", " +
         quoteIdentifier(besideName(table)) + " TO " + live;
}

namespace {

// The definitions of the table's indexes but the primary key, in the order in
// which SHOW CREATE TABLE lists them ("KEY `src` (`src`)"), and their names.
struct IndexDefinition {
  std::string name;
  std::string definition;
};
Result<std::vector<IndexDefinition>> secondaryIndexes(db::Connection& db, std::string_view table) {
  Result<db::RowSet> rows = db.query("SHOW CREATE TABLE " + quoteIdentifier(table));
  if (!rows) return rows.error();
  if (!rows->next()) return Error{"SHOW CREATE TABLE " + std::string(table) + ": no row"};
  Result<std::string> created = rows->text(1);
  if (!created) return created.error();
  std::vector<IndexDefinition> indexes;
  size_t at = 0;
  while (at < created->size()) {
    size_t end = created->find('\n', at);
    if (end == std::string::npos) end = created->size();
    std::string line = created->substr(at, end - at);
    at = end + 1;
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    if (!line.empty() && line.back() == ',') line.pop_back();
    for (const char* kind : {"KEY `", "UNIQUE KEY `", "FULLTEXT KEY `", "SPATIAL KEY `"}) {
      if (!line.starts_with(kind)) continue;
      const size_t from = std::string_view(kind).size();
      const size_t to = line.find('`', from);
      indexes.push_back({line.substr(from, to - from), line});
      break;
    }
  }
  return indexes;
}

}  // namespace

Result<OnlineRebuilds> onlineRebuilds(db::Connection& db, const Plan& plan,
                                      const std::set<std::string, std::less<>>& done) {
  OnlineRebuilds online;
  for (TableRebuild& rebuild : tableRebuilds(plan)) {
    if (done.contains(rebuild.table)) continue;
    Result<db::RowSet> rows =
        db.query("SELECT 1 FROM " + quoteIdentifier(rebuild.table) + " LIMIT 1");
    if (!rows) return rows.error();
    const bool holdsRows = rows->next();
    if (Status read = rows->err(); !read) return read.error();
    if (!holdsRows) continue;
    if (rebuild.onlyCollation) {
      Result<bool> converted = convertedAlready(db, rebuild.table);
      if (!converted) return converted.error();
      if (*converted) {
        online.convertedAlready.insert(rebuild.table);
        continue;
      }
    }
    online.rebuilds.push_back(std::move(rebuild));
  }
  return online;
}

Status buildBeside(db::Connection& db, const TableRebuild& rebuild) {
  Result<std::vector<std::string>> statements = besideStatements(rebuild);
  if (!statements) return statements.error();
  const std::string beside = quoteIdentifier(besideName(rebuild.table));
  if (Status dropped = db.execute("DROP TABLE IF EXISTS " + beside); !dropped) return dropped;
  for (const std::string& statement : *statements) {
    if (Status ran = db.execute(statement); !ran) return ran;
  }
  Result<std::vector<IndexDefinition>> indexes = secondaryIndexes(db, besideName(rebuild.table));
  if (!indexes) return indexes.error();
  const std::string book = quoteIdentifier(kIndexBook);
  if (Status made = db.execute("CREATE TABLE IF NOT EXISTS " + book +
                               " (`table_name` VARCHAR(64) NOT NULL, `position` INT NOT NULL, "
                               "`definition` TEXT NOT NULL, PRIMARY KEY (`table_name`, `position`))"
                               " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
      !made) {
    return made;
  }
  if (Status cleared = db.execute("DELETE FROM " + book + " WHERE `table_name` = ?",
                                  {std::string(rebuild.table)});
      !cleared) {
    return cleared;
  }
  if (indexes->empty()) return {};
  std::string drop = "ALTER TABLE " + beside;
  for (size_t i = 0; i < indexes->size(); ++i) {
    const IndexDefinition& index = (*indexes)[i];
    if (Status kept = db.execute("INSERT INTO " + book + " VALUES (?, ?, ?)",
                                 {std::string(rebuild.table), static_cast<std::int64_t>(i),
                                  index.definition});
        !kept) {
      return kept;
    }
    drop += std::string(i == 0 ? " " : ", ") + "DROP INDEX " + quoteIdentifier(index.name);
  }
  return db.execute(drop);
}

Status addSetAsideIndexes(db::Connection& db, std::string_view table, std::string_view onTable,
                          SwapPacing pacing) {
  const std::string book = quoteIdentifier(kIndexBook);
  Result<bool> booked = tableExists(db, kIndexBook);
  if (!booked) return booked.error();
  if (!*booked) return {};
  Result<db::RowSet> rows = db.query(
      "SELECT `definition` FROM " + book + " WHERE `table_name` = ? ORDER BY `position`",
      {std::string(table)});
  if (!rows) return rows.error();
  std::vector<std::string> definitions;
  while (rows->next()) {
    Result<std::string> definition = rows->text(0);
    if (!definition) return definition.error();
    definitions.push_back(*definition);
  }
  if (Status read = rows->err(); !read) return read;
  // Those that the table has already: an earlier run built them and was
  // stopped before it could strike them off.
  Result<std::vector<IndexDefinition>> present = secondaryIndexes(db, onTable);
  if (!present) return present.error();
  std::string add;
  for (const std::string& definition : definitions) {
    const bool there = std::any_of(present->begin(), present->end(), [&](const IndexDefinition& each) {
      return each.definition == definition;
    });
    if (!there) add += std::string(add.empty() ? " " : ", ") + "ADD " + definition;
  }
  if (!add.empty()) {
    const std::string alter = "ALTER TABLE " + quoteIdentifier(onTable) + " NOWAIT" + add +
                              ", ALGORITHM=INPLACE, LOCK=NONE";
    if (Status added = executeWhenFree(db, alter, pacing); !added) return added;
  }
  if (Status struck = db.execute("DELETE FROM " + book + " WHERE `table_name` = ?",
                                 {std::string(table)});
      !struck) {
    return struck;
  }
  Result<std::int64_t> left = readNumber(db, "SELECT COUNT(*) FROM " + book);
  if (!left) return left.error();
  if (*left == 0) return db.execute("DROP TABLE " + book);
  return {};
}

std::string interimName(std::string_view table) {
  std::string name("zorvak_mid_");
  name.append(table);
  return name;
}

std::string secondSwapStatement(std::string_view table) {
  const std::string live = quoteIdentifier(table);
  return "RENAME TABLE " + live + " NOWAIT TO " + quoteIdentifier(interimName(table)) + ", " +
         quoteIdentifier(besideName(table)) + " TO " + live;
}

Status swapIn(db::Connection& db, std::string_view table, SwapPacing pacing) {
  return executeWhenFree(db, swapStatement(table), pacing);
}

Result<RowCopy> rowCopyOf(db::Connection& db, std::string_view table, bool fillsFilename) {
  const std::string kept = keptName(table);
  Result<std::vector<std::string>> keptColumns = columnsOf(db, kept);
  if (!keptColumns) return keptColumns.error();
  Result<std::vector<std::string>> liveColumns = columnsOf(db, table);
  if (!liveColumns) return liveColumns.error();
  RowCopy copy{.table = std::string(table),
               .into = besideName(table),
               .columns = {},
               .numbered = false,
               .fillsFilename = fillsFilename};
  for (const std::string& column : *keptColumns) {
    if (holds(*liveColumns, column)) copy.columns.push_back(column);
  }
  copy.numbered = !holds(*keptColumns, "id");
  Result<std::int64_t> rows = readNumber(db, "SELECT COUNT(*) FROM " + quoteIdentifier(kept));
  if (!rows) return rows.error();
  copy.keptRows = static_cast<std::uint64_t>(*rows);
  if (copy.numbered) {
    copy.keptTopId = *rows;
  } else {
    Result<std::int64_t> top = readNumber(db, "SELECT MAX(`id`) FROM " + quoteIdentifier(kept));
    if (!top) return top.error();
    copy.keptTopId = *top;
  }
  return copy;
}

namespace {

// The one value that the server gives back for `sql`, or none where it gives
// back no row.
Result<std::optional<std::string>> readValue(db::Connection& db, const std::string& sql,
                                             const std::vector<std::string>& values = {}) {
  Result<db::RowSet> rows = db.query(sql, values);
  if (!rows) return rows.error();
  if (!rows->next()) {
    if (Status failed = rows->err(); !failed) return failed.error();
    return std::optional<std::string>();
  }
  return rows->cell(0);
}

}  // namespace

std::string stagedName(std::string_view table) {
  std::string name("zorvak_rows_");
  name.append(table);
  return name;
}

Result<CopySource> copySource(db::Connection& db, const RowCopy& copy,
                              const std::vector<std::string>& columns) {
  const std::string kept = keptName(copy.table);
  if (!copy.numbered) return CopySource{.table = kept, .key = "id"};
  const std::string staged = stagedName(copy.table);
  const CopySource source{.table = staged, .key = "zorvak_row"};
  Result<bool> there = tableExists(db, staged);
  if (!there) return there.error();
  if (*there) {
    // Its one statement either numbered every kept row or none.
    Result<std::int64_t> rows = readNumber(db, "SELECT COUNT(*) FROM " + quoteIdentifier(staged));
    if (!rows) return rows.error();
    if (static_cast<std::uint64_t>(*rows) == copy.keptRows) return source;
    if (Status dropped = db.execute("DROP TABLE " + quoteIdentifier(staged)); !dropped) {
      return dropped.error();
    }
  }
  // The kept columns as they are, numbered in the order in which the server
  // reads the kept table: the order in which ADD `id` numbers a table's rows.
  if (Status numbered = db.execute(
          "CREATE TABLE " + quoteIdentifier(staged) +
          " (`zorvak_row` BIGINT UNSIGNED NOT NULL PRIMARY KEY) ENGINE=InnoDB SELECT "
          "@zorvak_row := @zorvak_row + 1 AS `zorvak_row`, " + columnList(columns) + " FROM " +
          quoteIdentifier(kept) + ", (SELECT @zorvak_row := 0) AS `numbering`");
      !numbered) {
    return numbered.error();
  }
  return source;
}

Status copyKeptRows(db::Connection& db, const RowCopy& copy,
                    const std::function<void(std::uint64_t copied)>& progress,
                    std::size_t batchRows) {
  const std::string into = quoteIdentifier(copy.into);
  // What an earlier copy put in: its statements were whole transactions, so
  // its rows are a beginning of the kept table's order.
  const std::string top = std::to_string(copy.keptTopId);
  Result<std::int64_t> done =
      readNumber(db, "SELECT COUNT(*) FROM " + into + " WHERE `id` <= " + top);
  if (!done) return done.error();
  std::uint64_t copied = static_cast<std::uint64_t>(*done);
  if (copied >= copy.keptRows) return {};

  // The columns read, and those written: the numbered id first, then the
  // kept columns, then filename where the run fills it from recordingfile.
  std::vector<std::string> kept;
  bool hasRecordingfile = false;
  for (const std::string& column : copy.columns) {
    if (copy.fillsFilename && sameName(column, "filename")) continue;
    if (sameName(column, "recordingfile")) hasRecordingfile = true;
    kept.push_back(column);
  }
  Result<CopySource> source = copySource(db, copy, kept);
  if (!source) return source.error();
  const std::string from = quoteIdentifier(source->table);
  const std::string key = quoteIdentifier(source->key);

  std::vector<std::string> written;
  std::string read;
  if (copy.numbered) {
    written.push_back("id");
    read = key + ", ";
  }
  written.insert(written.end(), kept.begin(), kept.end());
  read += columnList(kept);
  if (copy.fillsFilename && hasRecordingfile) {
    written.push_back("filename");
    read += ", `recordingfile`";
  }

  if (Status strict = db.execute(
          "SET SESSION sql_mode = CONCAT_WS(',', @@SESSION.sql_mode, 'STRICT_ALL_TABLES')");
      !strict) {
    return strict;
  }
  // The key of the last row copied (the key of the kept order is the id that
  // the row takes in the live table), none before the first.
  std::optional<std::string> last;
  if (copied > 0) {
    Result<std::optional<std::string>> at =
        readValue(db, "SELECT MAX(`id`) FROM " + into + " WHERE `id` <= " + top);
    if (!at) return at.error();
    last = *at;
  }
  progress(copied);
  // Each statement copies the next batchRows rows in a transaction of its own.
  const std::string insert = "INSERT INTO " + into + " (" + columnList(written) + ") SELECT " +
                             read + " FROM " + from;
  const std::string after = " WHERE " + key + " > ?";
  const std::string bound = "SELECT " + key + " FROM " + from;
  const std::string batch = std::to_string(std::max<std::size_t>(1, batchRows) - 1);
  while (copied < copy.keptRows) {
    std::vector<std::string> lastValue;
    if (last) lastValue.push_back(*last);
    Result<std::optional<std::string>> upper =
        readValue(db, bound + (last ? after : "") + " ORDER BY " + key + " LIMIT 1 OFFSET " + batch,
                  lastValue);
    if (!upper) return upper.error();
    std::string sql = insert;
    std::vector<db::Param> values;
    if (last) {
      sql += after;
      values.emplace_back(*last);
    }
    if (*upper) {
      sql += std::string(last ? " AND " : " WHERE ") + key + " <= ?";
      values.emplace_back(**upper);
    }
    sql += " ORDER BY " + key;
    Result<std::uint64_t> inserted = db.executeBatch(sql, values);
    if (!inserted) return inserted.error();
    copied += *inserted;
    progress(copied);
    if (!*upper) break;
    last = *upper;
  }
  return {};
}

Status verifyCopy(db::Connection& db, const RowCopy& copy) {
  // Each row's copied columns as one text, NULL told apart from any text, in
  // the one character set that both tables' values convert to.
  std::string row = "CONCAT_WS(0x1f";
  for (const std::string& column : copy.columns) {
    if (copy.fillsFilename && sameName(column, "filename")) continue;
    const std::string quoted = quoteIdentifier(column);
    row += ", IFNULL(CONVERT(" + quoted + " USING utf8mb4), 0x1e)";
  }
  row += ")";
  // One scan of each side: its rows and their checksum.
  const std::string sums = "SELECT COUNT(*), SUM(CRC32(" + row + ")) FROM ";
  Result<std::vector<std::int64_t>> kept =
      readNumbers(db, sums + quoteIdentifier(keptName(copy.table)));
  if (!kept) return kept.error();
  Result<std::vector<std::int64_t>> live =
      readNumbers(db, sums + quoteIdentifier(copy.table) + " WHERE `id` <= " +
                          std::to_string(copy.keptTopId));
  if (!live) return live.error();
  if (*kept != *live) {
    return Error{"the copy of " + keptName(copy.table) + " differs: " +
                 std::to_string((*kept)[0]) + " rows kept, " + std::to_string((*live)[0]) +
                 " copied; checksums " + std::to_string((*kept)[1]) + " and " +
                 std::to_string((*live)[1])};
  }
  return {};
}

namespace {

// The run's trigger, on cdr only.
constexpr std::string_view kTriggerTable = "cdr";

// Whether the run's trigger stands on `table`.
Result<bool> triggerOn(db::Connection& db, std::string_view table) {
  Result<std::int64_t> count =
      readNumber(db, "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
                     "DATABASE() AND TRIGGER_NAME = 'before_insert_cdr' AND EVENT_OBJECT_TABLE = '" +
                         std::string(table) + "'");
  if (!count) return count.error();
  return *count > 0;
}

// Runs a statement that has no NOWAIT of its own (CREATE TRIGGER) as
// executeWhenFree runs one that has: the session's wait for a table is made
// none for its attempts, then given back.
Status executeWithoutWaiting(db::Connection& db, const std::string& sql, SwapPacing pacing = {}) {
  Result<std::int64_t> wait = readNumber(db, "SELECT @@SESSION.lock_wait_timeout");
  if (!wait) return wait.error();
  if (Status none = db.execute("SET SESSION lock_wait_timeout = 0"); !none) return none;
  Status ran = executeWhenFree(db, sql, pacing);
  Status restored =
      db.execute("SET SESSION lock_wait_timeout = " + std::to_string(*wait));
  if (!ran) return ran;
  return restored;
}

// The rows that the PBX wrote into the live table while it had no trigger get
// the filename that the trigger would have given them; the kept rows got
// theirs from the copy.
Status makeTrigger(db::Connection& db, const RowCopy& copy) {
  Result<bool> onKept = triggerOn(db, keptName(copy.table));
  if (!onKept) return onKept.error();
  // Trigger names are the database's: the kept table gives its trigger up.
  if (*onKept) {
    if (Status dropped = db.execute("DROP TRIGGER `before_insert_cdr`"); !dropped) return dropped;
  }
  Result<bool> onLive = triggerOn(db, copy.table);
  if (!onLive) return onLive.error();
  if (!*onLive) {
    // Made on the live table, which it needs for itself a moment: never
    // waiting for it, so that no insert queues behind it.
    if (Status made = executeWithoutWaiting(db, filenameTrigger().sql); !made) return made;
  }
  return db.execute("UPDATE `cdr` SET filename=recordingfile WHERE `id` > " +
                    std::to_string(copy.keptTopId));
}

// Moves the rows of `from` that `into` lacks (by id) into `into`.
Status moveMissingRows(db::Connection& db, const std::string& from, const std::string& into) {
  return db.execute("INSERT INTO " + quoteIdentifier(into) + " SELECT `f`.* FROM " +
                    quoteIdentifier(from) + " AS `f` LEFT JOIN " + quoteIdentifier(into) +
                    " AS `i` ON `i`.`id` = `f`.`id` WHERE `i`.`id` IS NULL");
}

// The kept rows go into the table built beside once more, which nobody else
// writes; it gets its indexes there and is swapped in for the live table.
// What the PBX wrote meanwhile is then moved over from the table set aside:
// only then, so that a change of those rows before the swap moves with them.
// Where an earlier run was stopped, this goes on from where it was.
Status copyAndSwapAgain(db::Connection& db, const RowCopy& copy, const RebuildReport& report) {
  const std::string& table = copy.table;
  const std::string interim = interimName(table);
  Result<bool> swappedAgain = tableExists(db, interim);
  if (!swappedAgain) return swappedAgain.error();
  if (!*swappedAgain) {
    Result<std::int64_t> inLive = readNumber(db, "SELECT COUNT(*) FROM " + quoteIdentifier(table) +
                                                     " WHERE `id` <= " + std::to_string(copy.keptTopId));
    if (!inLive) return inLive.error();
    // Copied and swapped in by an earlier run, which went on past it.
    if (static_cast<std::uint64_t>(*inLive) >= copy.keptRows && copy.keptRows > 0) return {};
    Result<bool> there = tableExists(db, copy.into);
    if (!there) return there.error();
    if (!*there) {
      if (Status made = db.execute("CREATE TABLE " + quoteIdentifier(copy.into) + " LIKE " +
                                   quoteIdentifier(table));
          !made) {
        return made;
      }
    }
    report.progress(table, 0, copy.keptRows);
    Status copied = copyKeptRows(db, copy, [&](std::uint64_t rows) {
      report.progress(table, rows, copy.keptRows);
    });
    if (!copied) return copied;
    report.line("Строю индексы таблицы " + table + "...");
    if (Status indexed = addSetAsideIndexes(db, table, copy.into); !indexed) return indexed;
    // Above every id that the live table gives until the swap.
    Result<std::int64_t> top = readNumber(db, "SELECT MAX(`id`) FROM " + quoteIdentifier(table));
    if (!top) return top.error();
    Result<std::int64_t> next = readNumber(
        db, "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
            "AND TABLE_NAME = '" + table + "'");
    if (!next) return next.error();
    const std::int64_t firstNew = std::max(*top + 1, *next) + 100000;
    if (Status set = db.execute("ALTER TABLE " + quoteIdentifier(copy.into) +
                                " AUTO_INCREMENT = " + std::to_string(firstNew));
        !set) {
      return set;
    }
    report.line("Ставлю перестроенную таблицу " + table + " на место рабочей...");
    if (Status swapped = executeWhenFree(db, secondSwapStatement(table), {}); !swapped) {
      return swapped;
    }
  }
  report.line("Переношу в таблицу " + table + " записи, сделанные во время копирования...");
  if (Status moved = moveMissingRows(db, interim, table); !moved) return moved;
  return db.execute("DROP TABLE " + quoteIdentifier(interim));
}

// Copies, swaps in, makes the trigger where the run has one, and verifies.
Status finishCopy(db::Connection& db, const RowCopy& copy, bool makesTrigger,
                  const RebuildReport& report) {
  if (Status copied = copyAndSwapAgain(db, copy, report); !copied) return copied;
  if (makesTrigger) {
    if (Status made = makeTrigger(db, copy); !made) return made;
  }
  if (Status verified = verifyCopy(db, copy); !verified) return verified;
  if (Status dropped = db.execute("DROP TABLE IF EXISTS " + quoteIdentifier(stagedName(copy.table)));
      !dropped) {
    return dropped;
  }
  report.line("Таблица " + copy.table + " перестроена: " + std::to_string(copy.keptRows) +
              " строк скопировано. Прежняя таблица сохранена как " + keptName(copy.table) +
              "; когда она больше не нужна: DROP TABLE " + quoteIdentifier(keptName(copy.table)) +
              ";");
  return {};
}

}  // namespace

Status rebuildTable(db::Connection& db, const TableRebuild& rebuild, bool fillsFilename,
                    const RebuildReport& report) {
  const std::string& table = rebuild.table;
  report.line("Перестраиваю таблицу " + table + " рядом с рабочей...");
  if (Status built = buildBeside(db, rebuild); !built) return built;
  // Above every id that the live table's rows have or will take at the swap,
  // with room for the rows the PBX writes until then.
  Result<std::int64_t> count = readNumber(db, "SELECT COUNT(*) FROM " + quoteIdentifier(table));
  if (!count) return count.error();
  Result<std::vector<std::string>> columns = columnsOf(db, table);
  if (!columns) return columns.error();
  std::int64_t top = *count;
  if (holds(*columns, "id")) {
    Result<std::int64_t> maxId = readNumber(db, "SELECT MAX(`id`) FROM " + quoteIdentifier(table));
    if (!maxId) return maxId.error();
    top = std::max(top, *maxId);
  }
  const std::int64_t firstNew = top + std::max<std::int64_t>(100000, top / 10) + 1;
  if (Status set = db.execute("ALTER TABLE " + quoteIdentifier(besideName(table)) +
                              " AUTO_INCREMENT = " + std::to_string(firstNew));
      !set) {
    return set;
  }
  if (Status swapped = swapIn(db, table); !swapped) return swapped;
  Result<RowCopy> copy = rowCopyOf(db, table, fillsFilename);
  if (!copy) return copy.error();
  if (copy->keptTopId >= firstNew) {
    return Error{"the PBX wrote more rows into " + table + " before the swap than were left room for"};
  }
  Result<bool> hadTrigger = triggerOn(db, keptName(table));
  if (!hadTrigger) return hadTrigger.error();
  const bool makesTrigger = table == kTriggerTable && (fillsFilename || *hadTrigger);
  return finishCopy(db, *copy, makesTrigger, report);
}

Status finishKeptTable(db::Connection& db, std::string_view table, const RebuildReport& report) {
  report.line("Продолжаю перестройку таблицы " + std::string(table) + "...");
  Result<std::vector<std::string>> keptColumns = columnsOf(db, keptName(table));
  if (!keptColumns) return keptColumns.error();
  Result<bool> onKept = triggerOn(db, keptName(table));
  if (!onKept) return onKept.error();
  Result<bool> onLive = triggerOn(db, table);
  if (!onLive) return onLive.error();
  // The run fills filename where it makes the trigger: the table had
  // recordingfile and no trigger of the run's, which is still on the kept
  // table until the copy ends.
  const bool isTriggerTable = table == kTriggerTable;
  const bool hadRecordingfile = holds(*keptColumns, "recordingfile");
  const bool fillsFilename = isTriggerTable && hadRecordingfile && !*onKept && !*onLive;
  Result<RowCopy> copy = rowCopyOf(db, table, fillsFilename);
  if (!copy) return copy.error();
  const bool makesTrigger = isTriggerTable && (hadRecordingfile || *onKept);
  return finishCopy(db, *copy, makesTrigger, report);
}

Result<std::vector<std::string>> keptTables(db::Connection& db) {
  std::vector<std::string> kept;
  for (const auto& [table, statement] : telephonyTables()) {
    Result<bool> exists = tableExists(db, keptName(table));
    if (!exists) return exists.error();
    if (*exists) kept.push_back(table);
  }
  return kept;
}

}  // namespace database
