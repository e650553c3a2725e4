// What a rebuild sends in the stages before the indexes', stage by stage, as
// --check --online shows it; the later stages plan themselves (online_ladder.cc).
#include "database/online.h"

#include "database/identifier.h"
#include "database/numbering.h"
#include "database/online_parts.h"
#include "database/trigger_views.h"

namespace database {

// Lists the statements of the building, swapping and copying stages in the order they are sent,
// without a connection, so nothing is read or run here. Each entry pairs a Russian line for the
// reader with SQL from the same builders the rebuild uses, and angle brackets stand where a value
// is known only at run time. The whole list is made first, and the stages before `from` are cut at
// the end.
std::vector<RebuildStatement> plannedBeforeTheIndexes(const TableRebuild& rebuild, bool makesTrigger,
                                                   Stage from) {
  const std::string& table = rebuild.table;
  const std::string beside = besideName(table);
  const std::string kept = keptName(table);
  std::vector<RebuildStatement> plan;
  // `repeats` marks a statement that may be sent several times (an index, a batch, a retry),
  // `optional` one that depends on what the table holds. Both are positional, so an entry that is
  // only optional must pass false first.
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
  // The CREATE TABLE that follows has no IF NOT EXISTS, so a table left by an earlier attempt
  // would make it fail.
  add(Stage::building, "Перестраиваю таблицу " + table + " рядом с рабочей...", dropTable(beside));
  Result<std::vector<std::string>> built = besideStatements(rebuild);
  for (const std::string& statement : built ? *built : std::vector<std::string>{}) {
    add(Stage::building, "таблица " + beside + " с изменениями установки", statement);
  }
  add(Stage::building, "определения индексов, отложенных до копирования строк", indexBookTable());
  add(Stage::building, "прежние определения для " + table, indexBookCleared());
  add(Stage::building, "определение каждого отложенного индекса", indexBookEntry(), true, true);
  // Must follow the book entries: an index that only the installation's changes add exists nowhere
  // else once it is dropped here.
  add(Stage::building, "индексы, кроме первичного ключа и UNIQUE, откладываются",
      indexesDropped(beside, "<DROP INDEX каждого из них>"), false, true);
  // Records written after the swap must not take ids that the copy still needs: with old ids up to
  // 500, new ones start higher.
  add(Stage::building, "id новых записей — выше всех id строк " + table,
      autoIncrementFrom(beside, "<выше всех id строк " + table + ">"));
  if (table == kTriggerTable) {
    add(Stage::building, "триггер прежней попытки на " + beside,
        interimTriggerDropped(), false, !makesTrigger);
    // Trigger names are unique within a database, and the live table still holds
    // before_insert_cdr, hence the interim name.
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
  // After the swap `table` names the rebuilt table and the name `beside` is free again, so this
  // copy has the new structure.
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
  // Relies on Stage values rising in the order of the work: from copying, the building and
  // swapping entries go.
  std::erase_if(plan, [&](const RebuildStatement& each) { return each.stage < from; });
  return plan;
}


}  // namespace database
