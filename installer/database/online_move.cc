// The records that the PBX wrote between the two swaps, moved into the live
// table by id range and verified batch by batch.
#include "database/online.h"

#include <algorithm>

#include "console/console.h"
#include "database/identifier.h"
#include "database/listing.h"
#include "database/online_parts.h"
#include "database/pacing.h"

namespace database {

namespace {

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

const std::string kMovedLine = "Переношу в таблицу {} записи, сделанные во время "
                               "копирования...: по " + std::to_string(kMoveBatchRows) +
                               " id в транзакции READ COMMITTED";

// Planning the move: its two statements once, their bounds as placeholders
// (the records that the PBX writes until the second swap are the run's to
// count). Their columns are those of the table set aside where it is there
// (a resume of the move); where the plan's own second swap sets it aside,
// they are the run's to read.
Status planMove(RebuildTarget& target, RebuildRecord& record) {
  const std::string& table = record.table;
  const std::string interim = interimName(table);
  std::string written = "<поля>";
  std::string read = "<поля>";
  std::string putBack = "<каждое поле> = <его значение в " + interim + ">";
  Result<bool> setAside = tableExists(target.db(), interim);
  if (!setAside) return setAside.error();
  if (*setAside && !target.made(interim)) {
    Result<MovedColumns> columns = movedColumns(target.db(), record);
    if (!columns) return columns.error();
    written = columns->written;
    read = columns->read;
    putBack = columns->putBack;
  }
  std::string line = kMovedLine;
  line.replace(line.find("{}"), 2, table);
  if (Status planned = target.send({Stage::moving, line, rowsMoved(table, written, read), true, true});
      !planned) {
    return planned;
  }
  Result<bool> triggered = triggerThere(target, table);
  if (!triggered) return triggered.error();
  if (*triggered && !putBack.empty()) {
    if (Status planned = target.send(
            {Stage::moving,
             "триггер " + table + " срабатывает на перенесённых записях второй раз: в той же "
             "транзакции им возвращаются значения, с которыми они записаны",
             rowsPutBack(table, putBack), true, true});
        !planned) {
      return planned;
    }
  }
  return advance(target, record, Stage::trigger);
}

}  // namespace

// Stage moving: the PBX's records of the meanwhile go over by id range, a
// batch a READ COMMITTED transaction that also records how far the move has
// come; then every one of them is looked for in the live table, byte for
// byte. A record that cannot be placed stops the run and nothing is dropped.
Status moveStage(RebuildTarget& target, RebuildRecord& record, const RebuildReport& report) {
  db::Connection& db = target.db();
  const std::string& table = record.table;
  const std::string interim = interimName(table);
  report.line("Переношу в таблицу " + table + " записи, сделанные во время копирования...");
  if (target.planning()) return planMove(target, record);
  Result<MovedColumns> columns = movedColumns(db, record);
  if (!columns) return columns.error();
  const std::string insert = rowsMoved(table, columns->written, columns->read);
  // The records set aside have had the trigger once, as the PBX wrote them;
  // the live table's trigger acts on them again as they are moved, and their
  // values as they were are put back in the same transaction.
  Result<bool> triggered = triggerThere(target, table);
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
    Status moved = inTransaction(target, record, [&](RebuildRecord& advanced) -> Status {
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
  return advance(target, record, Stage::trigger);
}

}  // namespace database
