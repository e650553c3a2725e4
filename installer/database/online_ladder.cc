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
Status advance(RebuildTarget& target, RebuildRecord& record, Stage next) {
  RebuildRecord advanced = record;
  advanced.stage = next;
  if (!target.planning()) {
    if (Status written = writeRecord(target.db(), advanced); !written) return written;
  }
  record = advanced;
  return {};
}

// Runs `batch` in a READ COMMITTED transaction of its own, which also writes
// `record` as `batch` left it: the step and its record commit together or not
// at all. READ COMMITTED locks the rows the statement writes and no gap beside
// them, so that the PBX's inserts never wait behind it.
Status inTransaction(RebuildTarget& target, RebuildRecord& record,
                     const std::function<Status(RebuildRecord& advanced)>& batch) {
  db::Connection& db = target.db();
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
  RebuildTarget sending(db);
  if (Status built = buildBeside(db, rebuild); !built) return built;
  Result<std::int64_t> top = liveTopId(db, table);
  if (!top) return top.error();
  if (Status set = countFromAbove(db, record, *top); !set) return set;
  if (record.makesTrigger()) {
    // From the first swap to the second the PBX writes into this table: the
    // trigger stands on it too, under a name of its own, since the kept table
    // keeps the trigger's.
    if (Status dropped = db.execute(interimTriggerDropped()); !dropped) return dropped;
    if (Status made = makeTrigger(sending, record, kInterimTrigger, besideName(table), {}); !made) {
      return made;
    }
  }
  return advance(sending, record, Stage::swapping);
}

Status swapStage(db::Connection& db, RebuildRecord& record, const RebuildReport& report) {
  RebuildTarget sending(db);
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
  return advance(sending, record, Stage::copying);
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
  RebuildTarget sending(db);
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
  return advance(sending, record, Stage::indexing);
}

