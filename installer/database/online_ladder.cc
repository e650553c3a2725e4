// The rebuild's ladder: its stages in their order, each recorded before the
// next; a rebuild from the start, and one finished from its record.
#include "database/online.h"

#include <algorithm>
#include <map>

#include "console/console.h"
#include "database/identifier.h"
#include "database/listing.h"
#include "database/online_facts.h"
#include "database/online_parts.h"
#include "database/pacing.h"

namespace database {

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

namespace {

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
    if (Status made = executeWithoutWaiting(db, secondSwapStatement(table), {},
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

}  // namespace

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

namespace {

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
        goneMessage(*gone), std::string(console::kYellow));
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

}  // namespace database
