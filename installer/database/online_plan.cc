// What a rebuild sends, stage by stage, as --check --online shows it.
#include "database/online.h"

#include "database/identifier.h"
#include "database/numbering.h"
#include "database/online_parts.h"
#include "database/trigger_views.h"

namespace database {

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

}  // namespace database
