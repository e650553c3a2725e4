/*
 * Keeps the progress of each online rebuild as one row of the table kRebuildBook and tells which
 * rebuilds are still unfinished. createRebuildBook comes before the first writeRecord, which names
 * all 22 columns and so needs the later ones to be there. writeRecord and readRebuildRecords share
 * kColumns and match cells by position alone. kLaterColumns drives both the ALTER that adds
 * columns and the NULLs read in their place, so a table without them can be read without being
 * changed. unfinishedRebuilds sets the records against the working tables on the server, and
 * unfinishedText and unfinishedAdvice word what it returns.
 */
#include "database/rebuild_record.h"

#include <algorithm>
#include <array>
#include <set>

#include "database/identifier.h"
#include "database/online.h"
#include "database/readiness.h"
#include "database/telephony_tables.h"

namespace database {

namespace {

// These names are stored in the `stage` column, so renaming one makes the rows already written
// with it unreadable: readRebuildRecords fails on a name that is not here. A new Stage needs its
// entry too, or stageName would have writeRecord store "unknown". A name must fit VARCHAR(16); the
// longest, "second_swap", takes 11.
constexpr std::array<std::pair<Stage, std::string_view>, 10> kStages = {{
    {Stage::building, "building"},
    {Stage::swapping, "swapping"},
    {Stage::copying, "copying"},
    {Stage::indexing, "indexing"},
    {Stage::secondSwap, "second_swap"},
    {Stage::moving, "moving"},
    {Stage::trigger, "trigger"},
    {Stage::filling, "filling"},
    {Stage::verifying, "verifying"},
    {Stage::finished, "finished"},
}};

// The match is exact, case included. None is returned rather than some default stage, so that the
// reader can refuse the record instead of starting the rebuild at the wrong step.
std::optional<Stage> stageNamed(std::string_view name) {
  for (const auto& [stage, each] : kStages) {
    if (each == name) return stage;
  }
  return std::nullopt;
}

// The columns in the order that writeRecord binds and readRebuildRecords reads them.
constexpr std::string_view kColumns =
    "`table_name`, `stage`, `fills_filename`, `trigger_timing`, `trigger_event`, "
    "`trigger_body`, `first_new_id`, `numbered`, `kept_rows`, `kept_top_id`, `copied_rows`, "
    "`copied_to`, `mid_rows`, `mid_top_id`, `moved_rows`, `moved_to`, `fill_top_id`, `filled_to`, "
    "`trigger_statement`, `trigger_sql_mode`, `trigger_charset`, `trigger_collation`";

// The columns that a table of rebuilds made by an older installer lacks, as
// they are added to it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLaterColumns = {{
    {"trigger_statement", "LONGTEXT NULL"},
    {"trigger_sql_mode", "VARCHAR(512) NULL"},
    {"trigger_charset", "VARCHAR(64) NULL"},
    {"trigger_collation", "VARCHAR(64) NULL"},
}};

// The counts are unsigned in RebuildRecord but their columns are signed BIGINT. readRebuildRecords
// casts them back, and the round trip gives the same value.
std::int64_t signedOf(std::uint64_t value) { return static_cast<std::int64_t>(value); }

std::string bookListing() { return "SHOW TABLES LIKE '" + std::string(kRebuildBook) + "'"; }

// The records, each column that a table made by an older installer lacks read
// as NULL.
std::string recordsQuery(const std::vector<std::string_view>& missing = {}) {
  std::string columns(kColumns);
  for (std::string_view column : missing) {
    // The quotes make the search match a whole column name. NULL takes the column's place in the
    // list, so later cells keep their numbers: without `trigger_charset` the list ends
    // "`trigger_sql_mode`, NULL, `trigger_collation`", and the collation is still cell 21. Each
    // name in `missing` must occur in kColumns, or replace throws std::out_of_range.
    const std::string quoted = quoteIdentifier(column);
    columns.replace(columns.find(quoted), quoted.size(), "NULL");
  }
  return "SELECT " + columns + " FROM " + quoteIdentifier(kRebuildBook) + " ORDER BY `table_name`";
}

// The columns of the record table, its name bound.
constexpr std::string_view kRecordColumnsListing =
    "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
    "AND TABLE_NAME = ?";

}  // namespace

std::string_view stageName(Stage stage) {
  for (const auto& [each, name] : kStages) {
    if (each == stage) return name;
  }
  return "unknown";
}