// Stage indexing: the indexes set aside, built on the copy; an index an
// earlier run built is not built again.
Status indexStage(RebuildTarget& target, RebuildRecord& record, const RebuildReport& report) {
  db::Connection& db = target.db();
  // The copy is verified first, while nobody else writes it and before it
  // is exposed: what differs is thrown away with it, and copied anew by the
  // next run (the definitions of the indexes set aside are kept until all are
  // built). Planning, that is the run's to find: the check reads no table
  // whole.
  if (target.planning()) {
    if (Status planned = target.send(
            {Stage::indexing,
             "копия сверяется с " + keptName(record.table) + " (число и контрольные суммы "
             "строк), пока в неё никто не пишет; не совпавшая удаляется (и нумерация с ней), и "
             "следующий запуск копирует заново",
             dropTable(besideName(record.table)), false, true});
        !planned) {
      return planned;
    }
  } else if (Result<RowCopy> copy = rowCopyOf(db, record); !copy) {
    return copy.error();
  } else if (Status verified = verifyCopy(db, *copy); !verified) {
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
  if (Status indexed =
          addSetAsideIndexes(target, record.table, besideName(record.table), {}, false);
      !indexed) {
    return indexed;
  }
  return advance(target, record, Stage::secondSwap);
}

// Stage secondSwap: the copy swapped in for the table that took the PBX's
// records meanwhile, which is set aside and never written again; its rows are
// counted and recorded for the move. As at the first swap, the name of the
// table set aside tells whether an earlier run made the RENAME.
Status secondSwapStage(RebuildTarget& target, RebuildRecord& record, const RebuildReport& report) {
  db::Connection& db = target.db();
  const std::string& table = record.table;
  const std::string interim = interimName(table);
  const std::string beside = besideName(table);
  if (!target.planning()) {
    if (Status mended = undoHalfSwap(db, table, interim); !mended) return mended;
  }
  Result<bool> swapped = tableThere(target, interim);
  if (!swapped) return swapped.error();
  if (!*swapped) {
    // Above every id that the live table gives until the swap (planning, the
    // run's to read then).
    std::string firstNew = "<выше всех id рабочей " + table + ">";
    if (!target.planning()) {
      Result<std::int64_t> top =
          readNumber(db, "SELECT MAX(`id`) FROM " + quoteIdentifier(table));
      if (!top) return top.error();
      Result<std::int64_t> next = readNumber(
          db, "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
              "DATABASE() AND TABLE_NAME = '" + table + "'");
      if (!next) return next.error();
      firstNew = std::to_string(std::max(*top + 1, *next) + 100000);
    }
    if (Status set = target.send({Stage::secondSwap,
                                  "id новых записей — выше всех id, что успела дать рабочая " + table,
                                  autoIncrementFrom(beside, firstNew)});
        !set) {
      return set;
    }
    // Nothing stale is swapped in: a column that the live table gained since
    // the copy was made (the PBX's own upgrade) is added to the copy, its
    // records' values following with the move, so that no insert naming it
    // fails from the swap on.
    if (Status carried = carryGainedColumns(target, Stage::secondSwap, table, report); !carried) {
      return carried;
    }
    if (!target.planning()) {
      if (Status carried = carryGainedIndexes(db, table, report, false); !carried) return carried;
    }
    if (record.makesTrigger()) {
      // The copy takes the PBX's records from this swap on: the trigger goes
      // onto it under its own name, which the kept table (nobody writes it)
      // gives up first.
      Result<bool> onKept = triggerThere(target, keptName(table));
      if (!onKept) return onKept.error();
      if (*onKept) {
        if (Status dropped = target.send({Stage::secondSwap,
                                          "триггер before_insert_cdr снимается с " +
                                              keptName(table) + ", куда его унесла первая "
                                              "подмена (в неё никто не пишет)",
                                          std::string(kTriggerDropped)});
            !dropped) {
          return dropped;
        }
        target.makes(triggerOnKey(keptName(table)), false);
      }
      Result<bool> onCopy = triggerThere(target, beside);
      if (!onCopy) return onCopy.error();
      if (!*onCopy) {
        const RebuildStatement shown{
            .stage = Stage::secondSwap,
            .line = "триггер before_insert_cdr (" +
                    std::string(record.fillsFilename ? "триггер установки"
                                                     : "тот, что был на " + table + ", такой же") +
                    ") — на копии " + beside + ", под своим именем: со второй подмены записи АТС "
                    "идут в неё",
            .sql = {}};
        if (Status made = makeTrigger(target, record, std::nullopt, beside, shown); !made) {
          return made;
        }
      }
    }
    report.line("Ставлю перестроенную таблицу " + table + " на место рабочей...");
    // The records of the meanwhile follow the swap at once: both wait for a
    // server that is not loaded (an index build just ended may have filled
    // the redo log).
    if (!target.planning()) {
      Result<ServerWait> held = waitForTheServer(db, "second swap of " + table);
      if (!held) return held.error();
    }
    if (Status made = target.sendWithoutWaiting(
            {Stage::secondSwap,
             "Ставлю перестроенную таблицу " + table + " на место рабочей...; рабочая "
             "сохраняется как " + interim + "; пока таблица занята, попытка повторяется через "
             "50 мс",
             secondSwapStatement(table), true},
            {}, [&] { return undoHalfSwap(db, table, interim); });
        !made) {
      return made;
    }
    // Planning: the tables as the RENAME leaves them, the triggers with them.
    if (target.planning()) {
      Result<bool> copyTrigger = triggerThere(target, beside);
      if (!copyTrigger) return copyTrigger.error();
      target.makes(interim, true);
      target.makes(triggerOnKey(table), *copyTrigger);
      target.makes(beside, false);
      return advance(target, record, Stage::moving);
    }
  }
  Result<std::vector<std::int64_t>> rows =
      readNumbers(db, "SELECT COUNT(*), MAX(`id`) FROM " + quoteIdentifier(interim));
  if (!rows) return rows.error();
  record.midRows = static_cast<std::uint64_t>((*rows)[0]);
  record.midTopId = (*rows)[1];
  return advance(target, record, Stage::moving);
}

}  // namespace

