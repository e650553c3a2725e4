#include "database/online.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "console/console.h"
#include "console/run_log.h"
#include "database/engine_collation.h"
#include "database/readiness.h"
#include "database/telephony_tables.h"
#include "database/trigger_views.h"

#include "database/identifier.h"
#include "database/listing.h"
#include "database/numbering.h"
#include "database/online_facts.h"
#include "database/pacing.h"

namespace database {

namespace {

// The numbers of the one row that the server gives back for `sql`, NULL as 0.
Result<std::vector<std::int64_t>> readNumbers(db::Connection& db, const std::string& sql,
                                              const std::vector<std::string>& values = {}) {
  Result<Rows> rows = readRows(db, sql, values);
  if (!rows) return rows.error();
  if (rows->empty()) return Error{"no row: " + sql};
  std::vector<std::int64_t> numbers;
  for (const std::optional<std::string>& cell : rows->front()) {
    numbers.push_back(cell ? std::stoll(*cell) : 0);
  }
  return numbers;
}

// The one number that the server gives back for `sql`, NULL as 0.
Result<std::int64_t> readNumber(db::Connection& db, const std::string& sql) {
  Result<std::vector<std::int64_t>> numbers = readNumbers(db, sql);
  if (!numbers) return numbers.error();
  return numbers->front();
}

// The one value that the server gives back for `sql`, or none where it gives
// back no row.
Result<std::optional<std::string>> readValue(db::Connection& db, const std::string& sql,
                                             const std::vector<std::string>& values = {}) {
  Result<Rows> rows = readRows(db, sql, values);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<std::string>();
  return rows->front().front();
}

// The rows whose `key` is above `after` and up to `upTo` (either none: no
// bound): " WHERE `key` > ? AND `key` <= ?" or as much of it as the bounds
// given need, and the values of its placeholders.
struct KeyRange {
  std::string where;
  std::vector<std::string> values;
};
KeyRange keyRange(std::string_view key, const std::optional<std::string>& after,
                  const std::optional<std::string>& upTo) {
  KeyRange range;
  const std::string quoted = quoteIdentifier(key);
  if (after) {
    range.where = " WHERE " + quoted + " > ?";
    range.values.push_back(*after);
  }
  if (upTo) {
    range.where += (after ? " AND " : " WHERE ") + quoted + " <= ?";
    range.values.push_back(*upTo);
  }
  return range;
}

// The key that ends the next `rows` rows of `table` in the order of `key`,
// of those in the range; none where fewer rows are left.
Result<std::optional<std::string>> batchEnd(db::Connection& db, std::string_view table,
                                            std::string_view key, std::size_t rows,
                                            const std::optional<std::string>& after,
                                            const std::optional<std::string>& upTo = std::nullopt) {
  const KeyRange range = keyRange(key, after, upTo);
  const std::string quoted = quoteIdentifier(key);
  return readValue(db,
                   "SELECT " + quoted + " FROM " + quoteIdentifier(table) + range.where +
                       " ORDER BY " + quoted + " LIMIT 1 OFFSET " + std::to_string(rows - 1),
                   range.values);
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
// `afterFailure`, where given, runs after each failure, before anything else.
Status executeWhenFree(db::Connection& db, const std::string& sql, SwapPacing pacing,
                       const std::function<Status()>& afterFailure = {}) {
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
    if (ran) return ran;
    if (afterFailure) {
      if (Status mended = afterFailure(); !mended) return mended;
    }
    if (ran.error().code != kLockWaitTimeout) return ran;
  }
  return ran;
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

// The statements that a rebuild sends, each made by one function, which the
// ladder calls with what it has read and rebuildPlan with what stands for it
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

// `adds`: "ADD KEY `a` (`a`), ADD KEY `b` (`b`)".
std::string indexesAdded(std::string_view table, const std::string& adds) {
  return "ALTER TABLE " + quoteIdentifier(table) + " NOWAIT " + adds +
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

constexpr std::string_view kTriggerDropped = "DROP TRIGGER `before_insert_cdr`";

std::string interimTriggerDropped() {
  return "DROP TRIGGER IF EXISTS " + quoteIdentifier(kInterimTrigger);
}

// The values of `expressions` in one row as one text that tells every value
// apart, byte for byte: each value's bytes in hexadecimal, in the one character
// set that both sides of a comparison convert to, NULL as N, between commas.
std::string rowText(const std::vector<std::string>& expressions) {
  std::string row = "CONCAT_WS(','";
  for (const std::string& expression : expressions) {
    row += ", IFNULL(HEX(CONVERT(" + expression + " USING utf8mb4)), 'N')";
  }
  return row + ")";
}

// The rows that a checksum reads in one statement: a scan of a whole table
// would hold one read view (and the server's purge of old row versions) for
// as long as it runs.
constexpr std::size_t kSumRows = 100000;

// The rows of `from` whose `key` is above `above` and up to `upTo` (either
// none: no bound), and two checksums of their texts, a CRC32 and the first 32
// bits of an MD5, each summed over the rows, so that the order of the rows
// does not count and two differing rows almost never agree in both. Read
// kSumRows rows of the key at a time and added up; a table without a key
// (`key` empty) in one statement.
Result<std::vector<std::int64_t>> rowSums(db::Connection& db,
                                          const std::vector<std::string>& expressions,
                                          const std::string& from, const std::string& key,
                                          std::optional<std::int64_t> above = std::nullopt,
                                          std::optional<std::int64_t> upTo = std::nullopt) {
  const std::string row = rowText(expressions);
  auto sums = [&](const KeyRange& range) {
    return readNumbers(db, "SELECT COUNT(*), SUM(CRC32(`r`)), SUM(CAST(CONV(LEFT(MD5(`r`), 8), "
                           "16, 10) AS UNSIGNED)) FROM (SELECT " + row + " AS `r` FROM " +
                           quoteIdentifier(from) + range.where + ") AS `rows`",
                       range.values);
  };
  if (key.empty()) return sums({});
  auto text = [](std::optional<std::int64_t> number) {
    return number ? std::optional<std::string>(std::to_string(*number)) : std::nullopt;
  };
  std::vector<std::int64_t> total(3, 0);
  std::optional<std::string> low = text(above);
  while (true) {
    Result<std::optional<std::string>> end = batchEnd(db, from, key, kSumRows, low, text(upTo));
    if (!end) return end.error();
    const std::optional<std::string> high = *end ? *end : text(upTo);
    Result<std::vector<std::int64_t>> part = sums(keyRange(key, low, high));
    if (!part) return part.error();
    for (std::size_t each = 0; each < total.size(); ++each) total[each] += (*part)[each];
    if (!*end) return total;
    low = high;
  }
}

std::string sumsText(const std::vector<std::int64_t>& sums) {
  return std::to_string(sums[0]) + " rows, checksums " + std::to_string(sums[1]) + "/" +
         std::to_string(sums[2]);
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
  const std::string beside = besideName(rebuild.table);
  if (Status dropped = db.execute(dropTable(beside)); !dropped) return dropped;
  for (const std::string& statement : *statements) {
    if (Status ran = db.execute(statement); !ran) return ran;
  }
  Result<std::vector<IndexDefinition>> all = secondaryIndexes(db, besideName(rebuild.table));
  if (!all) return all.error();
  // A UNIQUE key stays: the table built beside takes the PBX's records from
  // the first swap on, and a writer that counts on the key must find it there.
  Result<std::vector<IndexDefinition>> indexes = std::vector<IndexDefinition>();
  for (const IndexDefinition& index : *all) {
    if (!index.definition.starts_with("UNIQUE KEY ")) indexes->push_back(index);
  }
  if (Status made = db.execute(indexBookTable()); !made) return made;
  if (Status cleared = db.execute(indexBookCleared(), {std::string(rebuild.table)}); !cleared) {
    return cleared;
  }
  if (indexes->empty()) return {};
  std::string drops;
  for (size_t i = 0; i < indexes->size(); ++i) {
    const IndexDefinition& index = (*indexes)[i];
    if (Status kept = db.execute(indexBookEntry(),
                                 {std::string(rebuild.table), static_cast<std::int64_t>(i),
                                  index.definition});
        !kept) {
      return kept;
    }
    drops += std::string(i == 0 ? "" : ", ") + "DROP INDEX " + quoteIdentifier(index.name);
  }
  return db.execute(indexesDropped(beside, drops));
}


Status addSetAsideIndexes(db::Connection& db, std::string_view table, std::string_view onTable,
                          SwapPacing pacing, bool strike) {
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
  for (const std::string& definition : definitions) {
    const bool there = std::any_of(present->begin(), present->end(), [&](const IndexDefinition& each) {
      return each.definition == definition;
    });
    if (there) continue;
    Result<ServerWait> held = waitForTheServer(db, "index build on " + std::string(onTable));
    if (!held) return held.error();
    if (Status added = executeWhenFree(db, indexesAdded(onTable, "ADD " + definition), pacing);
        !added) {
      return added;
    }
  }
  if (!strike) return {};
  return strikeSetAsideIndexes(db, table);
}

Status strikeSetAsideIndexes(db::Connection& db, std::string_view table) {
  const std::string book = quoteIdentifier(kIndexBook);
  Result<bool> booked = tableExists(db, kIndexBook);
  if (!booked) return booked.error();
  if (!*booked) return {};
  if (Status struck = db.execute(indexBookCleared(), {std::string(table)}); !struck) return struck;
  Result<std::int64_t> left = readNumber(db, "SELECT COUNT(*) FROM " + book);
  if (!left) return left.error();
  if (*left == 0) return db.execute(dropTable(kIndexBook));
  return {};
}

std::string fillStatement(std::string_view table) {
  return "UPDATE " + quoteIdentifier(table) +
         " SET `filename` = `recordingfile` WHERE `id` > ? AND `id` <= ?";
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

namespace {

// One token of a statement: where it starts and ends, and whether it is a
// plain word (a keyword or an unquoted name).
struct Token {
  std::size_t from = 0;
  std::size_t to = 0;
  bool word = false;
};

// The tokens of `text` up to `most` of them: words, quoted names and strings
// (`…`, '…', "…", a doubled quote or a backslash inside), and any other
// character alone; blanks and /* comments */ between them left out.
std::vector<Token> tokensOf(std::string_view text, std::size_t most) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  auto isWord = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  while (at < text.size() && tokens.size() < most) {
    const char c = text[at];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++at;
    } else if (text.substr(at, 2) == "/*") {
      const std::size_t end = text.find("*/", at + 2);
      at = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '`' || c == '\'' || c == '"') {
      std::size_t end = at + 1;
      while (end < text.size()) {
        if (c != '`' && text[end] == '\\') {
          end += 2;
        } else if (text[end] == c && end + 1 < text.size() && text[end + 1] == c) {
          end += 2;
        } else if (text[end] == c) {
          break;
        } else {
          ++end;
        }
      }
      tokens.push_back({at, std::min(end + 1, text.size()), false});
      at = std::min(end + 1, text.size());
    } else if (isWord(c)) {
      std::size_t end = at;
      while (end < text.size() && isWord(text[end])) ++end;
      tokens.push_back({at, end, true});
      at = end;
    } else {
      tokens.push_back({at, at + 1, false});
      ++at;
    }
  }
  return tokens;
}

}  // namespace

Result<std::string> triggerRetargeted(std::string_view statement,
                                      std::optional<std::string_view> name,
                                      std::string_view table) {
  const std::vector<Token> tokens = tokensOf(statement, 64);
  auto is = [&](std::size_t at, std::string_view word) {
    return at < tokens.size() && tokens[at].word && sameName(statement.substr(tokens[at].from, tokens[at].to - tokens[at].from), word);
  };
  auto refused = [&] {
    return Error{"not a CREATE TRIGGER statement: " + std::string(statement.substr(0, 200))};
  };
  // CREATE [OR REPLACE] [DEFINER = …] TRIGGER [IF NOT EXISTS] name
  // {BEFORE | AFTER} {INSERT | UPDATE | DELETE} ON table …
  if (!is(0, "CREATE")) return refused();
  std::size_t at = 1;
  while (at < tokens.size() && !is(at, "TRIGGER")) ++at;
  if (at == tokens.size()) return refused();
  ++at;
  if (is(at, "IF") && is(at + 1, "NOT") && is(at + 2, "EXISTS")) at += 3;
  // A name, or a database's name, a dot and a name.
  auto nameAt = [&](std::size_t first) -> std::optional<std::size_t> {
    if (first >= tokens.size()) return std::nullopt;
    if (first + 2 < tokens.size() && statement[tokens[first + 1].from] == '.' &&
        tokens[first + 1].to == tokens[first + 1].from + 1) {
      return first + 2;
    }
    return first;
  };
  const std::optional<std::size_t> nameEnd = nameAt(at);
  if (!nameEnd) return refused();
  const std::size_t nameFrom = at;
  at = *nameEnd + 1;
  if (!(is(at, "BEFORE") || is(at, "AFTER"))) return refused();
  if (!(is(at + 1, "INSERT") || is(at + 1, "UPDATE") || is(at + 1, "DELETE"))) return refused();
  if (!is(at + 2, "ON")) return refused();
  const std::size_t tableFrom = at + 3;
  const std::optional<std::size_t> tableEnd = nameAt(tableFrom);
  if (!tableEnd) return refused();
  std::string made(statement.substr(0, tokens[nameFrom].from));
  made += name ? quoteIdentifier(*name)
               : std::string(statement.substr(tokens[nameFrom].from,
                                              tokens[*nameEnd].to - tokens[nameFrom].from));
  made += statement.substr(tokens[*nameEnd].to, tokens[tableFrom].from - tokens[*nameEnd].to);
  made += quoteIdentifier(table);
  made += statement.substr(tokens[*tableEnd].to);
  return made;
}

// A swap's RENAME of two pairs can be left half made by the server: refused
// at its second pair (the table beside is InnoDB, and a NOWAIT rename does not
// wait for the rows of its statistics, which the server's own statistics
// thread writes after a copy), MariaDB 10.11 may leave its first pair renamed
// when that table is MyISAM. The live table is then missing and every insert
// of the PBX fails. Where `table` is missing while `away` (the name that the
// swap gives it) and the table beside are both there, `away` is renamed back
// at once, waiting for its locks as any RENAME does.
Status undoHalfSwap(db::Connection& db, std::string_view table, std::string_view away) {
  Result<bool> live = tableExists(db, table);
  if (!live) return live.error();
  if (*live) return {};
  Result<bool> setAside = tableExists(db, away);
  if (!setAside) return setAside.error();
  Result<bool> beside = tableExists(db, besideName(table));
  if (!beside) return beside.error();
  if (!*setAside || !*beside) return {};
  const std::string back =
      "RENAME TABLE " + quoteIdentifier(away) + " TO " + quoteIdentifier(table);
  console::run_log::write("online", "the swap of " + std::string(table) +
                                         " was left half made by the server: " + back);
  Status renamed;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (renamed = db.execute(back); renamed) return renamed;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return stepFailed(renamed.error(),
                    "Сервер БД оставил замену таблицы " + std::string(table) +
                        " сделанной наполовину: таблицы " + std::string(table) +
                        " нет, её записи в " + std::string(away) +
                        ", и вернуть её не удалось.\nЧто делать: сразу выполните RENAME TABLE " +
                        quoteIdentifier(away) + " TO " + quoteIdentifier(table) +
                        " и запустите установку с --online ещё раз.\n",
                    std::string(console::kYellow));
}

Status swapIn(db::Connection& db, std::string_view table, SwapPacing pacing) {
  return executeWhenFree(db, swapStatement(table), pacing,
                         [&] { return undoHalfSwap(db, table, keptName(table)); });
}

Result<RowCopy> rowCopyOf(db::Connection& db, const RebuildRecord& record) {
  const std::string& table = record.table;
  Result<std::vector<std::string>> keptColumns = columnsOf(db, keptName(table));
  if (!keptColumns) return keptColumns.error();
  Result<std::vector<std::string>> liveColumns = columnsOf(db, table);
  if (!liveColumns) return liveColumns.error();
  RowCopy copy{.table = table,
               .into = besideName(table),
               .columns = {},
               .zeroed = {},
               .numbered = record.numbered,
               .fillsFilename = record.fillsFilename,
               .keptRows = record.keptRows,
               .keptTopId = record.keptTopId};
  for (const std::string& column : *keptColumns) {
    if (holds(*liveColumns, column)) copy.columns.push_back(column);
  }
  Result<std::vector<RequiredColumn>> required = requiredColumnsOf(db, table);
  if (!required) return required.error();
  for (RequiredColumn& column : *required) {
    if (holds(copy.columns, column.name) || (copy.numbered && sameName(column.name, "id"))) {
      continue;
    }
    if (copy.fillsFilename && sameName(column.name, "filename")) continue;
    copy.zeroed.push_back(std::move(column));
  }
  return copy;
}


std::string stagedName(std::string_view table) {
  std::string name("zorvak_rows_");
  name.append(table);
  return name;
}

Result<CopySource> copySource(db::Connection& db, const RowCopy& copy,
                              const std::vector<std::string>& columns,
                              const std::function<Status()>& mayGoOn, std::size_t numberingRows,
                              const std::function<void(std::uint64_t)>& numberedSoFar) {
  if (!copy.numbered) return CopySource{.table = keptName(copy.table), .key = "id"};
  const std::string staged = stagedName(copy.table);
  const CopySource source{.table = staged, .key = "zorvak_row"};
  // Each piece numbers its rows in a transaction of its own, so the rows an
  // earlier run numbered are 1 to their count; anything else is made again.
  Result<bool> there = tableExists(db, staged);
  if (!there) return there.error();
  std::optional<std::uint64_t> numbered;  // none: the numbering starts anew
  if (*there) {
    Result<std::vector<std::int64_t>> rows = readNumbers(
        db, "SELECT COUNT(*), COALESCE(MAX(`zorvak_row`), 0) FROM " + quoteIdentifier(staged));
    if (!rows) return rows.error();
    if ((*rows)[0] == (*rows)[1] && static_cast<std::uint64_t>((*rows)[0]) <= copy.keptRows) {
      numbered = static_cast<std::uint64_t>((*rows)[0]);
    } else if (Status dropped = db.execute(dropTable(staged)); !dropped) {
      return dropped.error();
    }
  }
  const std::string list = columnList(columns);
  if (!numbered) {
    if (Status made = db.execute(numberedTable(copy.table, list)); !made) return made.error();
  }
  if (Status walked = numberKeptRows(db, copy, columns, numbered.value_or(0), numberingRows,
                                     mayGoOn, numberedSoFar);
      !walked) {
    return walked.error();
  }
  return source;
}

Status copyKeptRows(db::Connection& db, const RowCopy& copy, RebuildRecord& record,
                    const std::function<void(std::uint64_t copied)>& progress,
                    const std::function<Status()>& mayGoOn, std::size_t batchRows,
                    std::size_t numberingRows,
                    const std::function<void(std::uint64_t numbered)>& numberedSoFar) {
  if (record.copiedRows >= copy.keptRows) return {};

  // The columns read, and those written: the numbered id first, then the
  // kept columns, then filename where the run fills it from recordingfile.
  std::vector<std::string> kept;
  bool hasRecordingfile = false;
  for (const std::string& column : copy.columns) {
    if (copy.fillsFilename && sameName(column, "filename")) continue;
    if (sameName(column, "recordingfile")) hasRecordingfile = true;
    kept.push_back(column);
  }
  Result<CopySource> source = copySource(db, copy, kept, mayGoOn, numberingRows, numberedSoFar);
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
  for (const RequiredColumn& column : copy.zeroed) {
    written.push_back(column.name);
    read += ", " + column.zero;
  }

  // Strict for the copy alone: a value that the live table's columns cannot
  // hold fails the copy instead of being changed. The session's own mode
  // comes back with the copy's end, so that what follows (the trigger above
  // all) is made under it.
  Result<std::optional<std::string>> mode = readValue(db, "SELECT @@SESSION.sql_mode");
  if (!mode) return mode.error();
  if (Status strict = db.execute(
          "SET SESSION sql_mode = CONCAT_WS(',', @@SESSION.sql_mode, 'STRICT_ALL_TABLES')");
      !strict) {
    return strict;
  }
  auto sessionMode = [&] {
    return db.execute("SET SESSION sql_mode = ?", {mode->value_or("")});
  };
  // The key of the last row copied (the key of the kept order is the id that
  // the row takes in the live table), none before the first.
  std::optional<std::string> last;
  if (record.copiedRows > 0) last = std::to_string(record.copiedTo);
  progress(record.copiedRows);
  // Each statement copies the next batchRows rows in a transaction of its
  // own, which also records how far the copy has come.
  CopyPace pace{.rows = std::max<std::size_t>(1, batchRows), .most = std::max<std::size_t>(1, batchRows)};
  while (record.copiedRows < copy.keptRows) {
    Result<std::optional<std::string>> upper =
        batchEnd(db, source->table, source->key, pace.rows, last);
    if (!upper) return upper.error();
    const KeyRange range = keyRange(source->key, last, *upper);
    const std::vector<db::Param> values(range.values.begin(), range.values.end());
    const std::string sql = rowsCopied(copy.into, columnList(written), read, from, range.where, key);
    if (Status goesOn = mayGoOn(); !goesOn) {
      (void)sessionMode();
      return goesOn;
    }
    Result<ServerWait> held = waitForTheServer(db, "copy of " + copy.table);
    if (!held) {
      (void)sessionMode();
      return held.error();
    }
    if (held->heldToTheEnd) pace.rows = std::min<std::size_t>(pace.rows, 100);
    if (Status begun = db.execute("START TRANSACTION"); !begun) return begun;
    const auto started = std::chrono::steady_clock::now();
    Result<std::uint64_t> inserted = db.executeBatch(sql, values);
    if (!inserted) {
      (void)db.execute("ROLLBACK");
      (void)sessionMode();
      return inserted.error();
    }
    RebuildRecord advanced = record;
    advanced.copiedRows += *inserted;
    advanced.copiedTo = *upper ? std::stoll(**upper) : copy.keptTopId;
    if (Status noted = writeRecord(db, advanced); !noted) {
      (void)db.execute("ROLLBACK");
      return noted;
    }
    if (Status committed = db.execute("COMMIT"); !committed) return committed;
    record = advanced;
    pace.after(copy.table, std::chrono::steady_clock::now() - started);
    progress(record.copiedRows);
    if (!*upper) break;
    last = *upper;
  }
  logHolds();
  return sessionMode();
}

Status verifyCopy(db::Connection& db, const RowCopy& copy) {
  // The kept values against the copy's, byte for byte: filename, where the
  // copy fills it, against the kept recordingfile; a numbered row's id
  // against the number it was given in the kept order.
  std::vector<std::string> kept;
  std::vector<std::string> live;
  for (const std::string& column : copy.columns) {
    if (copy.fillsFilename && sameName(column, "filename")) continue;
    kept.push_back(quoteIdentifier(column));
  }
  live = kept;
  // The live table has filename: the run's steps gave it one.
  if (copy.fillsFilename && holds(copy.columns, "recordingfile")) {
    kept.push_back("`recordingfile`");
    live.push_back("`filename`");
  }
  const std::string keptTable = keptName(copy.table);
  auto differs = [&](const std::string& what, const std::vector<std::int64_t>& expected,
                     const std::vector<std::int64_t>& found) -> Status {
    if (expected == found) return {};
    return Error{"the copy of " + keptTable + " differs (" + what + "): " + sumsText(expected) +
                 " kept, " + sumsText(found) + " copied"};
  };
  Result<std::vector<std::int64_t>> keptSums =
      rowSums(db, kept, keptTable, copy.numbered ? "" : "id");
  if (!keptSums) return keptSums.error();
  Result<std::vector<std::int64_t>> liveValues =
      rowSums(db, live, copy.into, "id", std::nullopt, copy.keptTopId);
  if (!liveValues) return liveValues.error();
  if (Status same = differs("values", *keptSums, *liveValues); !same) return same;
  if (!copy.numbered) return {};
  // The numbering: each numbered row's id is the number it was given, while
  // the numbered rows are there (an earlier run checked them before it
  // dropped them).
  Result<bool> staged = tableExists(db, stagedName(copy.table));
  if (!staged) return staged.error();
  if (!*staged) return {};
  std::vector<std::string> numberedKept = {"`zorvak_row`"};
  std::vector<std::string> numberedLive = {"`id`"};
  for (const std::string& column : copy.columns) {
    if (copy.fillsFilename && sameName(column, "filename")) continue;
    numberedKept.push_back(quoteIdentifier(column));
    numberedLive.push_back(quoteIdentifier(column));
  }
  Result<std::vector<std::int64_t>> stagedSums =
      rowSums(db, numberedKept, stagedName(copy.table), "zorvak_row");
  if (!stagedSums) return stagedSums.error();
  Result<std::vector<std::int64_t>> liveSums =
      rowSums(db, numberedLive, copy.into, "id", std::nullopt, copy.keptTopId);
  if (!liveSums) return liveSums.error();
  return differs("numbering", *stagedSums, *liveSums);
}

namespace {

// The run's trigger, on cdr only.
constexpr std::string_view kTriggerTable = "cdr";

// Whether the trigger named before_insert_cdr stands on `table`.
Result<bool> triggerOn(db::Connection& db, std::string_view table) {
  Result<std::int64_t> count =
      readNumber(db, "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
                     "DATABASE() AND TRIGGER_NAME = 'before_insert_cdr' AND EVENT_OBJECT_TABLE = '" +
                         std::string(table) + "'");
  if (!count) return count.error();
  return *count > 0;
}

// The trigger named before_insert_cdr on `table` as the server keeps it, or
// none: what it does, and what makes it again as it was (SHOW CREATE TRIGGER).
Result<std::optional<FoundTrigger>> triggerFoundOn(db::Connection& db, std::string_view table) {
  Result<db::RowSet> rows = db.query(
      "SELECT ACTION_TIMING, EVENT_MANIPULATION, ACTION_STATEMENT FROM "
      "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND TRIGGER_NAME = "
      "'before_insert_cdr' AND EVENT_OBJECT_TABLE = ?",
      {std::string(table)});
  if (!rows) return rows.error();
  if (!rows->next()) {
    if (Status read = rows->err(); !read) return read.error();
    return std::optional<FoundTrigger>();
  }
  FoundTrigger found;
  for (auto [column, field] : {std::pair{0, &found.timing}, std::pair{1, &found.event},
                               std::pair{2, &found.body}}) {
    Result<std::string> text = rows->text(static_cast<std::size_t>(column));
    if (!text) return text.error();
    *field = *text;
  }
  // Trigger, sql_mode, SQL Original Statement, character_set_client,
  // collation_connection, Database Collation, Created.
  Result<Rows> shown = readRows(db, "SHOW CREATE TRIGGER `before_insert_cdr`");
  if (!shown) return shown.error();
  if (shown->empty() || shown->front().size() < 5) {
    return Error{"SHOW CREATE TRIGGER before_insert_cdr: no row"};
  }
  const std::vector<std::optional<std::string>>& row = shown->front();
  found.sqlMode = row[1].value_or("");
  found.statement = row[2].value_or("");
  found.charset = row[3].value_or("");
  found.collation = row[4].value_or("");
  return std::optional<FoundTrigger>(std::move(found));
}

// The statement of the trigger that the record puts on the live table: the
// run's own where the run makes it, otherwise the one the table had, as the
// server kept it (or, in a record of an older installer, from its parts).
std::string triggerStatement(const RebuildRecord& record) {
  if (record.fillsFilename || !record.trigger) return filenameTrigger().sql;
  if (!record.trigger->statement.empty()) return record.trigger->statement;
  return "CREATE TRIGGER `before_insert_cdr` " + record.trigger->timing + " " +
         record.trigger->event + " ON " + quoteIdentifier(record.table) + " FOR EACH ROW " +
         record.trigger->body;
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

// A name of a character set or collation as the server gives it.
bool plainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// The record's trigger made as `name` (none: its own name) on `onTable`,
// never waiting for the table. The table's own trigger is made under the
// sql_mode, client character set and connection collation it was made with,
// its text sent in that character set, so that SHOW CREATE TRIGGER shows it
// as it was but for its table; the session then gets its own back. The run's
// trigger is made under the session's own, as the run makes it.
Status makeTrigger(db::Connection& db, const RebuildRecord& record,
                   std::optional<std::string_view> name, std::string_view onTable) {
  Result<std::string> statement = triggerRetargeted(triggerStatement(record), name, onTable);
  if (!statement) return statement.error();
  if (record.fillsFilename || !record.trigger || record.trigger->statement.empty()) {
    return executeWithoutWaiting(db, *statement);
  }
  const FoundTrigger& found = *record.trigger;
  if (!plainName(found.charset) || !plainName(found.collation)) {
    return Error{"the trigger of " + record.table + " names an unknown character set: " +
                 found.charset + "/" + found.collation};
  }
  Result<Rows> session = readRows(
      db, "SELECT @@SESSION.sql_mode, @@SESSION.character_set_client, "
          "@@SESSION.collation_connection, @@SESSION.character_set_results");
  if (!session) return session.error();
  if (session->empty()) return Error{"the server sent no session settings"};
  const std::vector<std::optional<std::string>> own = session->front();
  for (std::size_t at : {1, 2, 3}) {
    if (own[at] && !plainName(*own[at])) return Error{"an unknown session setting: " + *own[at]};
  }
  std::string text = *statement;
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    // Its bytes in the trigger's own character set, as the server converts them.
    if (Status raw = db.execute("SET SESSION character_set_results = NULL"); !raw) return raw;
    Result<std::optional<std::string>> converted =
        readValue(db, "SELECT CONVERT(? USING " + found.charset + ")", {text});
    if (!converted) return converted.error();
    if (!*converted) return Error{"the trigger's text has no form in " + found.charset};
    text = **converted;
  }
  Status set = db.execute("SET SESSION sql_mode = ?", {found.sqlMode});
  if (set) {
    set = db.execute("SET SESSION character_set_client = " + found.charset +
                     ", collation_connection = " + found.collation);
  }
  Status made = set ? executeWithoutWaiting(db, text) : set;
  Status restored = db.execute(
      "SET SESSION character_set_client = " + own[1].value_or("utf8mb4") +
      ", collation_connection = " + own[2].value_or("utf8mb4_general_ci") +
      ", character_set_results = " + own[3].value_or("NULL"));
  if (restored) restored = db.execute("SET SESSION sql_mode = ?", {own[0].value_or("")});
  if (!made) return made;
  return restored;
}

// The record at its next stage, written.
Status advance(db::Connection& db, RebuildRecord& record, Stage next) {
  RebuildRecord advanced = record;
  advanced.stage = next;
  if (Status written = writeRecord(db, advanced); !written) return written;
  record = advanced;
  return {};
}

// Runs `batch` in a READ COMMITTED transaction of its own, which also writes
// `record` as `batch` left it: the step and its record commit together or not
// at all. READ COMMITTED locks the rows the statement writes and no gap beside
// them, so that the PBX's inserts never wait behind it.
Status inTransaction(db::Connection& db, RebuildRecord& record,
                     const std::function<Status(RebuildRecord& advanced)>& batch) {
  if (Status level = db.execute("SET TRANSACTION ISOLATION LEVEL READ COMMITTED"); !level) {
    return level;
  }
  if (Status begun = db.execute("START TRANSACTION"); !begun) return begun;
  RebuildRecord advanced = record;
  Status done = batch(advanced);
  if (done) done = writeRecord(db, advanced);
  if (!done) {
    (void)db.execute("ROLLBACK");
    return done;
  }
  if (Status committed = db.execute("COMMIT"); !committed) return committed;
  record = advanced;
  return {};
}

// Stage building, from the start: the table built beside with the plan's
// changes, counting its ids from above every id the live table's rows have or
// will take before the swap.
// The highest id that the live table's rows have or will take when numbered:
// its greatest id, or its row count where that is greater or it has no id.
Result<std::int64_t> liveTopId(db::Connection& db, std::string_view table) {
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
  return top;
}

// The table built beside counts its ids from above `top`, with room for what
// the PBX writes before the swap.
Status countFromAbove(db::Connection& db, RebuildRecord& record, std::int64_t top) {
  record.firstNewId = top + std::max<std::int64_t>(100000, top / 10) + 1;
  return db.execute(autoIncrementFrom(besideName(record.table), std::to_string(record.firstNewId)));
}

Status buildStage(db::Connection& db, const TableRebuild& rebuild, RebuildRecord& record) {
  const std::string& table = rebuild.table;
  if (Status built = buildBeside(db, rebuild); !built) return built;
  Result<std::int64_t> top = liveTopId(db, table);
  if (!top) return top.error();
  if (Status set = countFromAbove(db, record, *top); !set) return set;
  if (record.makesTrigger()) {
    // From the first swap to the second the PBX writes into this table: the
    // trigger stands on it too, under a name of its own, since the kept table
    // keeps the trigger's.
    if (Status dropped = db.execute(interimTriggerDropped()); !dropped) return dropped;
    if (Status made = makeTrigger(db, record, kInterimTrigger, besideName(table)); !made) {
      return made;
    }
  }
  return advance(db, record, Stage::swapping);
}

// Stage swapping: the RENAME is made whole or not at all, so the kept table's
// name tells whether an earlier run made it. The kept table is never written
// again: what the copy needs is read from it once and recorded.
Status carryGainedColumns(db::Connection& db, const std::string& table, const RebuildReport& report);
Status carryGainedIndexes(db::Connection& db, const std::string& table, const RebuildReport& report,
                          bool setAside);

Status swapStage(db::Connection& db, RebuildRecord& record, const RebuildReport& report) {
  const std::string& table = record.table;
  const std::string kept = keptName(table);
  // A run stopped right after the server left its swap half made.
  if (Status mended = undoHalfSwap(db, table, kept); !mended) return mended;
  Result<bool> swapped = tableExists(db, kept);
  if (!swapped) return swapped.error();
  if (!*swapped) {
    // Nothing stale is swapped in: where the PBX has taken ids up to those the
    // table beside was to count from (a run stopped here, the PBX writing
    // meanwhile), it counts from above them, recorded before the swap.
    if (Status carried = carryGainedColumns(db, table, report); !carried) return carried;
    if (Status carried = carryGainedIndexes(db, table, report, true); !carried) return carried;
    Result<std::int64_t> top = liveTopId(db, table);
    if (!top) return top.error();
    if (*top >= record.firstNewId) {
      if (Status raised = countFromAbove(db, record, *top); !raised) return raised;
      if (Status recorded = writeRecord(db, record); !recorded) return recorded;
    }
    if (Status made = swapIn(db, table); !made) return made;
  }
  Result<std::vector<std::string>> keptColumns = columnsOf(db, kept);
  if (!keptColumns) return keptColumns.error();
  Result<std::int64_t> rows = readNumber(db, "SELECT COUNT(*) FROM " + quoteIdentifier(kept));
  if (!rows) return rows.error();
  record.numbered = !holds(*keptColumns, "id");
  record.keptRows = static_cast<std::uint64_t>(*rows);
  if (record.numbered) {
    record.keptTopId = *rows;
  } else {
    Result<std::int64_t> top = readNumber(db, "SELECT MAX(`id`) FROM " + quoteIdentifier(kept));
    if (!top) return top.error();
    record.keptTopId = *top;
  }
  if (record.keptTopId >= record.firstNewId) {
    return Error{"the PBX wrote more rows into " + table + " before the swap than were left room for"};
  }
  return advance(db, record, Stage::copying);
}

// Whether the server's disk has room for the copy's next statement beyond
// the PBX's reserve; where it has not, the copy stops with what to do.
Status roomLeft(const RebuildReport& report, std::string_view table) {
  if (!report.freeRoom) return {};
  std::optional<FreeRoom> room = report.freeRoom();
  if (!room || room->free >= kRoomReserve) return {};
  return stepFailed(
      Error{"the copy of " + std::string(table) + " stopped: " + std::to_string(room->free) +
            " bytes free in " + room->directory},
      "Копирование строк таблицы " + std::string(table) + " остановлено: на диске сервера БД (" +
          room->directory + ") свободно " + console::byteSizeText(room->free) + ", меньше " +
          console::byteSizeText(kRoomReserve) + ", которые оставлены для записей АТС.\n"
          "Что делать: освободите место и запустите установку с --online ещё раз: она продолжит "
          "копирование с того места, где оно остановлено.\n",
      std::string(console::kYellow));
}

// Stage copying: the kept rows go into the table built beside once more,
// which nobody else writes, from where the record says the copy has come.
Status copyStage(db::Connection& db, RebuildRecord& record, const RebuildReport& report) {
  const std::string& table = record.table;
  Result<RowCopy> copy = rowCopyOf(db, record);
  if (!copy) return copy.error();
  if (Status made = db.execute(createLike(copy->into, table)); !made) return made;
  report.progress(table, record.copiedRows, copy->keptRows);
  Status copied = copyKeptRows(
      db, *copy, record, [&](std::uint64_t rows) { report.progress(table, rows, copy->keptRows); },
      [&] { return roomLeft(report, table); }, kCopyBatchRows, report.numberingRows,
      [&](std::uint64_t rows) { report.numbering(table, rows, copy->keptRows); });
  if (!copied) return copied;
  return advance(db, record, Stage::indexing);
}

// Stage indexing: the indexes set aside, built on the copy; an index an
// earlier run built is not built again.
Status indexStage(db::Connection& db, RebuildRecord& record, const RebuildReport& report) {
  // The copy is verified first, while nobody else writes it and before it
  // is exposed: what differs is thrown away with it, and copied anew by the
  // next run (the definitions of the indexes set aside are kept until all are
  // built).
  Result<RowCopy> copy = rowCopyOf(db, record);
  if (!copy) return copy.error();
  if (Status verified = verifyCopy(db, *copy); !verified) {
    const std::string kept = keptName(record.table);
    const std::string beside = besideName(record.table);
    Status reset = db.execute(dropTable(beside));
    if (reset) reset = db.execute(dropTable(stagedName(record.table)));
    RebuildRecord again = record;
    again.stage = Stage::copying;
    again.copiedRows = 0;
    again.copiedTo = 0;
    if (reset) reset = writeRecord(db, again);
    if (!reset) return reset;
    record = again;
    return stepFailed(
        verified.error(),
        "Копия строк таблицы " + kept + " в " + beside + " не совпала с ними (число строк или "
        "контрольные суммы). Рабочая таблица " + record.table + " этим не затронута: записи АТС "
        "идут в неё, как шли; копия удалена.\nЧто делать: запустите установку с --online ещё раз: "
        "она скопирует строки " + kept + " заново.\n",
        std::string(console::kYellow));
  }
  report.line("Строю индексы таблицы " + record.table + "...");
  // The definitions stay until the copy is swapped in: a copy made anew
  // before then (its table dropped by hand) is given its indexes again.
  if (Status indexed = addSetAsideIndexes(db, record.table, besideName(record.table), {}, false);
      !indexed) {
    return indexed;
  }
  return advance(db, record, Stage::secondSwap);
}

Result<std::vector<std::string>> columnsNotBeside(db::Connection& db, std::string_view table);

// The definition of `column` as SHOW CREATE TABLE of `table` gives it
// ("`pbx_tag` varchar(20) DEFAULT NULL").
Result<std::string> columnDefinition(db::Connection& db, std::string_view table,
                                     std::string_view column) {
  Result<Rows> shown = readRows(db, "SHOW CREATE TABLE " + quoteIdentifier(table));
  if (!shown) return shown.error();
  if (shown->empty() || shown->front().size() < 2) return Error{"SHOW CREATE TABLE: no row"};
  const std::string created = shown->front()[1].value_or("");
  const std::string start = "\n  " + quoteIdentifier(column) + " ";
  const std::size_t at = created.find(start);
  if (at == std::string::npos) return Error{"no column " + std::string(column) + " in " + std::string(table)};
  std::string line = created.substr(at + 3, created.find('\n', at + 1) - at - 3);
  if (!line.empty() && line.back() == ',') line.pop_back();
  return line;
}

// The columns that the live table gained since the table beside was made
// (the PBX's own upgrade, while a run was stopped or paused), added to the
// table beside as the live table has them, just before it is swapped in: no
// insert that names one fails from the swap on, and the values follow with
// the rows (the copy and the move take every column that both tables have).
Status carryGainedColumns(db::Connection& db, const std::string& table, const RebuildReport& report) {
  Result<std::vector<std::string>> gained = columnsNotBeside(db, table);
  if (!gained) return gained.error();
  for (const std::string& column : *gained) {
    Result<std::string> definition = columnDefinition(db, table, column);
    if (!definition) return definition.error();
    report.line("Таблица " + table + " получила поле " + column + ": добавляю его в " +
                besideName(table) + "...");
    if (Status added = db.execute("ALTER TABLE " + quoteIdentifier(besideName(table)) +
                                  " ADD COLUMN " + *definition);
        !added) {
      return added;
    }
  }
  return {};
}

// The indexes that the live table gained since the table beside was made (an
// administrator's, while a run was stopped or paused): those it has under a
// name that neither the table beside nor the indexes set aside for it hold.
Result<std::vector<IndexDefinition>> indexesNotBeside(db::Connection& db, std::string_view table) {
  Result<std::vector<IndexDefinition>> live = secondaryIndexes(db, table);
  if (!live) return live.error();
  Result<std::vector<IndexDefinition>> built = secondaryIndexes(db, besideName(table));
  if (!built) return built.error();
  std::vector<std::string> names;
  for (const IndexDefinition& each : *built) names.push_back(each.name);
  Result<bool> booked = tableExists(db, kIndexBook);
  if (!booked) return booked.error();
  if (*booked) {
    Result<Rows> setAside = readRows(
        db, "SELECT `definition` FROM " + quoteIdentifier(kIndexBook) + " WHERE `table_name` = ?",
        {std::string(table)});
    if (!setAside) return setAside.error();
    for (const auto& row : *setAside) {
      const std::string definition = row.empty() ? "" : row[0].value_or("");
      const std::size_t from = definition.find('`');
      const std::size_t to = definition.find('`', from + 1);
      if (from != std::string::npos && to != std::string::npos) {
        names.push_back(definition.substr(from + 1, to - from - 1));
      }
    }
  }
  std::vector<IndexDefinition> gained;
  for (const IndexDefinition& index : *live) {
    if (!holds(names, index.name)) gained.push_back(index);
  }
  return gained;
}

// Each such index goes with the table beside before it is swapped in, so that
// none is lost at the swap: at the first swap set aside with the others (the
// table beside is built without them, and they are built on the copy); at the
// second, built on the copy, which nobody else writes yet.
Status carryGainedIndexes(db::Connection& db, const std::string& table, const RebuildReport& report,
                          bool setAside) {
  Result<std::vector<IndexDefinition>> gained = indexesNotBeside(db, table);
  if (!gained) return gained.error();
  for (const IndexDefinition& index : *gained) {
    report.line("Таблица " + table + " получила индекс " + index.name + ": добавляю его в " +
                besideName(table) + "...");
    if (setAside) {
      Result<std::int64_t> next = readNumber(
          db, "SELECT COALESCE(MAX(`position`) + 1, 0) FROM " + quoteIdentifier(kIndexBook) +
                  " WHERE `table_name` = '" + table + "'");
      if (!next) return next.error();
      if (Status kept = db.execute(indexBookEntry(), {table, *next, index.definition}); !kept) {
        return kept;
      }
      continue;
    }
    Result<ServerWait> held = waitForTheServer(db, "index build on " + besideName(table));
    if (!held) return held.error();
    if (Status added = executeWhenFree(db, indexesAdded(besideName(table), "ADD " + index.definition),
                                       {});
        !added) {
      return added;
    }
  }
  return {};
}

// Stage secondSwap: the copy swapped in for the table that took the PBX's
// records meanwhile, which is set aside and never written again; its rows are
// counted and recorded for the move. As at the first swap, the name of the
// table set aside tells whether an earlier run made the RENAME.
Status secondSwapStage(db::Connection& db, RebuildRecord& record, const RebuildReport& report) {
  const std::string& table = record.table;
  const std::string interim = interimName(table);
  if (Status mended = undoHalfSwap(db, table, interim); !mended) return mended;
  Result<bool> swapped = tableExists(db, interim);
  if (!swapped) return swapped.error();
  if (!*swapped) {
    // Above every id that the live table gives until the swap.
    Result<std::int64_t> top = readNumber(db, "SELECT MAX(`id`) FROM " + quoteIdentifier(table));
    if (!top) return top.error();
    Result<std::int64_t> next = readNumber(
        db, "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
            "AND TABLE_NAME = '" + table + "'");
    if (!next) return next.error();
    const std::int64_t firstNew = std::max(*top + 1, *next) + 100000;
    if (Status set = db.execute(autoIncrementFrom(besideName(table), std::to_string(firstNew)));
        !set) {
      return set;
    }
    // Nothing stale is swapped in: a column that the live table gained since
    // the copy was made (the PBX's own upgrade) is added to the copy, its
    // records' values following with the move, so that no insert naming it
    // fails from the swap on.
    if (Status carried = carryGainedColumns(db, table, report); !carried) return carried;
    if (Status carried = carryGainedIndexes(db, table, report, false); !carried) return carried;
    if (record.makesTrigger()) {
      // The copy takes the PBX's records from this swap on: the trigger goes
      // onto it under its own name, which the kept table (nobody writes it)
      // gives up first.
      Result<bool> onKept = triggerOn(db, keptName(table));
      if (!onKept) return onKept.error();
      if (*onKept) {
        if (Status dropped = db.execute(std::string(kTriggerDropped)); !dropped) return dropped;
      }
      Result<bool> onCopy = triggerOn(db, besideName(table));
      if (!onCopy) return onCopy.error();
      if (!*onCopy) {
        if (Status made = makeTrigger(db, record, std::nullopt, besideName(table)); !made) {
          return made;
        }
      }
    }
    report.line("Ставлю перестроенную таблицу " + table + " на место рабочей...");
    // The records of the meanwhile follow the swap at once: both wait for a
    // server that is not loaded (an index build just ended may have filled
    // the redo log).
    Result<ServerWait> held = waitForTheServer(db, "second swap of " + table);
    if (!held) return held.error();
    if (Status made = executeWhenFree(db, secondSwapStatement(table), {},
                                      [&] { return undoHalfSwap(db, table, interim); });
        !made) {
      return made;
    }
  }
  Result<std::vector<std::int64_t>> rows =
      readNumbers(db, "SELECT COUNT(*), MAX(`id`) FROM " + quoteIdentifier(interim));
  if (!rows) return rows.error();
  record.midRows = static_cast<std::uint64_t>((*rows)[0]);
  record.midTopId = (*rows)[1];
  return advance(db, record, Stage::moving);
}

// The columns of the records moved, as the table set aside holds them, and
// what each takes in the live table: filename from recordingfile where the
// run fills it, since the trigger was not on the table the PBX wrote.
struct MovedColumns {
  std::string written;
  std::string read;
  // What is compared: the values set aside, and those in the live table.
  std::vector<std::string> setAside;
  std::vector<std::string> placed;
  // The values set aside put back on the records moved, after the live
  // table's trigger has had them a second time: "`l`.`c` = `m`.`c`, …".
  std::string putBack;
};
Result<MovedColumns> movedColumns(db::Connection& db, const RebuildRecord& record) {
  const std::string interim = interimName(record.table);
  Result<std::vector<std::string>> from = columnsOf(db, interim);
  if (!from) return from.error();
  Result<std::vector<std::string>> into = columnsOf(db, record.table);
  if (!into) return into.error();
  MovedColumns moved;
  std::vector<std::string> written;
  std::vector<std::string> read;
  for (const std::string& column : *from) {
    if (!holds(*into, column)) {
      return stepFailed(
          Error{"the column " + column + " of " + interim + " is not in " + record.table},
          "В таблице " + interim + " есть поле " + column + ", которого нет в " + record.table +
              ": её записи не перенести без потерь. Ничего не удалено.\nДобавьте поле " + column +
              " в " + record.table + " и запустите установку с --online ещё раз.\n",
          std::string(console::kYellow));
    }
    moved.placed.push_back(quoteIdentifier(column));
    const bool filled = record.fillsFilename && sameName(column, "filename") &&
                        holds(*from, "recordingfile");
    moved.setAside.push_back(filled ? "`recordingfile`" : quoteIdentifier(column));
    if (record.fillsFilename && sameName(column, "filename")) continue;
    written.push_back(column);
    read.push_back(quoteIdentifier(column));
  }
  if (record.fillsFilename && holds(*from, "recordingfile") && holds(*from, "filename")) {
    written.push_back("filename");
    read.push_back("`recordingfile`");
  }
  moved.written = columnList(written);
  for (const std::string& each : read) moved.read += (moved.read.empty() ? "" : ", ") + each;
  for (std::size_t at = 0; at < moved.placed.size(); ++at) {
    if (moved.placed[at] == "`id`") continue;
    moved.putBack += std::string(moved.putBack.empty() ? "" : ", ") + "`l`." + moved.placed[at] +
                     " = `m`." + moved.setAside[at];
  }
  return moved;
}

// Stage moving: the PBX's records of the meanwhile go over by id range, a
// batch a READ COMMITTED transaction that also records how far the move has
// come; then every one of them is looked for in the live table, byte for
// byte. A record that cannot be placed stops the run and nothing is dropped.
Status moveStage(db::Connection& db, RebuildRecord& record, const RebuildReport& report) {
  const std::string& table = record.table;
  const std::string interim = interimName(table);
  report.line("Переношу в таблицу " + table + " записи, сделанные во время копирования...");
  Result<MovedColumns> columns = movedColumns(db, record);
  if (!columns) return columns.error();
  const std::string insert = rowsMoved(table, columns->written, columns->read);
  // The records set aside have had the trigger once, as the PBX wrote them;
  // the live table's trigger acts on them again as they are moved, and their
  // values as they were are put back in the same transaction.
  Result<bool> triggered = triggerOn(db, table);
  if (!triggered) return triggered.error();
  const std::string putBack = rowsPutBack(table, columns->putBack);
  constexpr unsigned int kDuplicateKey = 1062;  // ER_DUP_ENTRY
  while (record.movedTo < record.midTopId) {
    Result<std::optional<std::string>> end = batchEnd(db, interim, "id", kMoveBatchRows,
                                                          std::to_string(record.movedTo),
                                                          std::to_string(record.midTopId));
    if (!end) return end.error();
    const std::int64_t upTo = *end ? std::stoll(**end) : record.midTopId;
    // Each batch holds the live table's AUTO-INC lock while it runs: the
    // PBX's inserts wait for it, so it runs on a server that is not loaded.
    Result<ServerWait> held = waitForTheServer(db, "move of " + table);
    if (!held) return held.error();
    Status moved = inTransaction(db, record, [&](RebuildRecord& advanced) -> Status {
      Result<std::uint64_t> rows = db.executeBatch(insert, {advanced.movedTo, upTo});
      if (!rows) return rows.error();
      if (*triggered && !columns->putBack.empty()) {
        if (Status back = db.execute(putBack, {advanced.movedTo, upTo}); !back) return back;
      }
      // The batch is verified in its own transaction, which holds the rows
      // it wrote: what the PBX or a retention job does to them once it has
      // committed is theirs.
      Result<std::vector<std::int64_t>> setAside =
          rowSums(db, columns->setAside, interim, "id", advanced.movedTo, upTo);
      if (!setAside) return setAside.error();
      // The live table holds the kept rows below the records set aside.
      Result<std::vector<std::int64_t>> placed = rowSums(
          db, columns->placed, table, "id", std::max(advanced.movedTo, record.keptTopId), upTo);
      if (!placed) return placed.error();
      if (*setAside != *placed || static_cast<std::uint64_t>((*setAside)[0]) != *rows) {
        return stepFailed(
            Error{"the records of " + interim + " from id " +
                  std::to_string(advanced.movedTo + 1) + " to " + std::to_string(upTo) +
                  " differ in " + table + ": " + sumsText(*setAside) + " set aside, " +
                  sumsText(*placed) + " placed"},
            "Записи из " + interim + " (id от " + std::to_string(advanced.movedTo + 1) + " до " +
                std::to_string(upTo) + ") встали бы в таблицу " + table + " не такими, какими "
                "были: их перенос отменён, ничего не удалено.\nЧто делать: сверьте поля " +
                interim + " и " + table + " (их типы и триггеры) и запустите установку с --online "
                "ещё раз.\n",
            std::string(console::kYellow));
      }
      advanced.movedRows += *rows;
      advanced.movedTo = upTo;
      return {};
    });
    if (!moved && moved.error().code == kDuplicateKey) {
      return stepFailed(
          moved.error(),
          "Запись из " + interim + " (id от " + std::to_string(record.movedTo + 1) + " до " +
              std::to_string(upTo) + ") не встаёт в таблицу " + table + ": там уже есть запись с "
              "тем же ключом. Ничего не удалено.\nСверьте эти записи в " + interim + " и " + table +
              ", уберите лишнюю и запустите установку с --online ещё раз.\n",
          std::string(console::kYellow));
    }
    if (!moved) return moved;
  }
  // Every record set aside was moved.
  if (record.movedRows != record.midRows) {
    return stepFailed(
        Error{"the records of " + interim + " are not all in " + table + ": " +
              std::to_string(record.midRows) + " set aside, " + std::to_string(record.movedRows) +
              " moved"},
        "Не все записи из " + interim + " нашлись в таблице " + table + ". Ничего не удалено.\n"
        "Сверьте записи " + interim + " с " + table + " и запустите установку с --online ещё "
        "раз.\n",
        std::string(console::kYellow));
  }
  return advance(db, record, Stage::trigger);
}

// Stage trigger: the records set aside are all accounted for, so their table
// goes. Then, on cdr, the trigger, which the first swap took to the kept table with it (a
// trigger's name is the database's), is dropped there and made on the live
// table, never waiting for it, under the session's own sql_mode: the run's
// trigger where the run makes it, otherwise the table's own as it was. What it
// is comes from the record alone, so a run stopped between the two finishes
// it the same.
Status triggerStage(db::Connection& db, RebuildRecord& record, const RebuildReport& report) {
  const std::string& table = record.table;
  if (record.rebuilt()) {
    if (Status dropped = db.execute(dropTable(interimName(table))); !dropped) return dropped;
    if (Status struck = strikeSetAsideIndexes(db, table); !struck) return struck;
    if (!record.makesTrigger()) return advance(db, record, Stage::verifying);
    Result<bool> onKept = triggerOn(db, keptName(table));
    if (!onKept) return onKept.error();
    if (*onKept) {
      if (Status dropped = db.execute(std::string(kTriggerDropped)); !dropped) return dropped;
    }
    report.line("Создаю триггер before_insert_cdr на таблице " + table + "...");
  }
  Result<bool> onLive = triggerOn(db, table);
  if (!onLive) return onLive.error();
  if (!*onLive) {
    if (Status made = makeTrigger(db, record, std::nullopt, table); !made) return made;
  }
  if (!record.fillsFilename) return advance(db, record, Stage::verifying);
  // The records the PBX wrote between the second swap and the trigger: those
  // above the ones copied and moved, up to the last one written without it.
  Result<std::int64_t> top = readNumber(db, "SELECT MAX(`id`) FROM " + quoteIdentifier(table));
  if (!top) return top.error();
  record.filledTo = std::max(record.keptTopId, record.midTopId);
  record.fillTopId = std::max(*top, record.filledTo);
  return advance(db, record, Stage::filling);
}

// Stage filling: filename back-filled by id range, a batch a READ COMMITTED
// transaction that also records how far the back-fill has come.
Status fillStage(db::Connection& db, RebuildRecord& record) {
  const std::string& table = record.table;
  const std::string update = fillStatement(table);
  while (record.filledTo < record.fillTopId) {
    Result<std::optional<std::string>> end = batchEnd(db, table, "id", kFillBatchRows,
                                                          std::to_string(record.filledTo),
                                                          std::to_string(record.fillTopId));
    if (!end) return end.error();
    const std::int64_t upTo = *end ? std::stoll(**end) : record.fillTopId;
    Result<ServerWait> held = waitForTheServer(db, "back-fill of " + table);
    if (!held) return held.error();
    Status filled = inTransaction(db, record, [&](RebuildRecord& advanced) -> Status {
      if (Status ran = db.execute(update, {advanced.filledTo, upTo}); !ran) return ran;
      advanced.filledTo = upTo;
      return {};
    });
    if (!filled) return filled;
  }
  return advance(db, record, Stage::verifying);
}

// Stage verifying: the numbered rows go, and the rebuild is recorded
// finished.
Status verifyStage(db::Connection& db, RebuildRecord& record, const RebuildReport& report) {
  if (!record.rebuilt()) return advance(db, record, Stage::finished);
  // The copy was verified before it was swapped in (the indexing stage);
  // what the PBX, a retention job or an administrator has done to the live
  // table since is theirs, and no concern of the rebuild's.
  if (Status dropped = db.execute(dropTable(stagedName(record.table))); !dropped) return dropped;
  if (Status done = advance(db, record, Stage::finished); !done) return done;
  report.line("Таблица " + record.table + " перестроена: " + std::to_string(record.keptRows) +
              " строк скопировано. Прежняя таблица сохранена как " + keptName(record.table) +
              "; когда она больше не нужна: DROP TABLE " +
              quoteIdentifier(keptName(record.table)) + ";");
  return {};
}

// The rebuild's ladder from the stage its record holds to its end, one stage
// after the other; each stage ends by recording the next.
Status climbLadder(db::Connection& db, RebuildRecord& record, const RebuildReport& report) {
  while (record.stage != Stage::finished) {
    report.stage(record.table, record.stage);
    Status done;
    switch (record.stage) {
      case Stage::building:
        return Error{"the rebuild of " + record.table + " was stopped while built: build it anew"};
      case Stage::swapping: done = swapStage(db, record, report); break;
      case Stage::copying: done = copyStage(db, record, report); break;
      case Stage::indexing: done = indexStage(db, record, report); break;
      case Stage::secondSwap: done = secondSwapStage(db, record, report); break;
      case Stage::moving: done = moveStage(db, record, report); break;
      case Stage::trigger: done = triggerStage(db, record, report); break;
      case Stage::filling: done = fillStage(db, record); break;
      case Stage::verifying: done = verifyStage(db, record, report); break;
      case Stage::finished: break;
    }
    if (!done) return done;
  }
  return {};
}

// The live table's columns that the table built beside lacks.
Result<std::vector<std::string>> columnsNotBeside(db::Connection& db, std::string_view table) {
  Result<bool> beside = tableExists(db, besideName(table));
  if (!beside) return beside.error();
  if (!*beside) return std::vector<std::string>();
  Result<std::vector<std::string>> live = columnsOf(db, table);
  if (!live) return live.error();
  Result<std::vector<std::string>> built = columnsOf(db, besideName(table));
  if (!built) return built.error();
  std::vector<std::string> missing;
  for (const std::string& column : *live) {
    if (!holds(*built, column)) missing.push_back(column);
  }
  return missing;
}

// A working table that the record's stage needs and that is gone (dropped by
// hand): the copy, which the next statements make anew, is copied again from
// the start; a table that held records that are nowhere else stops the run
// with what to do.
Status workingTablesThere(db::Connection& db, RebuildRecord& record, const RebuildReport& report) {
  const std::string& table = record.table;
  const bool copies = record.stage == Stage::copying || record.stage == Stage::indexing;
  Result<bool> interim = tableExists(db, interimName(table));
  if (!interim) return interim.error();
  const bool beforeSecondSwap = copies || (record.stage == Stage::secondSwap && !*interim);
  Result<bool> kept = tableExists(db, keptName(table));
  if (!kept) return kept.error();
  if (std::optional<GoneWorkingTable> gone = goneWorkingTable(record, *kept, *interim)) {
    return stepFailed(
        Error{"the working table " + gone->name + " of the rebuild of " + table + " is gone"},
        goneMessage(*gone),
        std::string(console::kYellow));
  }
  if (beforeSecondSwap) {
    Result<bool> beside = tableExists(db, besideName(table));
    if (!beside) return beside.error();
    if (!*beside && (record.stage != Stage::copying || record.copiedRows > 0)) {
      report.line("Копии " + besideName(table) + " нет: копирую строки " + keptName(table) +
                  " заново...");
      record.stage = Stage::copying;
      record.copiedRows = 0;
      record.copiedTo = 0;
      if (Status dropped = db.execute(dropTable(stagedName(table))); !dropped) return dropped;
      return writeRecord(db, record);
    }
  }
  return {};
}

}  // namespace

Status rebuildTable(db::Connection& db, const TableRebuild& rebuild, bool fillsFilename,
                    const RebuildReport& report) {
  const std::string& table = rebuild.table;
  // The kept name must be free (onlineRefusals refuses the rebuild before
  // anything is written where it is not): the swap's stage reads a table
  // under it as its own.
  Result<bool> keptBefore = tableExists(db, keptName(table));
  if (!keptBefore) return keptBefore.error();
  if (*keptBefore) return Error{"the kept table of an earlier rebuild of " + table + " is still there"};
  report.line("Перестраиваю таблицу " + table + " рядом с рабочей...");
  RebuildRecord record{
      .table = table, .fillsFilename = fillsFilename && table == kTriggerTable, .trigger = {}};
  if (table == kTriggerTable) {
    Result<std::optional<FoundTrigger>> found = triggerFoundOn(db, table);
    if (!found) return found.error();
    record.trigger = std::move(found).value();
  }
  if (Status made = createRebuildBook(db); !made) return made;
  if (Status recorded = writeRecord(db, record); !recorded) return recorded;
  report.stage(table, record.stage);
  if (Status built = buildStage(db, rebuild, record); !built) return built;
  return climbLadder(db, record, report);
}

Status finishRebuild(db::Connection& db, RebuildRecord record, const RebuildReport& report) {
  // A table of rebuilds that an older installer made gains the later columns.
  if (Status book = addLaterRecordColumns(db); !book) return book;
  if (record.stage == Stage::building) {
    // Stopped before the swap: the live table is as it was, and the plan
    // builds the table beside anew. The record goes with what was built.
    if (Status dropped = db.execute(dropTable(besideName(record.table))); !dropped) return dropped;
    return db.execute("DELETE FROM " + quoteIdentifier(kRebuildBook) + " WHERE `table_name` = ?",
                      {record.table});
  }
  if (record.stage == Stage::swapping) {
    // Stopped before the swap: a column the PBX's upgrade added meanwhile is
    // carried to the table beside just before the swap (swapStage); a table
    // beside dropped by hand is built anew from the live table as it is.
    Result<bool> beside = tableExists(db, besideName(record.table));
    if (!beside) return beside.error();
    Result<bool> swapped = tableExists(db, keptName(record.table));
    if (!swapped) return swapped.error();
    if (!*beside && !*swapped) {
      report.line("Таблицы " + besideName(record.table) + " нет: строю её заново...");
      record.stage = Stage::building;
      return finishRebuild(db, record, report);
    }
  }
  if (Status there = workingTablesThere(db, record, report); !there) return there;
  report.line(record.rebuilt()
                  ? "Продолжаю перестройку таблицы " + record.table + "..."
                  : "Продолжаю заполнять поле filename таблицы " + record.table + "...");
  return climbLadder(db, record, report);
}

Status makeTriggerOnline(db::Connection& db, std::string_view table) {
  // The record first: a run stopped after the trigger was made finishes the
  // back-fill, which the steps, finding the trigger there, would not.
  RebuildRecord record{
      .table = std::string(table), .stage = Stage::trigger, .fillsFilename = true, .trigger = {}};
  if (Status made = createRebuildBook(db); !made) return made;
  if (Status recorded = writeRecord(db, record); !recorded) return recorded;
  return triggerStage(db, record, RebuildReport{});
}

Status backfillOnline(db::Connection& db, std::string_view table) {
  Result<std::map<std::string, RebuildRecord, std::less<>>> records = readRebuildRecords(db);
  if (!records) return records.error();
  auto record = records->find(table);
  if (record == records->end() || record->second.rebuilt()) {
    return Error{"no record of the filename trigger made on " + std::string(table)};
  }
  return climbLadder(db, record->second, RebuildReport{});
}

std::vector<RebuildStatement> rebuildPlan(const TableRebuild& rebuild, bool makesTrigger) {
  const std::string& table = rebuild.table;
  const std::string beside = besideName(table);
  const std::string kept = keptName(table);
  std::vector<RebuildStatement> plan;
  auto add = [&](Stage stage, std::string line, std::string sql, bool repeats = false,
                 bool optional = false) {
    plan.push_back({stage, std::move(line), std::move(sql), repeats, optional});
  };
  // The trigger of cdr, as it stands on the table the PBX writes at each moment.
  const std::string whose =
      makesTrigger ? "триггер установки" : "тот, что был на " + table + ", такой же";
  auto triggerMade = [&](std::string name, const std::string& on) {
    if (makesTrigger) {
      Result<std::string> made = triggerRetargeted(
          filenameTrigger().sql, name.empty() ? std::nullopt : std::optional<std::string_view>(name), on);
      if (made) return *made;
    }
    return "CREATE TRIGGER " + (name.empty() ? std::string("`before_insert_cdr`") : quoteIdentifier(name)) +
           " <как он был на " + table + "> ON " + quoteIdentifier(on);
  };
  add(Stage::building,
      "записи перестроек: каждый этап и каждая порция строк записываются в " +
          std::string(kRebuildBook) + " (REPLACE INTO), порция — в одной транзакции со своей "
          "записью",
      rebuildBookStatement());
  add(Stage::building,
      "таблица записей, сделанная прежней версией установщика, получает поля триггера",
      laterColumnsAdded(), false, true);
  add(Stage::building, "Перестраиваю таблицу " + table + " рядом с рабочей...", dropTable(beside));
  Result<std::vector<std::string>> built = besideStatements(rebuild);
  for (const std::string& statement : built ? *built : std::vector<std::string>{}) {
    add(Stage::building, "таблица " + beside + " с изменениями установки", statement);
  }
  add(Stage::building, "определения индексов, отложенных до копирования строк", indexBookTable());
  add(Stage::building, "прежние определения для " + table, indexBookCleared());
  add(Stage::building, "определение каждого отложенного индекса", indexBookEntry(), true, true);
  add(Stage::building, "индексы, кроме первичного ключа и UNIQUE, откладываются",
      indexesDropped(beside, "<DROP INDEX каждого из них>"), false, true);
  add(Stage::building, "id новых записей — выше всех id строк " + table,
      autoIncrementFrom(beside, "<выше всех id строк " + table + ">"));
  if (table == kTriggerTable) {
    add(Stage::building, "триггер прежней попытки на " + beside,
        interimTriggerDropped(), false, !makesTrigger);
    add(Stage::building,
        "триггер before_insert_cdr (" + whose + ", с его DEFINER, sql_mode и кодировкой) — и на " +
            beside + ", под именем " + std::string(kInterimTrigger) + ": с первой подмены записи "
            "АТС идут в неё",
        triggerMade(std::string(kInterimTrigger), beside), false, !makesTrigger);
  }
  add(Stage::swapping,
      "поле, которое рабочая " + table + " получила после постройки " + beside +
          " (обновление АТС), добавляется в неё",
      "ALTER TABLE " + quoteIdentifier(beside) + " ADD COLUMN <поле, как оно есть в " + table + ">",
      false, true);
  add(Stage::swapping,
      "подмена: " + beside + " встаёт на место " + table + ", а " + table + " сохраняется как " +
          kept + "; пока таблица занята, попытка повторяется через 50 мс",
      swapStatement(table), true);
  add(Stage::copying, "вторая пустая копия, для прежних строк", createLike(beside, table));
  add(Stage::copying, "нумерация, не доведённая прежней попыткой (у таблицы без id)",
      dropTable(stagedName(table)), false, true);
  add(Stage::copying, "таблица для нумерации строк таблицы без id",
      numberedTable(table, "<поля " + kept + ">"), false, true);
  add(Stage::copying,
      "строки таблицы без id нумеруются в порядке, в каком их читает сервер: " + kept +
          " читается по порядку (HANDLER … READ FIRST, затем READ NEXT), каждая строка один раз",
      keptOpened(table), false, true);
  add(Stage::copying,
      "порциями до " + std::to_string(kNumberingRows) + " строк, каждая не больше восьмой части "
          "журнала повторов InnoDB (с того места, где остановилась прежняя попытка), каждая "
          "порция — в своей транзакции",
      rowsNumberedFrom(table, "<поля " + kept + ">", 0, 0) + "<(?, …), …>", true, true);
  add(Stage::copying, "у таблицы с полями FLOAT или DOUBLE — на сервере, порция за порцией",
      rowsNumbered(table, "<поля " + kept + ">", "<с какой строки>", "<сколько>"), true, true);
  add(Stage::copying, "чтение " + kept + " закончено", keptClosed(table), false, true);
  add(Stage::copying,
      "строки " + kept + " копируются по " + std::to_string(kCopyBatchRows) +
          " (меньше, пока сервер нагружен), каждая порция — в своей транзакции",
      rowsCopied(beside, "<поля>", "<поля>", "<" + kept + " или " + stagedName(table) + ">",
                 "<порция>", "<ключ>"),
      true, true);
  add(Stage::indexing,
      "копия сверяется с " + kept + " (число и контрольные суммы строк), пока в неё никто не "
      "пишет; не совпавшая удаляется (и нумерация с ней), и следующий запуск копирует заново",
      dropTable(beside), false, true);
  add(Stage::indexing,
      "Строю индексы таблицы " + table + "...: по одному, каждый следующий — когда сервер не "
      "нагружен",
      indexesAdded(beside, "<ADD отложенного индекса>"), true, true);
  add(Stage::secondSwap, "id новых записей — выше всех id, что успела дать рабочая " + table,
      autoIncrementFrom(beside, "<выше всех id рабочей " + table + ">"));
  add(Stage::secondSwap,
      "поле, которое рабочая " + table + " получила после копирования (обновление АТС), "
      "добавляется в копию",
      "ALTER TABLE " + quoteIdentifier(beside) + " ADD COLUMN <поле, как оно есть в " + table + ">",
      false, true);
  if (table == kTriggerTable) {
    add(Stage::secondSwap,
        "триггер before_insert_cdr снимается с " + kept + ", куда его унесла первая подмена (в неё "
        "никто не пишет)",
        std::string(kTriggerDropped), false, true);
    add(Stage::secondSwap,
        "триггер before_insert_cdr (" + whose + ") — на копии " + beside +
            ", под своим именем: со второй подмены записи АТС идут в неё",
        triggerMade("", beside), false, !makesTrigger);
  }
  add(Stage::secondSwap,
      "Ставлю перестроенную таблицу " + table + " на место рабочей...; рабочая сохраняется как " +
          interimName(table),
      secondSwapStatement(table), true);
  add(Stage::moving,
      "Переношу в таблицу " + table + " записи, сделанные во время копирования...: по " +
          std::to_string(kMoveBatchRows) + " id в транзакции READ COMMITTED",
      rowsMoved(table, "<поля>", "<поля>"), true, true);
  if (table == kTriggerTable) {
    add(Stage::moving,
        "триггер " + table + " срабатывает на перенесённых записях второй раз: в той же транзакции "
        "им возвращаются значения, с которыми они записаны",
        rowsPutBack(table, "<каждое поле> = <его значение в " + interimName(table) + ">"), true,
        true);
  }
  add(Stage::trigger,
      "все перенесённые записи найдены в " + table + " (число и контрольные суммы), и только "
      "тогда " + interimName(table) + " удаляется",
      dropTable(interimName(table)));
  add(Stage::trigger, "отложенные индексы вычёркиваются (копия с ними уже на месте)",
      indexBookCleared());
  add(Stage::trigger, "таблица определений, когда в ней ничего не осталось",
      dropTable(kIndexBook), false, true);
  if (table == kTriggerTable) {
    add(Stage::trigger,
        "только за прежней версией установщика, не поставившей триггер на копию: триггер "
        "снимается с " + kept,
        std::string(kTriggerDropped), false, true);
    add(Stage::trigger,
        "Создаю триггер before_insert_cdr на таблице " + table + "...: только за прежней версией "
        "установщика, не поставившей его на копию; пока таблица занята, попытка повторяется",
        triggerMade("", table), true, true);
    if (makesTrigger) {
      add(Stage::filling,
          "filename записей, сделанных между второй подменой и триггером: по " +
              std::to_string(kFillBatchRows) + " в транзакции READ COMMITTED",
          fillStatement(table), true, true);
    }
  }
  add(Stage::verifying, "нумерация удаляется (копия сверена с " + kept + " до подмены)",
      dropTable(stagedName(table)));
  return plan;
}

std::vector<RebuildStatement> triggerPlan(std::string_view table) {
  return {
      {Stage::trigger,
       "записи перестроек: триггер и заполнение filename записываются в " +
           std::string(kRebuildBook),
       rebuildBookStatement()},
      {Stage::trigger, "пока таблица занята, попытка повторяется", filenameTrigger().sql, true},
      {Stage::filling,
       "по " + std::to_string(kFillBatchRows) +
           " записей в транзакции READ COMMITTED, до наибольшего id при создании триггера",
       fillStatement(table), true, true},
  };
}

std::vector<std::string> keptTables(
    const std::map<std::string, RebuildRecord, std::less<>>& records) {
  std::vector<std::string> kept;
  for (const auto& [table, statement] : telephonyTables()) {
    auto record = records.find(table);
    if (record == records.end()) continue;
    const Stage stage = record->second.stage;
    if (stage != Stage::building && stage != Stage::finished && record->second.rebuilt()) {
      kept.push_back(table);
    }
  }
  return kept;
}

}  // namespace database