namespace {

// The later columns that the table of rebuilds lacks (one that an older
// installer made).
Result<std::vector<std::string_view>> laterColumnsMissing(db::Connection& db) {
  // The listing looks in the connection's current database, which is also where the unqualified
  // kRebuildBook of the other statements is found.
  Result<Rows> present =
      readRows(db, std::string(kRecordColumnsListing), {std::string(kRebuildBook)});
  if (!present) return present.error();
  // The views point at the literals of kLaterColumns, so they stay valid after `present` is gone.
  std::vector<std::string_view> missing;
  for (const auto& [column, type] : kLaterColumns) {
    const bool there = std::any_of(present->begin(), present->end(), [&](const auto& row) {
      return row[0].value_or("") == column;
    });
    if (!there) missing.push_back(column);
  }
  return missing;
}

}  // namespace

Status createRebuildBook(db::Connection& db) {
  // IF NOT EXISTS leaves a table that is already there as it is, whatever columns it has, hence
  // the second step. On a table just made that step finds nothing to add and sends no ALTER.
  if (Status made = db.execute(rebuildBookStatement()); !made) return made;
  return addLaterRecordColumns(db);
}

namespace {
// `columns` must not be empty, as the ALTER TABLE would then have no action;
// laterRecordColumnsStatement returns before that case.
std::string laterColumnsAdded(const std::vector<std::string_view>& columns) {
  std::string added;
  // Walks kLaterColumns rather than `columns`, since the type stands there, and the columns are
  // then added in one fixed order. With the last two asked for, the actions are "ADD COLUMN
  // `trigger_charset` VARCHAR(64) NULL, ADD COLUMN `trigger_collation` VARCHAR(64) NULL".
  for (const auto& [column, type] : kLaterColumns) {
    if (std::find(columns.begin(), columns.end(), column) == columns.end()) continue;
    added += std::string(added.empty() ? " " : ", ") + "ADD COLUMN " + quoteIdentifier(column) +
             " " + std::string(type);
  }
  return "ALTER TABLE " + quoteIdentifier(kRebuildBook) + added;
}

}  // namespace

// Only reads, so the statement can be shown without being sent; addLaterRecordColumns sends the
// very text that this returns.
Result<std::optional<std::string>> laterRecordColumnsStatement(db::Connection& db) {
  Result<std::vector<std::string_view>> missing = laterColumnsMissing(db);
  if (!missing) return missing.error();
  if (missing->empty()) return std::optional<std::string>();
  return std::optional<std::string>(laterColumnsAdded(*missing));
}

Status addLaterRecordColumns(db::Connection& db) {
  Result<std::optional<std::string>> statement = laterRecordColumnsStatement(db);
  if (!statement) return statement.error();
  // The outer Result has been checked for failure; this tests the optional inside it, where none
  // means that there is nothing to add.
  if (!*statement) return {};
  return db.execute(**statement);
}

std::string laterColumnsAdded() {
  std::vector<std::string_view> all;
  for (const auto& [column, type] : kLaterColumns) all.push_back(column);
  return laterColumnsAdded(all);
}

