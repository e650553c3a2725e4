/*
 * Gathers what decides whether tables can be rebuilt while the server keeps using them, and turns
 * the obstacles into refusals that carry a finding, an advice and a ready message. readOnlineFacts
 * does the reading: server settings, account rights, the state of each table and the room on the
 * disks. onlineRefusals then judges the filled OnlineFacts without a query of its own, taking the
 * room from onlineRoom, so a fact left at its default is judged as if it had been read.
 * unlistedIndexRefusals sends a partly filled OnlineFacts down the same path and keeps just the
 * index refusals. goneWorkingTable decides from a rebuild's record and two flags, and
 * refusalFailure makes a refusal into an Error.
 */
#include "database/online_facts.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "console/console.h"
#include "database/identifier.h"
#include "database/online.h"
#include "database/readiness.h"
#include "database/telephony_tables.h"
#include "database/trigger_views.h"

namespace database {
namespace {

// The table on which the run makes its filename trigger.
constexpr std::string_view kTriggerTable = "cdr";

using Row = std::vector<std::optional<std::string>>;

// The server is a MariaDB of this version or later: VERSION() reads
// "10.11.19-MariaDB-0+deb12u1".
bool mariadbFrom(const std::string& version, int major, int minor) {
  // The parts are compared as numbers, not as text: "10.11.19-MariaDB" gives 10 and 11, which
  // passes for 10.5 because 11 >= 5, where a text comparison would put "10.11" before "10.5". A
  // version without the word MariaDB fails whatever its number, and so does an empty one.
  int hasMajor = 0;
  int hasMinor = 0;
  return version.find("MariaDB") != std::string::npos &&
         std::sscanf(version.c_str(), "%d.%d", &hasMajor, &hasMinor) == 2 &&
         (hasMajor > major || (hasMajor == major && hasMinor >= minor));
}

std::string joined(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

// Whether `dbname` holds a table (or view) named `name`.
Result<bool> tableInDatabase(db::Connection& db, std::string_view dbname, const std::string& name) {
  Result<std::vector<Row>> found = readRows(
      db, "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
      {std::string(dbname), name});
  if (!found) return found.error();
  return !found->empty();
}

// `table`'s facts, read from `source`: the live table for a rebuild, the kept
// one for a rebuild left to finish.
Result<TableFacts> readTableFacts(db::Connection& db, std::string_view dbname,
                                  const std::string& table, bool kept) {
  // The later queries about columns, keys, triggers, events and indexes go by `source`, while the
  // facts stay filed under `table`. The two differ only for a kept table.
  std::string source = kept ? keptName(table) : table;
  TableFacts facts{.table = table, .kept = kept};
  auto sizeOf = [&](const std::string& name) {
    return readRows(
        db, "SELECT ENGINE, DATA_LENGTH, INDEX_LENGTH, TABLE_TYPE FROM information_schema.TABLES "
            "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?", {std::string(dbname), name});
  };
  Result<std::vector<Row>> size = sizeOf(source);
  if (!size) return size.error();
  if (size->empty() && kept) {
    // A rebuild stopped at its swap before the RENAME was made: the rows it
    // keeps are still in the live table.
    source = table;
    size = sizeOf(source);
    if (!size) return size.error();
  }
  // Past this line `size` has a row, on which the [0] reads below rely.
  if (size->empty()) return Error{"the table " + source + " is gone"};
  // Built after the fallback above has settled `source`: made earlier, it would carry the name of
  // a kept table that does not exist, and the queries that bind it would find nothing.
  const std::vector<std::string> names{std::string(dbname), source};
  // ENGINE is NULL for a view, which leaves the engine empty here; onlineRoom then applies the
  // growth for engines other than InnoDB.
  facts.engine = (*size)[0][0].value_or("");
  facts.dataBytes = cellNumber((*size)[0][1]);
  facts.indexBytes = cellNumber((*size)[0][2]);
  facts.systemVersioned = (*size)[0][3].value_or("") == "SYSTEM VERSIONED";
  // Asked only for a new rebuild: for one left to finish, the table under the kept name is its own
  // and no obstacle.
  if (!kept) {
    Result<bool> keptBefore = tableInDatabase(db, dbname, keptName(table));
    if (!keptBefore) return keptBefore.error();
    facts.keptBefore = *keptBefore;
  }

  // Counted: the server's TABLE_ROWS is an estimate for InnoDB.
  Result<std::vector<Row>> rows = readRows(db, "SELECT COUNT(*) FROM " + quoteIdentifier(source));
  if (!rows) return rows.error();
  facts.rows = rows->empty() ? 0 : cellNumber((*rows)[0][0]);

  Result<std::vector<Row>> columns = readRows(
      db, "SELECT COLUMN_NAME, IS_GENERATED FROM information_schema.COLUMNS WHERE "
          "TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION", names);
  if (!columns) return columns.error();
  // Taken as true until a column named id turns up, in whatever letter case, since the server does
  // not tell column names apart by case: "ID" clears it too. True therefore means that the table
  // has no id and the run has to number its rows.
  facts.numbered = true;
  for (const Row& column : *columns) {
    const std::string name = column[0].value_or("");
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower == "id") facts.numbered = false;
    if (column[1].value_or("NEVER") == "ALWAYS") facts.generatedColumns.push_back(name);
  }

  // Looks in both directions, at keys the table declares and at keys that refer to it. The OR
  // counts a key from the table to itself once.
  Result<std::vector<Row>> keys = readRows(
      db, "SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
          "CONSTRAINT_SCHEMA = ? AND (TABLE_NAME = ? OR REFERENCED_TABLE_NAME = ?)",
      {std::string(dbname), source, source});
  if (!keys) return keys.error();
  facts.foreignKeys = keys->empty() ? 0 : static_cast<int>(cellNumber((*keys)[0][0]));

  Result<std::vector<Row>> triggers = readRows(
      db, "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ? AND "
          "EVENT_OBJECT_TABLE = ? ORDER BY TRIGGER_NAME", names);
  if (!triggers) return triggers.error();
  for (const Row& trigger : *triggers) {
    const std::string name = trigger[0].value_or("");
    // Passed over on cdr alone: a trigger of this name on another table counts as that table's own
    // and leads to a refusal.
    if (table == kTriggerTable && name == "before_insert_cdr") continue;  // the run's own
    facts.ownTriggers.push_back(name);
  }
  // A test of the event's text, not a parse of it: the event is enabled, lives in this database or
  // mentions it, contains DELETE or UPDATE, and contains the table's name. A name that appears
  // only as part of a longer one matches as well, so the test leans towards refusing.
  Result<std::vector<Row>> events = readRows(
      db, "SELECT CONCAT(EVENT_SCHEMA, '.', EVENT_NAME) FROM information_schema.EVENTS WHERE "
          "STATUS = 'ENABLED' AND (EVENT_SCHEMA = ? OR LOCATE(?, EVENT_DEFINITION) > 0) AND "
          "(EVENT_DEFINITION LIKE '%DELETE%' OR EVENT_DEFINITION LIKE '%UPDATE%') AND "
          "LOCATE(?, EVENT_DEFINITION) > 0 ORDER BY 1",
      {std::string(dbname), std::string(dbname), source});
  if (!events) return events.error();
  for (const Row& event : *events) facts.scheduledWriters.push_back(event[0].value_or(""));
  if (table == kTriggerTable) {
    // Trigger names are unique within a schema, so at most one row comes back, whether the trigger
    // is on the live table or has gone with it to the kept name. Without a row triggerDefiner
    // stays empty, which onlineRefusals reads as nothing to check.
    Result<std::vector<Row>> definer = readRows(
        db, "SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ? AND "
            "TRIGGER_NAME = 'before_insert_cdr' AND EVENT_OBJECT_TABLE IN (?, ?)",
        {std::string(dbname), std::string(kTriggerTable), keptName(kTriggerTable)});
    if (!definer) return definer.error();
    if (!definer->empty()) facts.triggerDefiner = (*definer)[0][0].value_or("");
  }

  // STATISTICS has one row for each column of an index, so without DISTINCT an index over three
  // columns would be named three times in the refusal and in the DROP INDEX advice.
  Result<std::vector<Row>> indexes = readRows(
      db, "SELECT DISTINCT INDEX_NAME, INDEX_TYPE FROM information_schema.STATISTICS WHERE "
          "TABLE_SCHEMA = ? AND TABLE_NAME = ? AND INDEX_TYPE IN ('FULLTEXT', 'SPATIAL') "
          "ORDER BY INDEX_NAME", names);
  if (!indexes) return indexes.error();
  // The query lets through two index types only, so whatever is not FULLTEXT here is SPATIAL. A
  // type added to the query needs a branch of its own.
  for (const Row& index : *indexes) {
    (index[1].value_or("") == "FULLTEXT" ? facts.fulltextIndexes : facts.spatialIndexes)
        .push_back(index[0].value_or(""));
  }
  return facts;
}

// The room is measured with local calls, so the server's paths mean something only when the server
// runs on this host; its hostname is compared with ours to tell. A different or unreadable name
// gives empty DiskFacts and no error, and onlineRoom then reports a need without a directory.
Result<DiskFacts> readDiskFacts(db::Connection& db) {
  Result<std::vector<Row>> rows = readRows(
      db, "SELECT @@hostname, @@datadir, @@tmpdir, @@innodb_tmpdir, @@log_bin_basename");
  if (!rows) return rows.error();
  DiskFacts disk;
  if (rows->empty()) return disk;
  const Row& row = (*rows)[0];
  // One byte less than the array is offered to gethostname, so the last zero stays: a name that is
  // cut short may come back without its own terminator.
  char host[256] = {};
  if (!row[0] || gethostname(host, sizeof host - 1) != 0 || *row[0] != host) return disk;
  disk.data = diskPlaceOf(row[1].value_or(""));
  // Without the data directory the other places are not looked up, since onlineRoom does not use
  // them when this one is missing.
  if (!disk.data) return disk;
  // InnoDB sorts in innodb_tmpdir where it is set, else in the first of tmpdir's directories.
  std::string sort = row[3].value_or("");
  // tmpdir may be a list between colons: "/tmp:/var/tmp" gives "/tmp". With no colon, find returns
  // npos and substr takes the whole text.
  if (sort.empty()) sort = row[2].value_or("").substr(0, row[2].value_or("").find(':'));
  disk.sort = diskPlaceOf(sort);
  const std::string binaryLog = row[4].value_or("");
  // Cuts the file's base name off and keeps the slash: "/data/log/bin" gives "/data/log/". A value
  // without a slash gives an empty directory, for which diskPlaceOf returns nothing. With the
  // binary log off the setting is NULL and this is skipped.
  if (!binaryLog.empty()) disk.binaryLog = diskPlaceOf(binaryLog.substr(0, binaryLog.rfind('/') + 1));
  return disk;
}

// The first letter made a capital, for a finding that begins the run's message.
std::string capitalized(std::string text) {
  // Bytes are compared as unsigned because char may be signed, and 0xD0 would then be negative and
  // match nothing. In UTF-8 the small letters а to п are D0 B0 to D0 BF and their capitals lie
  // 0x20 lower, so D0 B0 becomes D0 90.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  if (text.size() >= 2 && byte(0) == 0xD0 && byte(1) >= 0xB0 && byte(1) <= 0xBF) {
    text[1] = static_cast<char>(byte(1) - 0x20);  // а…п
  } else if (text.size() >= 2 && byte(0) == 0xD1 && byte(1) >= 0x80 && byte(1) <= 0x8F) {
    // The capitals of р to я sit under the other lead byte, so both bytes change: D1 80 becomes D0
    // A0, and D1 8F becomes D0 AF. Text that begins with anything else, such as a digit, a capital
    // or ё, comes back as it was.
    text[0] = static_cast<char>(0xD0);  // р…я
    text[1] = static_cast<char>(byte(1) + 0x20);
  } else if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  return text;
}

// Serves as a whole advice and as the tail of longer ones after "или", so it has to stay a phrase
// in small letters without a full stop.
constexpr std::string_view kQuietHour = "установите без --online в нерабочее время";

// Finding and advice are phrases without a capital or a full stop, so that callers can set them
// inside other sentences; only the message gets both. Callers that need other wording overwrite
// `message` afterwards.
OnlineRefusal refusal(RefusalCode code, std::string table, std::string finding,
                      std::string advice = std::string(kQuietHour)) {
  // Has to come before the return below, which moves finding and advice away.
  std::string message = capitalized(finding) + ".\n" + capitalized(advice) + ".\n";
  return OnlineRefusal{.code = code,
                       .table = std::move(table),
                       .finding = std::move(finding),
                       .advice = std::move(advice),
                       .message = std::move(message)};
}

// A table that a rebuild cannot carry as it is.
OnlineRefusal tableRefusal(RefusalCode code, const std::string& table, const std::string& why,
                           std::string advice = std::string(kQuietHour)) {
  return refusal(code, table, "таблицу " + table + " нельзя перестроить без остановки: " + why,
                 std::move(advice));
}

// Gathers the indexes into one ALTER TABLE: for a and b the text has DROP INDEX a, DROP INDEX b,
// with the names quoted. The first piece starts with a space because it follows the table's name
// directly.
std::string dropIndexes(const std::string& table, const std::vector<std::string>& indexes) {
  std::string drops;
  for (const std::string& index : indexes) {
    drops += (drops.empty() ? " " : ", ") + std::string("DROP INDEX ") + quoteIdentifier(index);
  }
  return "удалите индекс до установки (ALTER TABLE " + quoteIdentifier(table) + drops +
         ") и создайте его снова после неё, или " + std::string(kQuietHour);
}

// Adds a refusal for each obstacle instead of stopping at the first, so one call shows all that
// has to be put right. A missing working table is checked before the return for kept tables
// because readOnlineFacts sets `gone` for those alone; below that return it would not be reported.
void refuseTable(const TableFacts& table, std::vector<OnlineRefusal>& refusals) {
  if (table.gone) {
    OnlineRefusal refused = refusal(RefusalCode::workingTableGone, table.table,
                                    goneFinding(*table.gone), goneAdvice(*table.gone));
    refused.message = goneMessage(*table.gone);
    refusals.push_back(std::move(refused));
  }
  // A rebuild left to finish has its new table in place already: what these
  // would refuse is behind it.
  if (table.kept) return;
  const std::string& name = table.table;
  if (table.keptBefore) {
    // The rename would find the name taken, and a later run would take that
    // table for this rebuild's.
    const std::string kept = keptName(name);
    refusals.push_back(tableRefusal(
        RefusalCode::keptBefore, name, "рядом ещё есть " + kept + " от прежней перестройки",
        "когда она больше не нужна, удалите её (DROP TABLE " + quoteIdentifier(kept) +
            ";) и запустите установку с --online ещё раз"));
  }
  if (table.foreignKeys > 0) {
    refusals.push_back(
        tableRefusal(RefusalCode::foreignKeys, name, "у таблицы " + name + " есть внешние ключи"));
  }
  if (!table.ownTriggers.empty()) {
    refusals.push_back(
        tableRefusal(RefusalCode::ownTriggers, name, "у таблицы " + name + " есть свои триггеры"));
  }
  if (table.systemVersioned) {
    refusals.push_back(tableRefusal(
        RefusalCode::systemVersioning, name,
        "таблица " + name + " хранит прежние версии своих строк (WITH SYSTEM VERSIONING), а "
        "копия перенесёт только нынешние"));
  }
  // Pairs each code with its list so that one loop words both refusals. The lists are held by
  // pointer into `table` and not copied.
  const std::pair<RefusalCode, const std::vector<std::string>*> special[] = {
      {RefusalCode::fulltextIndex, &table.fulltextIndexes},
      {RefusalCode::spatialIndex, &table.spatialIndexes}};
  for (const auto& [code, indexes] : special) {
    if (indexes->empty()) continue;
    const std::string kind = code == RefusalCode::fulltextIndex ? "FULLTEXT" : "SPATIAL";
    refusals.push_back(tableRefusal(
        code, name,
        "у таблицы " + name + " есть индекс " + kind + " (" + joined(*indexes) +
            "): сервер не строит такой индекс, не останавливая запись в таблицу (ошибка 1846), "
            "и после первой подмены таблица осталась бы без прежних записей",
        dropIndexes(name, *indexes)));
  }
  if (!table.generatedColumns.empty()) {
    refusals.push_back(tableRefusal(
        RefusalCode::generatedColumns, name,
        "в таблице " + name + " есть вычисляемые поля (" + joined(table.generatedColumns) +
            "): копия не может записать в них значения (ошибка 1906), и после первой подмены "
            "таблица осталась бы без прежних записей"));
  }
  // Said as the check says it of the run without --online; the run's message
  // adds what the copy would have met.
  for (const FourByteColumn& column : table.fourByteText) {
    OnlineRefusal refused = refusal(
        RefusalCode::fourByteText, name,
        "в таблице " + name + ", поле " + column.column +
            ", строк с символами вне utf8 (четыре байта, например эмодзи): " +
            std::to_string(column.rows) + "; перевод таблицы в utf8 сервер отклонит",
        "исправьте или удалите эти строки до установки");
    // The REGEXP offered here looks for a byte F0 to F4, which begins a four-byte character in
    // UTF-8. HEX writes two digits a byte, and ^(..)* keeps the match on a byte's edge: the text
    // ЯA is D0AF41, where the digits F4 straddle two bytes and must not count, while an emoji
    // starting with F0 is found.
    refused.message = "Таблицу " + name + " нельзя перестроить: в поле " + column.column +
                      " строк с символами вне utf8 (четыре байта, например эмодзи): " +
                      std::to_string(column.rows) +
                      "; новая таблица в utf8 их не примет, и копия остановилась бы после "
                      "подмены таблиц.\nЧто делать: исправьте или удалите эти строки (их "
                      "найдёт SELECT * FROM " + quoteIdentifier(name) + " WHERE HEX(" +
                      quoteIdentifier(column.column) + ") REGEXP '^(..)*F[0-4]') и запустите "
                      "установку снова.\n";
    refusals.push_back(std::move(refused));
  }
}

// Puts all the missing rights into a single refusal with a single GRANT. The step it names belongs
// to the first missing right in the order in which rightsNeeded is walked.
void refuseRights(const OnlineFacts& facts, std::vector<OnlineRefusal>& refusals) {
  std::string list;
  std::string firstLine;
  bool forRebuilds = false;
  for (const auto& [right, line] : facts.rightsNeeded) {
    if (facts.account.rights.contains(right)) continue;
    list += (list.empty() ? "" : ", ") + right;
    if (firstLine.empty()) firstLine = line;
    // Turns true with the first missing right that only the rebuilds need and stays so. It changes
    // the wording of the message, not whether there is a refusal.
    forRebuilds = forRebuilds || facts.rebuildRights.contains(right);
  }
  if (list.empty()) return;
  const std::string& user = facts.account.user;
  // The host is left as a placeholder to fill in, since account.user holds just the part of USER()
  // before the @.
  const std::string grant =
      "GRANT " + list + " ON `" + facts.dbname + "`.* TO '" + user + "'@'<хост>'";
  const std::string missing = "у пользователя " + user + " нет прав " + list + " на базу " +
                              facts.dbname;
  OnlineRefusal refused =
      refusal(RefusalCode::rights, "",
              missing + " (первым их потребует шаг «" + firstLine + "»)", "выдайте права: " + grant);
  refused.message = capitalized(missing) +
                    (forRebuilds ? ", нужных для перестройки таблиц без остановки"
                                 : ", нужных для установки (первым их потребует шаг «" +
                                       firstLine + "»)") +
                    ".\nВыдайте права: " + grant + ";\n";
  refusals.push_back(std::move(refused));
}

}  // namespace