// Stage trigger: the records set aside are all accounted for, so their table
// goes. Then, on cdr, the trigger, which the first swap took to the kept table with it (a
// trigger's name is the database's), is dropped there and made on the live
// table, never waiting for it, under the session's own sql_mode: the run's
// trigger where the run makes it, otherwise the table's own as it was. What it
// is comes from the record alone, so a run stopped between the two finishes
// it the same.
Status triggerStage(RebuildTarget& target, RebuildRecord& record, const RebuildReport& report) {
  const std::string& table = record.table;
  db::Connection& db = target.db();
  if (record.rebuilt()) {
    const std::string interim = interimName(table);
    if (Status dropped = target.send(
            {Stage::trigger,
             "все перенесённые записи найдены в " + table + " (число и контрольные суммы), и "
             "только тогда " + interim + " удаляется",
             dropTable(interim)});
        !dropped) {
      return dropped;
    }
    if (Status struck = strikeSetAsideIndexes(target, table); !struck) return struck;
    if (!record.makesTrigger()) return advance(target, record, Stage::verifying);
    Result<bool> onKept = triggerThere(target, keptName(table));
    if (!onKept) return onKept.error();
    if (*onKept) {
      if (Status dropped = target.send({Stage::trigger,
                                        "только за прежней версией установщика, не поставившей "
                                        "триггер на копию: триггер снимается с " + keptName(table),
                                        std::string(kTriggerDropped)});
          !dropped) {
        return dropped;
      }
    }
    report.line("Создаю триггер before_insert_cdr на таблице " + table + "...");
  }
  Result<bool> onLive = triggerThere(target, table);
  if (!onLive) return onLive.error();
  if (!*onLive) {
    const RebuildStatement shown{
        .stage = Stage::trigger,
        .line = record.rebuilt() ? "Создаю триггер before_insert_cdr на таблице " + table +
                                       "...: только за прежней версией установщика, не "
                                       "поставившей его на копию; пока таблица занята, попытка "
                                       "повторяется"
                                 : std::string("пока таблица занята, попытка повторяется"),
        .sql = {},
        .repeats = true};
    if (Status made = makeTrigger(target, record, std::nullopt, table, shown); !made) return made;
  }
  if (!record.fillsFilename) return advance(target, record, Stage::verifying);
  // Planning, the back-fill's bounds are the run's to read (the table may
  // have its id only from the rebuild that the plan holds).
  if (target.planning()) return advance(target, record, Stage::filling);
  // The records the PBX wrote between the second swap and the trigger: those
  // above the ones copied and moved, up to the last one written without it.
  Result<std::int64_t> top = readNumber(db, "SELECT MAX(`id`) FROM " + quoteIdentifier(table));
  if (!top) return top.error();
  record.filledTo = std::max(record.keptTopId, record.midTopId);
  record.fillTopId = std::max(*top, record.filledTo);
  return advance(target, record, Stage::filling);
}

