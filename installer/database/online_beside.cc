// The table built beside the live one, its indexes set aside and built
// again, and the swaps that put it in the live table's place.
#include "database/online.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "console/console.h"
#include "console/run_log.h"
#include "database/identifier.h"
#include "database/listing.h"
#include "database/online_parts.h"
#include "database/pacing.h"
#include "database/readiness.h"

namespace database {

namespace {

// The definitions of the table's indexes but the primary key, in the order in
// which SHOW CREATE TABLE lists them ("KEY `src` (`src`)"), and their names.
struct IndexDefinition {
  std::string name;
  std::string definition;
};

// The index that one definition ("KEY `src` (`src`)", as SHOW CREATE TABLE
// lists it and the book of indexes set aside keeps it) defines; none for a
// line that defines no index but the primary key.
std::optional<IndexDefinition> indexDefinedBy(const std::string& line) {
  for (const char* kind : {"KEY `", "UNIQUE KEY `", "FULLTEXT KEY `", "SPATIAL KEY `"}) {
    if (!line.starts_with(kind)) continue;
    const size_t from = std::string_view(kind).size();
    const size_t to = line.find('`', from);
    return IndexDefinition{line.substr(from, to - from), line};
  }
  return std::nullopt;
}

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
    if (std::optional<IndexDefinition> index = indexDefinedBy(line)) indexes.push_back(*index);
  }
  return indexes;
}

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

}  // namespace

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
  RebuildTarget sending(db);
  return addSetAsideIndexes(sending, table, onTable, pacing, strike);
}

Status addSetAsideIndexes(RebuildTarget& target, std::string_view table, std::string_view onTable,
                          SwapPacing pacing, bool strike) {
  db::Connection& db = target.db();
  const std::string book = quoteIdentifier(kIndexBook);
  const std::string line = "Строю индексы таблицы " + std::string(table) +
                           "...: по одному, каждый следующий — когда сервер не нагружен; пока "
                           "таблица занята, попытка повторяется";
  // Planning, where the plan itself builds the table beside and sets its
  // indexes aside: which they are is the run's to read.
  if (target.planning() && target.made(kIndexBook)) {
    return target.send(
        {Stage::indexing, line, indexesAdded(onTable, "<ADD отложенного индекса>"), true, true});
  }
  Result<bool> booked = tableThere(target, kIndexBook);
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
  // stopped before it could strike them off (none on a copy that the plan
  // makes anew).
  Result<std::vector<IndexDefinition>> present =
      target.made(onTable) ? std::vector<IndexDefinition>() : secondaryIndexes(db, onTable);
  if (!present) return present.error();
  for (const std::string& definition : definitions) {
    const bool there = std::any_of(present->begin(), present->end(), [&](const IndexDefinition& each) {
      return each.definition == definition;
    });
    if (there) continue;
    if (!target.planning()) {
      Result<ServerWait> held = waitForTheServer(db, "index build on " + std::string(onTable));
      if (!held) return held.error();
    }
    if (Status added = target.sendWithoutWaiting(
            {Stage::indexing, line, indexesAdded(onTable, "ADD " + definition), true}, pacing);
        !added) {
      return added;
    }
  }
  if (!strike) return {};
  return strikeSetAsideIndexes(target, table);
}

Status strikeSetAsideIndexes(db::Connection& db, std::string_view table) {
  RebuildTarget sending(db);
  return strikeSetAsideIndexes(sending, table);
}