// Looks through the tables of telephonyTables() for the two index types that a rebuild cannot
// carry, without needing a plan. Tables that have none are left out of the facts, so with no find
// the result is empty.
Result<std::vector<OnlineRefusal>> unlistedIndexRefusals(db::Connection& db,
                                                         std::string_view dbname) {
  OnlineFacts facts{.dbname = std::string(dbname)};
  for (const auto& [table, statement] : telephonyTables()) {
    Result<std::vector<Row>> indexes = readRows(
        db, "SELECT DISTINCT INDEX_NAME, INDEX_TYPE FROM information_schema.STATISTICS WHERE "
            "TABLE_SCHEMA = ? AND TABLE_NAME = ? AND INDEX_TYPE IN ('FULLTEXT', 'SPATIAL') "
            "ORDER BY INDEX_NAME",
        {std::string(dbname), std::string(table)});
    if (!indexes) return indexes.error();
    if (indexes->empty()) continue;
    TableFacts found{.table = std::string(table)};
    for (const Row& index : *indexes) {
      (index[1].value_or("") == "FULLTEXT" ? found.fulltextIndexes : found.spatialIndexes)
          .push_back(index[0].value_or(""));
    }
    facts.tables.push_back(std::move(found));
  }
  std::vector<OnlineRefusal> refusals;
  // The filter is needed because almost nothing in these facts was read. The version, for one, is
  // empty, so mariadbFrom fails and a server refusal comes out as soon as one table is listed; it
  // would be false and is dropped here.
  for (OnlineRefusal& refusal : onlineRefusals(facts)) {
    if (refusal.code == RefusalCode::fulltextIndex || refusal.code == RefusalCode::spatialIndex) {
      refusals.push_back(std::move(refusal));
    }
  }
  return refusals;
}