namespace {

// Stage filling: filename back-filled by id range, a batch a READ COMMITTED
// transaction that also records how far the back-fill has come. Planning,
// the batch's statement once, with its bounds as placeholders: how many
// batches there are depends on the records the PBX writes until the run.
Status fillStage(RebuildTarget& target, RebuildRecord& record) {
  const std::string& table = record.table;
  db::Connection& db = target.db();
  const RebuildStatement update{
      .stage = Stage::filling,
      .line = record.rebuilt()
                  ? "filename записей, сделанных между второй подменой и триггером: по " +
                        std::to_string(kFillBatchRows) + " в транзакции READ COMMITTED"
                  : "по " + std::to_string(kFillBatchRows) +
                        " записей в транзакции READ COMMITTED, до наибольшего id при создании "
                        "триггера",
      .sql = fillStatement(table),
      .repeats = true,
      .optional = true};
  if (target.planning()) {
    if (Status planned = target.send(update); !planned) return planned;
    return advance(target, record, Stage::verifying);
  }
  while (record.filledTo < record.fillTopId) {
    Result<std::optional<std::string>> end = batchEnd(db, table, "id", kFillBatchRows,
                                                          std::to_string(record.filledTo),
                                                          std::to_string(record.fillTopId));
    if (!end) return end.error();
    const std::int64_t upTo = *end ? std::stoll(**end) : record.fillTopId;
    Result<ServerWait> held = waitForTheServer(db, "back-fill of " + table);
    if (!held) return held.error();
    Status filled = inTransaction(target, record, [&](RebuildRecord& advanced) -> Status {
      if (Status ran = target.send(update, {advanced.filledTo, upTo}); !ran) return ran;
      advanced.filledTo = upTo;
      return {};
    });
    if (!filled) return filled;
  }
  return advance(target, record, Stage::verifying);
}

// Stage verifying: the numbered rows go, and the rebuild is recorded
// finished.
Status verifyStage(RebuildTarget& target, RebuildRecord& record, const RebuildReport& report) {
  if (!record.rebuilt()) return advance(target, record, Stage::finished);
  // The copy was verified before it was swapped in (the indexing stage);
  // what the PBX, a retention job or an administrator has done to the live
  // table since is theirs, and no concern of the rebuild's.
  if (Status dropped = target.send({Stage::verifying,
                                    "нумерация удаляется (копия сверена с " +
                                        keptName(record.table) + " до подмены)",
                                    dropTable(stagedName(record.table))});
      !dropped) {
    return dropped;
  }
  if (Status done = advance(target, record, Stage::finished); !done) return done;
  report.line("Таблица " + record.table + " перестроена: " + std::to_string(record.keptRows) +
              " строк скопировано. Прежняя таблица сохранена как " + keptName(record.table) +
              "; когда она больше не нужна: DROP TABLE " +
              quoteIdentifier(keptName(record.table)) + ";");
  return {};
}

// Planning: the stages before the indexes', from the record's on, as
// online_plan.cc writes them (`rebuild`: the plan's changes, where the
// rebuild is built anew), and what they leave for the stages that follow,
// which the plan makes by the ladder's own code: the book of indexes set
// aside where the build is planned; where the first swap is, the live
// table's trigger on the kept table; and the copy where the plan makes it. The record then
// stands at the indexes' stage, a rebuilt table's (its first new id a
// stand-in: the run reads it at the build).
Status planBeforeTheIndexes(RebuildTarget& target, RebuildRecord& record, const TableRebuild& rebuild) {
  const std::string& table = record.table;
  for (const RebuildStatement& each :
       plannedBeforeTheIndexes(rebuild, record.fillsFilename, record.stage)) {
    if (Status planned = target.send(each); !planned) return planned;
  }
  if (record.stage == Stage::building) target.makes(std::string(kIndexBook), true);
  if (record.stage <= Stage::swapping) {
    // The first swap takes the live table's trigger to the kept table, and
    // the copy is a table made anew, without one.
    Result<bool> live = triggerOn(target.db(), table);
    if (!live) return live.error();
    target.makes(triggerOnKey(keptName(table)), *live);
  }
  // The copy is made at the copy's stage where it is not there yet.
  Result<bool> copyThere = tableExists(target.db(), besideName(table));
  if (!copyThere) return copyThere.error();
  if (record.stage <= Stage::swapping || (record.stage == Stage::copying && !*copyThere)) {
    target.makes(besideName(table), true);
    target.makes(triggerOnKey(besideName(table)), false);
  }
  record.stage = Stage::indexing;
  if (record.firstNewId == 0) record.firstNewId = 1;
  return {};
}

// The rebuild's ladder from the stage its record holds to its end, one stage
// after the other; each stage ends by recording the next. `rebuild`: the
// plan's changes, where the rebuild starts at its build.
Status climbLadder(RebuildTarget& target, RebuildRecord& record, const RebuildReport& report,
                   const TableRebuild* rebuild = nullptr) {
  if (target.planning() && record.rebuilt() && record.stage < Stage::indexing) {
    const TableRebuild asRecorded{.table = record.table, .changes = {}};
    if (Status planned = planBeforeTheIndexes(target, record, rebuild ? *rebuild : asRecorded);
        !planned) {
      return planned;
    }
  }
  db::Connection& db = target.db();
  while (record.stage != Stage::finished) {
    report.stage(record.table, record.stage);
    Status done;
    switch (record.stage) {
      case Stage::building:
        return Error{"the rebuild of " + record.table + " was stopped while built: build it anew"};
      case Stage::swapping: done = swapStage(db, record, report); break;
      case Stage::copying: done = copyStage(db, record, report); break;
      case Stage::indexing: done = indexStage(target, record, report); break;
      case Stage::secondSwap: done = secondSwapStage(target, record, report); break;
      case Stage::moving: done = moveStage(target, record, report); break;
      case Stage::trigger: done = triggerStage(target, record, report); break;
      case Stage::filling: done = fillStage(target, record); break;
      case Stage::verifying: done = verifyStage(target, record, report); break;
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
Status workingTablesThere(RebuildTarget& target, RebuildRecord& record, const RebuildReport& report) {
  const std::string& table = record.table;
  db::Connection& db = target.db();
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
      if (Status dropped = target.send({Stage::copying,
                                        "копии " + besideName(table) + " нет: нумерация "
                                        "прежней попытки удаляется, строки копируются заново",
                                        dropTable(stagedName(table))});
          !dropped) {
        return dropped;
      }
      if (target.planning()) return {};
      return writeRecord(db, record);
    }
  }
  return {};
}

// The table of rebuilds made where it is missing (createRebuildBook), and
// given the columns that an older installer's lacks (addLaterRecordColumns).
Status makeRebuildBook(RebuildTarget& target, Stage stage, const std::string& line, bool create) {
  if (!target.planning()) {
    return create ? createRebuildBook(target.db()) : addLaterRecordColumns(target.db());
  }
  Result<bool> there = tableThere(target, kRebuildBook);
  if (!there) return there.error();
  if (create) {
    if (Status planned = target.send({stage, line, rebuildBookStatement()}); !planned) return planned;
    target.makes(std::string(kRebuildBook), true);
  }
  // A table that the plan makes has every column.
  if (!*there) return {};
  Result<std::optional<std::string>> later = laterRecordColumnsStatement(target.db());
  if (!later) return later.error();
  if (!*later) return {};
  return target.send(
      {stage, "таблица записей, сделанная прежней версией установщика, получает поля триггера",
       **later});
}

const std::string kRecordsLine = "записи перестроек: каждый этап и каждая порция строк "
                                 "записываются в " + std::string(kRebuildBook) +
                                 " (REPLACE INTO), порция — в одной транзакции со своей записью";

Status rebuildTable(RebuildTarget& target, const TableRebuild& rebuild, bool fillsFilename,
                    const RebuildReport& report) {
  const std::string& table = rebuild.table;
  db::Connection& db = target.db();
  // The kept name must be free (onlineRefusals refuses the rebuild before
  // anything is written where it is not): the swap's stage reads a table
  // under it as its own.
  Result<bool> keptBefore = tableExists(db, keptName(table));
  if (!keptBefore) return keptBefore.error();
  // Planning, the check says so among its refusals, and plans the rest.
  if (*keptBefore && !target.planning()) {
    return Error{"the kept table of an earlier rebuild of " + table + " is still there"};
  }
  report.line("Перестраиваю таблицу " + table + " рядом с рабочей...");
  RebuildRecord record{
      .table = table, .fillsFilename = fillsFilename && table == kTriggerTable, .trigger = {}};
  if (table == kTriggerTable) {
    Result<std::optional<FoundTrigger>> found = triggerFoundOn(db, table);
    if (!found) return found.error();
    record.trigger = std::move(found).value();
  }
  if (Status made = makeRebuildBook(target, Stage::building, kRecordsLine, true); !made) return made;
  if (Status recorded = target.planning() ? Status{} : writeRecord(db, record); !recorded) {
    return recorded;
  }
  if (target.planning()) return climbLadder(target, record, report, &rebuild);
  report.stage(table, record.stage);
  if (Status built = buildStage(db, rebuild, record); !built) return built;
  return climbLadder(target, record, report);
}

Status finishRebuild(RebuildTarget& target, RebuildRecord& record, const RebuildReport& report) {
  db::Connection& db = target.db();
  // A table of rebuilds that an older installer made gains the later columns.
  if (Status book = makeRebuildBook(target, record.stage, kRecordsLine, false); !book) return book;
  if (record.stage == Stage::building) {
    // Stopped before the swap: the live table is as it was, and the plan
    // builds the table beside anew. The record goes with what was built.
    const std::string beside = besideName(record.table);
    if (Status dropped = target.send({Stage::building,
                                      "перестройка, остановленная до подмены, начинается заново: "
                                      "построенная " + beside + " удаляется",
                                      dropTable(beside)});
        !dropped) {
      return dropped;
    }
    return target.send({Stage::building, "и её запись", deletedRecord()}, {record.table});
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
      return finishRebuild(target, record, report);
    }
  }
  if (Status there = workingTablesThere(target, record, report); !there) return there;
  report.line(record.rebuilt()
                  ? "Продолжаю перестройку таблицы " + record.table + "..."
                  : "Продолжаю заполнять поле filename таблицы " + record.table + "...");
  return climbLadder(target, record, report);
}

// The run's trigger made on a cdr that is not rebuilt, recorded first.
Status makeTriggerOnline(RebuildTarget& target, std::string_view table, RebuildRecord& record) {
  // The record first: a run stopped after the trigger was made finishes the
  // back-fill, which the steps, finding the trigger there, would not.
  record = RebuildRecord{
      .table = std::string(table), .stage = Stage::trigger, .fillsFilename = true, .trigger = {}};
  if (Status made = makeRebuildBook(target, Stage::trigger,
                                    "записи перестроек: триггер и заполнение filename "
                                    "записываются в " + std::string(kRebuildBook),
                                    true);
      !made) {
    return made;
  }
  if (!target.planning()) {
    if (Status recorded = writeRecord(target.db(), record); !recorded) return recorded;
  }
  return triggerStage(target, record, RebuildReport{});
}

}  // namespace