Status strikeSetAsideIndexes(RebuildTarget& target, std::string_view table) {
  const std::string book = quoteIdentifier(kIndexBook);
  Result<bool> booked = tableThere(target, kIndexBook);
  if (!booked) return booked.error();
  if (!*booked) return {};
  if (Status struck = target.send({Stage::trigger,
                                   "отложенные индексы вычёркиваются (копия с ними уже на месте)",
                                   indexBookCleared()},
                                  {std::string(table)});
      !struck) {
    return struck;
  }
  const RebuildStatement dropped{Stage::trigger, "таблица определений, когда в ней ничего не осталось",
                                 dropTable(kIndexBook), false, true};
  // Planning: whether other tables' definitions are left is known once these are struck.
  if (target.planning()) return target.send(dropped);
  Result<std::int64_t> left = readNumber(target.db(), "SELECT COUNT(*) FROM " + book);
  if (!left) return left.error();
  if (*left == 0) return target.send(dropped);
  return {};
}

// A swap's RENAME of two pairs can be left half made by the server: refused
// at its second pair by InnoDB (with NOWAIT, which makes InnoDB's own lock
// waits none too, it was refused whenever the server's statistics thread held
// the rows of the table's statistics, as it does after a copy), MariaDB 10.11
// may leave its first pair renamed, or InnoDB's table under the other name.
// The swaps therefore wait for no table (lock_wait_timeout 0) but let InnoDB
// wait for its rows as always. Should the server still leave a swap half
// made, the live table is missing and every insert of the PBX fails: where
// `table` is missing while `away` (the name that the swap gives it) and the
// table beside are both there, `away` is renamed back at once, waiting for
// its locks as any RENAME does.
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
  return executeWithoutWaiting(db, swapStatement(table), pacing,
                               [&] { return undoHalfSwap(db, table, keptName(table)); });
}

// The columns that the live table gained since the table beside was made
// (the PBX's own upgrade, while a run was stopped or paused), added to the
// table beside as the live table has them, just before it is swapped in: no
// insert that names one fails from the swap on, and the values follow with
// the rows (the copy and the move take every column that both tables have).
Status carryGainedColumns(db::Connection& db, const std::string& table, const RebuildReport& report) {
  RebuildTarget sending(db);
  return carryGainedColumns(sending, Stage::swapping, table, report);
}

Status carryGainedColumns(RebuildTarget& target, Stage stage, const std::string& table,
                          const RebuildReport& report) {
  db::Connection& db = target.db();
  const std::string beside = besideName(table);
  const std::string line = "поле, которое рабочая " + table + " получила после " +
                           (stage == Stage::swapping ? "постройки " + beside : "копирования") +
                           " (обновление АТС), добавляется в " +
                           (stage == Stage::swapping ? "неё" : "копию");
  if (target.planning() && target.made(beside)) {
    return target.send({stage, line,
                        "ALTER TABLE " + quoteIdentifier(beside) + " ADD COLUMN <поле, как оно есть в " +
                            table + ">",
                        false, true});
  }
  Result<std::vector<std::string>> gained = columnsNotBeside(db, table);
  if (!gained) return gained.error();
  for (const std::string& column : *gained) {
    Result<std::string> definition = columnDefinition(db, table, column);
    if (!definition) return definition.error();
    report.line("Таблица " + table + " получила поле " + column + ": добавляю его в " +
                beside + "...");
    if (Status added = target.send(
            {stage, line, "ALTER TABLE " + quoteIdentifier(beside) + " ADD COLUMN " + *definition});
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
      if (std::optional<IndexDefinition> index = indexDefinedBy(definition)) {
        names.push_back(index->name);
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
      Result<std::vector<std::int64_t>> next = readNumbers(
          db, "SELECT COALESCE(MAX(`position`) + 1, 0) FROM " + quoteIdentifier(kIndexBook) +
                  " WHERE `table_name` = ?",
          {table});
      if (!next) return next.error();
      if (Status kept = db.execute(indexBookEntry(), {table, next->front(), index.definition});
          !kept) {
        return kept;
      }
      continue;
    }
    Result<ServerWait> held = waitForTheServer(db, "index build on " + besideName(table));
    if (!held) return held.error();
    if (Status added = executeWithoutWaiting(
            db, indexesAdded(besideName(table), "ADD " + index.definition), {});
        !added) {
      return added;
    }
  }
  return {};
}

}  // namespace database