// Ties each right that a rebuild needs to the progress line under which it is first needed.
// Rebuilds left to finish come before new ones, so with both present the line names the first kept
// table. With neither, the map is empty and no further rights are asked for.
std::map<std::string, std::string> rebuildRights(const OnlinePlan& online) {
  std::map<std::string, std::string> needed;
  std::string first;
  if (!online.kept.empty()) {
    first = "Продолжаю перестройку таблицы " + online.kept.front() + "...";
  } else if (!online.rebuilds.rebuilds.empty()) {
    first = "Перестраиваю таблицу " + online.rebuilds.rebuilds.front().table + " рядом с рабочей...";
  } else {
    return needed;
  }
  for (const char* right : {"ALTER", "CREATE", "DELETE", "DROP", "INSERT", "SELECT", "UPDATE"}) {
    needed.emplace(right, first);
  }
  return needed;
}

// The first read that fails ends the whole with its error, so a caller does not get half-filled
// facts. Tables left to finish are listed before the new rebuilds, and the refusals for tables
// follow that order.
Result<OnlineFacts> readOnlineFacts(db::Connection& db, std::string_view dbname, const Plan& plan,
                                    const OnlinePlan& online) {
  OnlineFacts facts{.dbname = std::string(dbname)};
  Result<std::vector<Row>> server = readRows(
      db, "SELECT VERSION(), @@log_bin, @@SESSION.binlog_format, "
          "@@log_bin_trust_function_creators, SUBSTRING_INDEX(USER(), '@', 1), CURRENT_USER()");
  if (!server) return server.error();
  if (server->size() != 1) return Error{"the server sent no settings"};
  const Row& row = (*server)[0];
  facts.server = ServerFacts{.version = row[0].value_or(""),
                             .logBin = row[1].value_or("0") == "1",
                             .binlogFormat = row[2].value_or(""),
                             .trustFunctionCreators = row[3].value_or("0") == "1"};
  facts.account.user = row[4].value_or("");
  // USER() is the name the client gave, CURRENT_USER() the account the server matched it to. The
  // second has the user@host form of a trigger's DEFINER, with which onlineRefusals compares it.
  facts.account.current = row[5].value_or("");
  if (mariadbFrom(facts.server.version, 10, 5)) {
    // Read apart: a server without the setting has no such note.
    Result<std::vector<Row>> lwm =
        readRows(db, "SHOW GLOBAL VARIABLES LIKE 'innodb\\_max\\_dirty\\_pages\\_pct\\_lwm'");
    if (!lwm) return lwm.error();
    // Read as a number because the server may write zero as "0.000000". A missing value is taken
    // as 1 and so does not count as zero.
    facts.server.flushesOnlyWhenFull =
        lwm->size() == 1 && std::strtod((*lwm)[0][1].value_or("1").c_str(), nullptr) == 0;
  }
  Result<std::set<std::string>> rights = readRights(db, dbname);
  if (!rights) return rights.error();
  facts.account.rights = std::move(rights).value();

  facts.rightsNeeded = rightsNeeded(plan);
  for (auto& [right, line] : rebuildRights(online)) {
    // emplace leaves an existing entry alone: a right that the plan needs already keeps the plan's
    // line and stays out of rebuildRights, which therefore holds only what the rebuilds add.
    if (facts.rightsNeeded.emplace(right, line).second) facts.rebuildRights.insert(right);
  }

  for (const std::string& table : online.kept) {
    Result<TableFacts> kept = readTableFacts(db, dbname, table, true);
    if (!kept) return kept.error();
    for (const RebuildRecord& record : online.finishing) {
      if (record.table != table) continue;
      // Has to be asked apart: readTableFacts falls back to the live table when the kept one is
      // missing, so its success does not show that the kept table exists.
      Result<bool> keptThere = tableInDatabase(db, dbname, keptName(table));
      if (!keptThere) return keptThere.error();
      Result<bool> interimThere = tableInDatabase(db, dbname, interimName(table));
      if (!interimThere) return interimThere.error();
      kept->gone = goneWorkingTable(record, *keptThere, *interimThere);
    }
    facts.tables.push_back(std::move(kept).value());
  }
  const std::vector<std::string> converted = convertedTables(plan);
  for (const TableRebuild& rebuild : online.rebuilds.rebuilds) {
    Result<TableFacts> rebuilt = readTableFacts(db, dbname, rebuild.table, false);
    if (!rebuilt) return rebuilt.error();
    // The kept rows are read before the first swap for what the copy would refuse.
    if (std::find(converted.begin(), converted.end(), rebuild.table) != converted.end()) {
      Result<std::vector<FourByteColumn>> fourByte = fourByteText(db, dbname, rebuild.table);
      if (!fourByte) return fourByte.error();
      rebuilt->fourByteText = std::move(fourByte).value();
    }
    facts.tables.push_back(std::move(rebuilt).value());
  }
  // A rebuild left to finish counts as a backfill without a look at the plan, so the refusal of a
  // STATEMENT log applies to it even if the plan has no such statement.
  facts.backfills =
      !online.finishing.empty() ||
      std::any_of(plan.statements.begin(), plan.statements.end(),
                  [](const PlannedStatement& each) { return each.change == Change::backfill; });

  // The rebuild of cdr makes the trigger again on the new table where the
  // live or the kept one has it.
  facts.makesTrigger = createsTrigger(plan);
  // Queries only when cdr is among the tables and the plan does not create the trigger itself.
  for (const TableFacts& table : facts.tables) {
    if (table.table != kTriggerTable || facts.makesTrigger) continue;
    Result<std::vector<Row>> trigger = readRows(
        db, "SELECT 1 FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ? AND "
            "TRIGGER_NAME = 'before_insert_cdr' AND EVENT_OBJECT_TABLE IN (?, ?)",
        {std::string(dbname), std::string(kTriggerTable), keptName(kTriggerTable)});
    if (!trigger) return trigger.error();
    facts.makesTrigger = !trigger->empty();
  }

  Result<DiskFacts> disk = readDiskFacts(db);
  if (!disk) return disk.error();
  facts.disk = std::move(disk).value();
  return facts;
}