std::string deletedRecord() {
  return "DELETE FROM " + quoteIdentifier(kRebuildBook) + " WHERE `table_name` = ?";
}

Status rebuildTable(db::Connection& db, const TableRebuild& rebuild, bool fillsFilename,
                    const RebuildReport& report) {
  RebuildTarget sending(db);
  return rebuildTable(sending, rebuild, fillsFilename, report);
}

Status finishRebuild(db::Connection& db, RebuildRecord record, const RebuildReport& report) {
  RebuildTarget sending(db);
  return finishRebuild(sending, record, report);
}

Status makeTriggerOnline(db::Connection& db, std::string_view table) {
  RebuildTarget sending(db);
  RebuildRecord record;
  return makeTriggerOnline(sending, table, record);
}

Status backfillOnline(db::Connection& db, std::string_view table) {
  Result<std::map<std::string, RebuildRecord, std::less<>>> records = readRebuildRecords(db);
  if (!records) return records.error();
  auto record = records->find(table);
  if (record == records->end() || record->second.rebuilt()) {
    return Error{"no record of the filename trigger made on " + std::string(table)};
  }
  RebuildTarget sending(db);
  return climbLadder(sending, record->second, RebuildReport{});
}

Result<std::vector<RebuildStatement>> planRebuild(db::Connection& db, const TableRebuild& rebuild,
                                                  bool fillsFilename) {
  std::vector<RebuildStatement> plan;
  RebuildTarget planning(db, plan);
  if (Status planned = rebuildTable(planning, rebuild, fillsFilename, RebuildReport{}); !planned) {
    return planned.error();
  }
  return plan;
}

Result<std::vector<RebuildStatement>> planFinish(db::Connection& db, RebuildRecord& record) {
  std::vector<RebuildStatement> plan;
  RebuildTarget planning(db, plan);
  if (Status planned = finishRebuild(planning, record, RebuildReport{}); !planned) {
    return planned.error();
  }
  return plan;
}

Result<std::vector<RebuildStatement>> planTriggerOnline(db::Connection& db, std::string_view table) {
  std::vector<RebuildStatement> plan;
  RebuildTarget planning(db, plan);
  RebuildRecord record;
  if (Status made = makeTriggerOnline(planning, table, record); !made) return made.error();
  if (Status filled = climbLadder(planning, record, RebuildReport{}); !filled) {
    return filled.error();
  }
  return plan;
}

}  // namespace database