std::string rebuildBookStatement() {
  // The primary key on `table_name` is what lets writeRecord's REPLACE keep one row per table. The
  // four trigger columns at the end must agree in name and type with kLaterColumns, so that a
  // table made here and one altered later hold the same. InnoDB lets a record be committed in one
  // transaction with the rows it counts.
  return std::string(
      "CREATE TABLE IF NOT EXISTS " + quoteIdentifier(kRebuildBook) +
      " (`table_name` VARCHAR(64) NOT NULL PRIMARY KEY, `stage` VARCHAR(16) NOT NULL, "
      "`fills_filename` TINYINT NOT NULL, `trigger_timing` VARCHAR(6) NULL, "
      "`trigger_event` VARCHAR(6) NULL, `trigger_body` LONGTEXT NULL, "
      "`first_new_id` BIGINT NOT NULL, `numbered` TINYINT NOT NULL, "
      "`kept_rows` BIGINT NOT NULL, `kept_top_id` BIGINT NOT NULL, "
      "`copied_rows` BIGINT NOT NULL, `copied_to` BIGINT NOT NULL, "
      "`mid_rows` BIGINT NOT NULL, `mid_top_id` BIGINT NOT NULL, "
      "`moved_rows` BIGINT NOT NULL, `moved_to` BIGINT NOT NULL, "
      "`fill_top_id` BIGINT NOT NULL, `filled_to` BIGINT NOT NULL, "
      "`trigger_statement` LONGTEXT NULL, `trigger_sql_mode` VARCHAR(512) NULL, "
      "`trigger_charset` VARCHAR(64) NULL, `trigger_collation` VARCHAR(64) NULL) "
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
}

// REPLACE removes the old row and inserts a new one, so a column left out would lose its value:
// the whole record is written each time. The values must follow kColumns one for one, 22 in all,
// with the last four trigger fields at the end, apart from the first three.
Status writeRecord(db::Connection& db, const RebuildRecord& record) {
  // Without a trigger all seven of its columns become NULL, which reads back as no trigger. A
  // trigger whose later fields are empty stores empty strings there, and these read back as empty
  // too.
  auto text = [](const std::optional<FoundTrigger>& trigger, std::string FoundTrigger::*field) {
    return trigger ? db::Param(*trigger.*field) : db::Param(db::Null{});
  };
  return db.execute(
      "REPLACE INTO " + quoteIdentifier(kRebuildBook) + " (" + std::string(kColumns) +
          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {record.table, std::string(stageName(record.stage)),
       std::int64_t{record.fillsFilename ? 1 : 0}, text(record.trigger, &FoundTrigger::timing),
       text(record.trigger, &FoundTrigger::event), text(record.trigger, &FoundTrigger::body),
       record.firstNewId, std::int64_t{record.numbered ? 1 : 0}, signedOf(record.keptRows),
       record.keptTopId, signedOf(record.copiedRows), record.copiedTo, signedOf(record.midRows),
       record.midTopId, signedOf(record.movedRows), record.movedTo, record.fillTopId,
       record.filledTo, text(record.trigger, &FoundTrigger::statement),
       text(record.trigger, &FoundTrigger::sqlMode), text(record.trigger, &FoundTrigger::charset),
       text(record.trigger, &FoundTrigger::collation)});
}

Result<std::map<std::string, RebuildRecord, std::less<>>> readRebuildRecords(db::Connection& db) {
  std::map<std::string, RebuildRecord, std::less<>> records;
  Result<db::RowSet> book = db.query(bookListing());
  if (!book) return book.error();
  const bool there = book->next();
  // next() gives false for a failed read as well as for no row, so the error is looked at before
  // "not there" is taken as "no records".
  if (Status read = book->err(); !read) return read.error();
  if (!there) return records;
  // A table made by an older installer lacks the later columns: they read as NULL.
  Result<std::vector<std::string_view>> missing = laterColumnsMissing(db);
  if (!missing) return missing.error();
  Result<Rows> rows = readRows(db, recordsQuery(*missing));
  if (!rows) return rows.error();
  for (const std::vector<std::optional<std::string>>& cells : *rows) {
    auto number = [&](std::size_t column) -> std::int64_t {
      return cells[column] ? std::stoll(*cells[column]) : 0;
    };
    RebuildRecord record;
    record.table = cells[0].value_or("");
    std::optional<Stage> stage = stageNamed(cells[1].value_or(""));
    if (!stage) {
      // One unreadable stage fails the whole read: no caller gets a partial list in which this
      // rebuild would seem never to have begun.
      return Error{"the rebuild of " + record.table + " is recorded at an unknown stage: " +
                   cells[1].value_or("NULL")};
    }
    record.stage = *stage;
    record.fillsFilename = number(2) != 0;
    // Timing, event and body are enough to make the trigger again, so all three must be there. The
    // other four may be NULL and are then left empty.
    if (cells[3] && cells[4] && cells[5]) {
      record.trigger = FoundTrigger{.timing = *cells[3],
                                    .event = *cells[4],
                                    .body = *cells[5],
                                    .statement = cells[18].value_or(""),
                                    .sqlMode = cells[19].value_or(""),
                                    .charset = cells[20].value_or(""),
                                    .collation = cells[21].value_or("")};
    }
    record.firstNewId = number(6);
    record.numbered = number(7) != 0;
    record.keptRows = static_cast<std::uint64_t>(number(8));
    record.keptTopId = number(9);
    record.copiedRows = static_cast<std::uint64_t>(number(10));
    record.copiedTo = number(11);
    record.midRows = static_cast<std::uint64_t>(number(12));
    record.midTopId = number(13);
    record.movedRows = static_cast<std::uint64_t>(number(14));
    record.movedTo = number(15);
    record.fillTopId = number(16);
    record.filledTo = number(17);
    // The key is copied before the record is moved from, because a pair builds its first member
    // before its second.
    records.emplace(record.table, std::move(record));
  }
  return records;
}

Result<std::vector<UnfinishedRebuild>> unfinishedRebuilds(db::Connection& db) {
  Result<db::RowSet> rows = db.query(kWorkingTablesListing);
  if (!rows) return rows.error();
  std::set<std::string, std::less<>> names;
  while (rows->next()) {
    Result<std::string> name = rows->text(0);
    if (!name) return name.error();
    names.insert(*name);
  }
  if (Status read = rows->err(); !read) return read.error();
  std::vector<UnfinishedRebuild> unfinished;
  // With no working table there can be no record either, as the name of kRebuildBook itself fits
  // the listing's pattern.
  if (names.empty()) return unfinished;
  std::map<std::string, RebuildRecord, std::less<>> records;
  if (names.contains(kRebuildBook)) {
    Result<std::map<std::string, RebuildRecord, std::less<>>> read = readRebuildRecords(db);
    if (!read) return read.error();
    records = std::move(read).value();
  }
  // Going by telephonyTables gives the result its order; a record for a table outside that list is
  // not reported.
  for (const auto& [table, statement] : telephonyTables()) {
    UnfinishedRebuild rebuild{.table = table, .stage = std::nullopt, .rebuilt = true, .leftOver = {}};
    for (const std::string& working :
         {keptName(table), besideName(table), interimName(table), stagedName(table)}) {
      if (names.contains(working)) rebuild.leftOver.push_back(working);
    }
    auto record = records.find(table);
    if (record != records.end()) {
      // The record outweighs the tables found: a finished rebuild is not reported even when
      // working tables still stand beside it.
      if (record->second.stage == Stage::finished) continue;
      rebuild.stage = record->second.stage;
      rebuild.rebuilt = record->second.rebuilt();
    } else if (rebuild.leftOver.empty()) {
      // Neither a record nor a working table: this table was not being rebuilt. With working
      // tables alone it is reported with no stage, and `rebuilt` stays true.
      continue;
    }
    unfinished.push_back(std::move(rebuild));
  }
  return unfinished;
}

std::vector<std::string> rebuildRecordReads() {
  // The records as a table of this installer holds them, and as one made by an
  // older installer, which lacks every later column.
  std::vector<std::string_view> older;
  for (const auto& [column, type] : kLaterColumns) older.push_back(column);
  // Built by the same helpers that readRebuildRecords uses, so a changed query changes here with
  // it.
  return {bookListing(), std::string(kRecordColumnsListing), recordsQuery(), recordsQuery(older)};
}

std::string unfinishedText(const UnfinishedRebuild& rebuild) {
  std::string tables;
  for (const std::string& each : rebuild.leftOver) tables += (tables.empty() ? "" : ", ") + each;
  // This case goes first because the next test, on the stage alone, would also take it and speak
  // of a rebuild. A cdr left in place, say at "filling" with firstNewId 0, has only its back-fill
  // unfinished.
  if (rebuild.stage && !rebuild.rebuilt) {
    return "заполнение поля filename таблицы " + rebuild.table + ", начатое установкой с --online, "
           "не закончено (этап " + std::string(stageName(*rebuild.stage)) + ")";
  }
  if (rebuild.stage) {
    return "перестройка таблицы " + rebuild.table + ", начатая установкой с --online, не "
           "закончена (этап " + std::string(stageName(*rebuild.stage)) + ")" +
           (tables.empty() ? "" : "; рядом остались таблицы " + tables);
  }
  // Without a stage `leftOver` has at least one name, as unfinishedRebuilds skips a table that has
  // neither, so the brackets are not empty.
  return "рядом с таблицей " + rebuild.table + " остались таблицы прежней перестройки с --online (" +
         tables + "), а записи о ней нет";
}

std::string unfinishedAdvice(const UnfinishedRebuild& rebuild) {
  if (rebuild.stage && !rebuild.rebuilt) {
    return "запустите установку с --online ещё раз: она заполнит поле до конца";
  }
  if (rebuild.stage) return "запустите установку с --online ещё раз: она закончит перестройку";
  // With no record there is no stage to go on from, so the operator is told to compare the tables
  // by hand, drop them once their rows are in the live table, and only then run again.
  return "сверьте эти таблицы с " + rebuild.table +
         " и удалите их (DROP TABLE), когда их строки есть в " + rebuild.table +
         "; затем запустите установку снова";
}

}  // namespace database