// Returns nothing for an empty path, one that cannot be read or one that is not a directory;
// callers treat this as a place that cannot be seen, not as an error. The device number is what
// lets onlineRoom tell that two directories share one file system.
std::optional<DiskPlace> diskPlaceOf(const std::string& directory) {
  struct stat info {};
  if (directory.empty() || ::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::nullopt;
  }
  struct statvfs room {};
  if (::statvfs(directory.c_str(), &room) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for root. It is counted in units of f_frsize, so 1000
  // blocks of 4096 bytes make 4096000; widening before the multiplication keeps a large disk from
  // overflowing a narrower type.
  return DiskPlace{.directory = directory,
                   .device = static_cast<std::uint64_t>(info.st_dev),
                   .free = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize};
}

// The switch has no default, so a compiler that checks enums can point out a code added without a
// name. "unknown" is left for a value outside the list.
std::string_view refusalName(RefusalCode code) {
  switch (code) {
    case RefusalCode::server: return "server";
    case RefusalCode::keptBefore: return "kept-before";
    case RefusalCode::workingTableGone: return "working-table-gone";
    case RefusalCode::foreignKeys: return "foreign-keys";
    case RefusalCode::ownTriggers: return "own-triggers";
    case RefusalCode::systemVersioning: return "system-versioning";
    case RefusalCode::fulltextIndex: return "fulltext-index";
    case RefusalCode::spatialIndex: return "spatial-index";
    case RefusalCode::generatedColumns: return "generated-columns";
    case RefusalCode::fourByteText: return "four-byte-text";
    case RefusalCode::rights: return "rights";
    case RefusalCode::triggerRights: return "trigger-rights";
    case RefusalCode::statementNumbering: return "statement-numbering";
    case RefusalCode::statementLog: return "statement-log";
    case RefusalCode::room: return "room";
    case RefusalCode::triggerDefiner: return "trigger-definer";
    case RefusalCode::scheduledWriters: return "scheduled-writers";
  }
  return "unknown";
}

// Adds up the bytes needed for the new tables, for sorting and for the binary log over all the
// tables, then joins those that fall on one file system, where they compete for the same free
// space.
std::vector<RoomNeed> onlineRoom(const OnlineFacts& facts) {
  std::uint64_t data = 0;
  std::uint64_t sort = 0;
  std::uint64_t binaryLog = 0;
  for (const TableFacts& table : facts.tables) {
    const std::uint64_t growth =
        table.engine == "InnoDB" ? kGrowthFromInnoDB : kGrowthFromOtherEngines;
    // The growth is in tenths and is multiplied before the division, so that whole numbers do not
    // lose it. With a growth of 12, 100 bytes of data and 50 of indexes give 150 * 12 / 10 = 180.
    const std::uint64_t built = (table.dataBytes + table.indexBytes) * growth / 10;
    data += built;
    // A table without id also gets a staged copy of its rows beside the new table (see
    // copySource). Only the data counts for it: with the numbers above, 100 * 12 / 10 = 120 more,
    // 300 in all.
    if (table.numbered) data += table.dataBytes * growth / 10;
    sort += built;
    // Statements that copy rows are logged as their rows unless the log holds statements.
    if (facts.server.logBin && facts.server.binlogFormat != "STATEMENT") {
      // Row events carry the rows and no index entries, so the indexes are left out.
      binaryLog += table.dataBytes;
    }
  }
  if (facts.tables.empty()) return {};
  // With no view of the server's disks the three sums become one need, without a directory or a
  // figure for free space.
  if (!facts.disk.data) return {RoomNeed{.needed = data + sort + binaryLog}};
  // Where a place cannot be seen, its room is taken from the data directory's.
  std::vector<std::pair<DiskPlace, std::uint64_t>> places{{*facts.disk.data, data}};
  const std::pair<const std::optional<DiskPlace>*, std::uint64_t> others[] = {
      {&facts.disk.sort, sort}, {&facts.disk.binaryLog, binaryLog}};
  for (const auto& [place, needed] : others) {
    const DiskPlace& where = place->has_value() ? **place : *facts.disk.data;
    auto same = std::find_if(places.begin(), places.end(), [&](const auto& each) {
      return each.first.device == where.device;
    });
    if (same != places.end()) {
      // Needs on one device are added, under the directory listed first. With data 300 and sort
      // 180 on one device and a log of 100 on another, the result is 480 and 100; compared
      // separately, 300 and 180 could each fit where 480 does not.
      same->second += needed;
    } else if (needed > 0) {
      places.emplace_back(where, needed);
    }
  }
  std::vector<RoomNeed> needs;
  for (const auto& [place, needed] : places) {
    needs.push_back(RoomNeed{.directory = place.directory, .needed = needed, .free = place.free});
  }
  return needs;
}

bool waitsForFlushing(const OnlineFacts& facts) {
  return !facts.tables.empty() && facts.server.flushesOnlyWhenFull;
}

std::vector<OnlineRefusal> onlineRefusals(const OnlineFacts& facts) {
  std::vector<OnlineRefusal> refusals;
  const bool rebuilds = !facts.tables.empty();
  const std::string& version = facts.server.version;
  // Asked only when there are tables to rebuild: an older server is no obstacle to a run without
  // them.
  if (rebuilds && !mariadbFrom(version, 10, 3)) {
    OnlineRefusal refused = refusal(
        RefusalCode::server, "",
        "сервер БД " + version + " не умеет отказываться от занятой таблицы сразу (NOWAIT): "
        "это умеет MariaDB с версии 10.3");
    refused.message = "Таблицы нельзя перестроить без остановки: " + refused.finding + ".\n" +
                      capitalized(refused.advice) + ".\n";
    refusals.push_back(std::move(refused));
  }
  for (const TableFacts& table : facts.tables) refuseTable(table, refusals);
  refuseRights(facts, refusals);
  if (facts.makesTrigger && facts.server.logBin && !facts.server.trustFunctionCreators &&
      !facts.account.rights.contains("SUPER")) {
    refusals.push_back(refusal(
        RefusalCode::triggerRights, "",
        "включён бинарный лог, а у пользователя нет права SUPER: сервер не даст создать триггер "
        "before_insert_cdr",
        "включите log_bin_trust_function_creators (SET GLOBAL log_bin_trust_function_creators "
        "= 1) или запустите установку от пользователя с правом SUPER"));
  }
  // The rebuild makes the trigger again with its own DEFINER: another
  // account's needs SUPER or SET USER, without which every PBX insert would
  // meet a trigger made under the installer's account.
  for (const TableFacts& table : facts.tables) {
    // An empty definer means that the table is not cdr or that the trigger was not found. The
    // installer's own account can make its trigger again without further rights.
    if (table.triggerDefiner.empty() || table.triggerDefiner == facts.account.current ||
        facts.account.rights.contains("SUPER") || facts.account.rights.contains("SET USER")) {
      continue;
    }
    refusals.push_back(refusal(
        RefusalCode::triggerDefiner, table.table,
        "триггер before_insert_cdr таблицы " + table.table + " создан от имени " +
            table.triggerDefiner + ", а у пользователя " + facts.account.current +
            " нет права SUPER или SET USER: перестройка не сможет создать его снова таким же",
        "запустите установку с --online от пользователя с правом SUPER или SET USER (или от " +
            table.triggerDefiner + "), или " + std::string(kQuietHour)));
  }
  // From the first swap until the second the kept records are out of the
  // live table: a retention job or a correction run by the server's scheduler
  // meanwhile would match none of them, and they would come back whole.
  for (const TableFacts& table : facts.tables) {
    if (table.kept || table.scheduledWriters.empty()) continue;
    std::string events;
    std::string disabled;
    // Builds the list for the finding and the statements for the advice side by side: the event
    // shop.purge becomes ALTER EVENT shop.purge DISABLE; in the second.
    for (const std::string& event : table.scheduledWriters) {
      events += (events.empty() ? "" : ", ") + event;
      disabled += (disabled.empty() ? "" : " ") + std::string("ALTER EVENT ") + event + " DISABLE;";
    }
    refusals.push_back(tableRefusal(
        RefusalCode::scheduledWriters, table.table,
        "события планировщика сервера (" + events + ") удаляют или меняют записи таблицы " +
            table.table + ": пока --online копирует прежние записи, их нет в " + table.table +
            ", и такое событие их не найдёт — удалённое вернётся, исправленное пропадёт",
        "на время установки отключите эти события (" + disabled + " и ENABLE после неё) или " +
            std::string(kQuietHour)));
  }
  // Stricter than the check below: here MIXED is refused as well as STATEMENT, but only for tables
  // without id, with one refusal for each of them.
  if (facts.server.logBin && facts.server.binlogFormat != "ROW") {
    for (const TableFacts& table : facts.tables) {
      if (!table.numbered) continue;
      refusals.push_back(refusal(
          RefusalCode::statementNumbering, table.table,
          "включён бинарный лог в формате " + facts.server.binlogFormat + ", а у таблицы " +
              table.table + " нет поля id: --online пронумерует её записи запросами "
              "INSERT … SELECT … LIMIT, в лог попадут сами запросы, и реплика пронумерует записи "
              "в своём порядке чтения — id записей на ней разойдутся с этим сервером",
          "на время установки переведите бинарный лог в построчный формат (SET GLOBAL "
          "binlog_format = 'ROW', и верните прежний после установки) или добавьте поле id "
          "установкой без --online в нерабочее время"));
    }
  }
  // Holds without a table to rebuild too, since filling filename uses the same kind of
  // transaction.
  if ((rebuilds || facts.backfills) && facts.server.logBin && facts.server.binlogFormat == "STATEMENT") {
    OnlineRefusal refused = refusal(
        RefusalCode::statementLog, "",
        "включён бинарный лог в формате STATEMENT: --online переносит записи и заполняет "
        "filename транзакциями READ COMMITTED, а их сервер в таком логе не запишет (ошибка "
        "1665) — установка остановилась бы после подмены таблиц, с записями АТС вне cdr",
        "на время установки переведите бинарный лог в формат MIXED или ROW (SET GLOBAL "
        "binlog_format = 'MIXED'; верните прежний после установки) или " +
            std::string(kQuietHour));
    refusals.push_back(std::move(refused));
  }
  for (const RoomNeed& need : onlineRoom(facts)) {
    if (need.enough()) continue;
    const std::string needed = console::byteSizeText(need.needed);
    // Reached only when enough() is false. onlineRoom leaves `free` unset where the disk cannot be
    // seen, so enough() must be true for such a need, or this would read an empty optional.
    const std::string free = console::byteSizeText(*need.free);
    OnlineRefusal refused = refusal(
        RefusalCode::room, "",
        "для перестройки таблиц нужно около " + needed + " на диске сервера БД (" +
            need.directory + "), а свободно " + free,
        "освободите место или " + std::string(kQuietHour));
    refused.message = "Для перестройки таблиц без остановки нужно около " + needed +
                      " свободного места на диске сервера БД (" + need.directory +
                      "), а свободно " + free + ".\n" + capitalized(refused.advice) + ".\n";
    refusals.push_back(std::move(refused));
  }
  return refusals;
}

// Says whether a table is missing that still holds the only copy of some rows. Stages other than
// those tested below give no result, whatever tables exist.
std::optional<GoneWorkingTable> goneWorkingTable(const RebuildRecord& record, bool keptThere,
                                                 bool interimThere) {
  const std::string& table = record.table;
  const bool copies = record.stage == Stage::copying || record.stage == Stage::indexing;
  // At the second swap a missing interim table is taken to mean that the swap has not been made,
  // so the kept rows are still needed. Once the interim table is there, the kept one may be absent
  // without a finding.
  const bool beforeSecondSwap = copies || (record.stage == Stage::secondSwap && !interimThere);
  if (beforeSecondSwap && !keptThere) {
    return GoneWorkingTable{.name = keptName(table),
                            .held = "прежние записи " + table + ", ещё не скопированные"};
  }
  // Rows move up to midTopId: with movedTo 40 and midTopId 55 the rest is still in the interim
  // table alone, and its loss counts. With movedTo at 55 nothing is left to move, and its absence
  // is no finding.
  if (record.stage == Stage::moving && !interimThere && record.movedTo < record.midTopId) {
    return GoneWorkingTable{
        .name = interimName(table),
        .held = "записи, сделанные АТС во время копирования, ещё не перенесённые"};
  }
  return std::nullopt;
}

std::string goneFinding(const GoneWorkingTable& gone) {
  return "таблицы " + gone.name + " нет: её удалили вручную, а в ней " + gone.held +
         ", которых больше нигде нет";
}

std::string goneAdvice(const GoneWorkingTable& gone) {
  return "верните " + gone.name +
         " из резервной копии под тем же именем и запустите установку с --online ещё раз";
}

// The text says that nothing has been changed, so it fits only a point where the run has not
// altered anything yet.
std::string goneMessage(const GoneWorkingTable& gone) {
  return capitalized(goneFinding(gone)) + ". Ничего не изменено.\nЧто делать: " +
         goneAdvice(gone) + ".\n";
}

// The code's short name and the finding go into the Error's own text, while the refusal's message
// is passed on separately for display. `where` is handed through so that the failure carries the
// place it was given, not this function.
Error refusalFailure(const OnlineRefusal& refusal, std::source_location where) {
  return stepFailed(Error{"online rebuild refused (" + std::string(refusalName(refusal.code)) +
                          "): " + refusal.finding},
                    refusal.message, std::string(console::kYellow), where);
}

}  // namespace database
