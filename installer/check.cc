#include "check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "console/console.h"
#include "console/run_log.h"
#include "console/spinner.h"
#include "container/docker.h"
#include "container/download.h"
#include "container/readiness.h"
#include "database/identifier.h"
#include "database/prepare.h"
#include "database/readiness.h"
#include "database/seed_rows.h"
#include "database/trigger_views.h"
#include "db/client.h"
#include "opening.h"
#include "prompts.h"
#include "settings.h"
#include "statistics_system.h"
#include "vendor_api/vendor_api.h"

namespace {

using console::format;
using database::FourByteColumn;
using database::Plan;
using database::PlannedStatement;
using database::ServerSettings;
using database::TableSize;

enum class Verdict { ok, stop, note };

// How many of the report's findings stop the run.
struct Report {
  int stops = 0;
};

// One line of the report: its verdict, the finding and, for a stop, what to do.
void finding(Report& report, Verdict verdict, std::string_view text, std::string_view advice = {}) {
  std::string label;
  switch (verdict) {
    case Verdict::ok:
      label = "[ок]     ";
      break;
    case Verdict::stop:
      label = console::wrapColor("[стоп]   ", console::kRed);
      ++report.stops;
      break;
    case Verdict::note:
      label = console::wrapColor("[учесть] ", console::kYellow);
      break;
  }
  std::string line = label + std::string(text);
  if (!advice.empty()) line.append("\n         Что сделать: ").append(advice);
  console::writeLine(line);
}

void stop(Report& report, std::string_view text, std::string_view advice) {
  finding(report, Verdict::stop, text, advice);
}
void ok(Report& report, std::string_view text) { finding(report, Verdict::ok, text); }
void note(Report& report, std::string_view text) { finding(report, Verdict::note, text); }

std::string supportAdvice() {
  return std::string("напишите в поддержку: ") + settings::supportAddress;
}

// What the vendor's services said: the version and the records, when they came.
struct VendorAnswers {
  Result<std::string> version;
  Result<vendor::InfoFromAPI> info;
};

void checkVendor(Report& report, const VendorAnswers& replies) {
  if (replies.version && !replies.version->empty()) {
    ok(report, format("Сервисы Zorvak: версия системы статистики %s", {*replies.version}));
  } else if (replies.version) {
    stop(report, "Сервисы Zorvak: версию системы статистики для этого ZorvakID сервис не назвал",
         "проверьте ZorvakID; если он верен, " + supportAdvice());
  } else {
    stop(report,
         format("Сервисы Zorvak: версию получить не удалось: %s", {replies.version.error().text}),
         "проверьте ZorvakID и доступ к сервисам по HTTPS; если всё верно, " + supportAdvice());
  }
  if (!replies.info) {
    stop(report,
         format("Сервисы Zorvak: данные компании получить не удалось: %s",
                {replies.info.error().text}),
         "проверьте доступ к сервисам по HTTPS; если он есть, " + supportAdvice());
  } else if (std::holds_alternative<vendor::NoCompanyRecord>(*replies.info)) {
    stop(report, "Сервисы Zorvak: данных компании по этому ZorvakID нет",
         "проверьте ZorvakID; если он верен, " + supportAdvice());
  } else if (std::holds_alternative<vendor::NoAdministratorRecord>(*replies.info)) {
    stop(report, "Сервисы Zorvak: учётной записи администратора компании по этому ZorvakID нет",
         supportAdvice());
  } else {
    ok(report, "Сервисы Zorvak: данные компании и её администратора получены");
  }
}

// No container of this version's name yet.
void checkContainerName(Report& report, const std::string& docker, std::string_view version) {
  const std::string name = statistics_system::imageName(version);
  Result<bool> exists = container::containerExists(docker, name);
  if (!exists) {
    stop(report,
         format("Docker: не удалось узнать, есть ли контейнер %s: %s", {name, exists.error().text}),
         "проверьте работу docker");
  } else if (*exists) {
    stop(report, format("Docker: контейнер %s уже есть", {name}),
         format("эта версия уже установлена; чтобы поставить её заново, удалите "
                "контейнер: docker rm -f %s",
                {name}));
  } else {
    ok(report, format("Docker: контейнера %s ещё нет", {name}));
  }
}

// Room for the image where the engine keeps its images, when that is on this host.
void checkImageSpace(Report& report, const std::string& docker,
                     std::optional<std::uint64_t> archiveSize) {
  Result<std::string> root = container::dockerRootDirectory(docker);
  if (!root) return;
  struct stat info {};
  if (::stat(root->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    note(report,
         format("Docker: образы хранятся в %s, не на этом компьютере: место там не проверено",
                {*root}));
    return;
  }
  Result<std::uint64_t> free = container::freeSpace(*root);
  if (!free) return;
  if (archiveSize && *free < *archiveSize) {
    stop(report,
         format("Docker: в %s свободно %s, меньше архива образа (%s)",
                {*root, container::byteSizeText(*free), container::byteSizeText(*archiveSize)}),
         format("освободите место в %s", {*root}));
  } else {
    ok(report, format("Docker: в %s свободно %s", {*root, container::byteSizeText(*free)}));
  }
}

// Nothing listens on the web interface's port.
void checkWebPort(Report& report) {
  const std::string port(statistics_system::kWebPort);
  Result<bool> listening = container::portListening(static_cast<std::uint16_t>(std::stoi(port)));
  if (!listening) {
    stop(report, format("Порт %s: проверить не удалось: %s", {port, listening.error().text}),
         format("проверьте сами, что порт %s свободен (ss -ltn)", {port}));
  } else if (*listening) {
    stop(report, format("Порт %s уже занят на этом компьютере", {port}),
         format("освободите порт %s: на нём будет веб-интерфейс системы статистики", {port}));
  } else {
    ok(report, format("Порт %s свободен", {port}));
  }
}

// Docker: the client, the engine, the container's name, the space for the image,
// then the web port. Returns the client as the run would find it, when there is one.
std::optional<std::string> checkDocker(Report& report, const std::optional<std::string>& version,
                                       std::optional<std::uint64_t> archiveSize) {
  Result<std::string> docker = container::findDocker();
  if (!docker) {
    stop(report, "Docker: docker не найден в PATH", "установите docker и повторите проверку");
    checkWebPort(report);
    return {};
  }
  ok(report, format("Docker: клиент %s", {*docker}));
  Result<std::string> server = container::dockerServerVersion(*docker);
  if (!server) {
    stop(report, format("Docker: сервер Docker недоступен: %s", {server.error().text}),
         "запустите службу docker (systemctl start docker) и проверьте, что этот "
         "пользователь может к ней обращаться");
  } else {
    ok(report, format("Docker: сервер отвечает, версия %s", {*server}));
    if (version) checkContainerName(report, *docker, *version);
    checkImageSpace(report, *docker, archiveSize);
  }
  checkWebPort(report);
  return *docker;
}

// The archive's size as the download site gives it, when it has the archive.
std::optional<std::uint64_t> archiveSize(const std::optional<Result<https::ReplyHead>>& head) {
  if (!head || !*head || (*head)->status != 200) return {};
  return (*head)->contentLength;
}

// The working directory: writable, with room for the archive.
void checkWorkingDirectory(Report& report, const std::optional<std::string>& version,
                           const std::optional<Result<https::ReplyHead>>& archive) {
  std::error_code error;
  const std::string directory = std::filesystem::current_path(error).string();
  if (error) {
    stop(report, format("Текущий каталог: %s", {error.message()}),
         "запустите установщик из существующего каталога");
    return;
  }
  if (::access(directory.c_str(), W_OK) != 0) {
    stop(report, format("Текущий каталог %s: нет права на запись", {directory}),
         "запустите установщик из каталога, куда этот пользователь может писать");
  } else {
    ok(report, format("Текущий каталог %s: запись разрешена", {directory}));
  }
  if (!version || !archive) return;
  const Result<https::ReplyHead>& head = *archive;
  if (!head) {
    stop(report, format("Сайт загрузки: архив недоступен: %s", {head.error().text}),
         "проверьте доступ к сайту загрузки по HTTPS; если он есть, " + supportAdvice());
    return;
  }
  if (head->status != 200) {
    stop(report, format("Сайт загрузки: на запрос архива ответил %s", {head->statusLine}),
         supportAdvice());
    return;
  }
  const std::string file = container::fileBasePath(*version);
  std::optional<std::uint64_t> size = head->contentLength;
  Result<std::uint64_t> free = container::freeSpace(directory);
  if (!size) {
    note(report, format("Сайт загрузки: архив %s есть, его размер сайт не сообщил", {file}));
  } else if (free && *free < *size) {
    stop(report,
         format("Текущий каталог: свободно %s, архиву %s нужно %s",
                {container::byteSizeText(*free), file, container::byteSizeText(*size)}),
         "освободите место или запустите установщик из другого каталога");
  } else {
    ok(report,
       format("Сайт загрузки: архив %s, %s; в текущем каталоге свободно %s",
              {file, container::byteSizeText(*size), free ? container::byteSizeText(*free) : "?"}));
  }
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) {
    note(report, format("Текущий каталог: уже есть %s, установка заменит его новым", {file}));
  }
}

std::string rightsList(const std::map<std::string, std::string>& missing) {
  std::string list;
  for (const auto& [right, line] : missing) list += (list.empty() ? "" : ", ") + right;
  return list;
}

// The database: the plan, and what its statements will meet there.
// `onlinePlan`: what --online would do, for its check; null for the run's.
void checkPlan(Report& report, db::Connection& db, const db::ConnectParams& config,
               const ServerSettings& server, const Plan& plan,
               const vendor::CustomerRecords& records, std::string_view fid,
               const database::OnlinePlan* onlinePlan) {
  const database::OnlineRebuilds* online = onlinePlan ? &onlinePlan->rebuilds : nullptr;
  const std::string& dbname = config.dbname;
  Result<std::set<std::string>> rights = database::readRights(db, dbname);
  if (!rights) {
    stop(report, format("БД: права пользователя прочитать не удалось: %s", {rights.error().text}),
         "проверьте права пользователя сами: SHOW GRANTS");
  } else {
    std::map<std::string, std::string> needed = database::rightsNeeded(plan);
    if (onlinePlan != nullptr) needed.merge(database::rebuildRights(*onlinePlan));
    std::map<std::string, std::string> missing;
    for (const auto& [right, line] : needed) {
      if (!rights->contains(right)) missing.emplace(right, line);
    }
    if (missing.empty()) {
      ok(report, format("БД: прав пользователя %s хватает на все запросы плана", {config.user}));
    } else {
      const std::string list = rightsList(missing);
      stop(report,
           format("БД: у пользователя %s нет прав %s на базу %s (первым их потребует шаг "
                  "«%s»)",
                  {config.user, list, dbname, missing.begin()->second}),
           format("выдайте права: GRANT %s ON `%s`.* TO '%s'@'<хост>'; права через роли "
                  "проверка не видит",
                  {list, dbname, config.user}));
    }
  }

  if (std::vector<std::string> zeroDates = database::zeroDateStatements(plan);
      !zeroDates.empty() && database::refusesZeroDates(server.sqlMode)) {
    stop(report,
         format("БД: sql_mode сервера (%s) не допускает нулевых дат, а они есть в шаге «%s»",
                {server.sqlMode, zeroDates.front()}),
         "уберите NO_ZERO_DATE и NO_ZERO_IN_DATE из sql_mode сервера на время установки");
  }
  if (database::createsTrigger(plan) && server.logBin && !server.trustFunctionCreators &&
      !(rights && rights->contains("SUPER"))) {
    stop(report,
         "БД: включён бинарный лог, а у пользователя нет права SUPER: сервер не даст создать "
         "триггер before_insert_cdr",
         "включите log_bin_trust_function_creators (SET GLOBAL log_bin_trust_function_creators "
         "= 1) или запустите установку от пользователя с правом SUPER");
  }

  Result<bool> seeded =
      database::seedRowsPresent(db, dbname, records.company.Data.ID, records.company.Data.DID);
  if (!seeded) {
    stop(report,
         format("БД: таблицы a_company и a_user прочитать не удалось: %s", {seeded.error().text}),
         "проверьте права пользователя на чтение");
  } else if (*seeded && onlinePlan != nullptr &&
             std::none_of(onlinePlan->steps.statements.begin(), onlinePlan->steps.statements.end(),
                          [](const database::PlannedStatement& each) {
                            return each.change == database::Change::seedRow;
                          })) {
    ok(report, "БД: записи компании и администратора уже есть, такие же, как у поставщика: "
               "их оставила прежняя установка, --online их не меняет");
  } else if (*seeded) {
    stop(report,
         "БД: система статистики уже установлена для этой компании: её записи уже есть в "
         "a_company или a_user",
         "повторная установка остановится на этих записях; " + supportAdvice());
  } else {
    ok(report, "БД: записей компании и администратора ещё нет");
  }

  for (const std::string& table : database::convertedTables(plan)) {
    if (plan.createdTables.contains(table)) continue;
    Result<std::vector<FourByteColumn>> fourByte = database::fourByteText(db, dbname, table);
    if (!fourByte) {
      stop(report,
           format("БД: таблицу %s проверить не удалось: %s", {table, fourByte.error().text}),
           "проверьте права пользователя на чтение");
    }
    for (const FourByteColumn& column : fourByte ? *fourByte : std::vector<FourByteColumn>()) {
      stop(report,
           format("БД: в таблице %s, поле %s, строк с символами вне utf8 (четыре байта, "
                  "например эмодзи): %s; перевод таблицы в utf8 сервер отклонит",
                  {table, column.column, std::to_string(column.rows)}),
           "исправьте или удалите эти строки до установки");
    }
    Result<std::vector<std::string>> special = database::specialIndexes(db, dbname, table);
    for (const std::string& index : special ? *special : std::vector<std::string>()) {
      note(report, format("БД: в таблице %s есть индекс %s: её перестройка займёт больше времени",
                          {table, index}));
    }
  }

  std::vector<std::string> viewNames;
  for (const auto& [name, statement] : database::customerViews(fid)) viewNames.push_back(name);
  Result<std::map<std::string, std::string>> existing =
      database::existingObjects(db, dbname, viewNames);
  for (const auto& [name, type] : existing ? *existing : std::map<std::string, std::string>()) {
    if (type == "VIEW") {
      note(report, format("БД: view %s уже есть и будет заменён", {name}));
    } else {
      stop(report,
           format("БД: %s — не view, а %s: view с этим именем создать не выйдет", {name, type}),
           format("переименуйте %s", {name}));
    }
  }

  if (online != nullptr && !online->rebuilds.empty()) {
    Result<std::optional<std::string>> server = database::whyServerCannotRebuild(db);
    if (server && server->has_value()) {
      stop(report, "БД: " + **server, "установите без --online в нерабочее время");
    }
    Result<RebuildRoom> room = rebuildRoom(db, dbname, *online);
    if (!room) {
      stop(report, format("БД: размер таблиц прочитать не удалось: %s", {room.error().text}),
           "проверьте права пользователя на чтение");
    } else if (!room->free) {
      note(report, format("БД: для перестройки таблиц нужно около %s на диске сервера БД; место там "
                          "не проверено: сервер БД работает не на этом компьютере",
                          {container::byteSizeText(room->needed)}));
    } else if (room->enough()) {
      ok(report, format("БД: для перестройки таблиц нужно около %s на диске сервера БД (%s), "
                        "свободно %s",
                        {container::byteSizeText(room->needed), *room->directory,
                         container::byteSizeText(*room->free)}));
    } else {
      stop(report,
           format("БД: для перестройки таблиц нужно около %s на диске сервера БД (%s), а свободно "
                  "%s",
                  {container::byteSizeText(room->needed), *room->directory,
                   container::byteSizeText(*room->free)}),
           "освободите место или установите без --online в нерабочее время");
    }
  }

  for (const auto& [table, alters] : database::alteredTables(plan)) {
    if (plan.createdTables.contains(table)) continue;
    Result<std::optional<TableSize>> size = database::tableSize(db, dbname, table);
    if (!size || !size->has_value()) continue;
    const std::string rows = std::to_string((*size)->rows);
    const std::string bytes = container::byteSizeText((*size)->bytes);
    if (online != nullptr && online->convertedAlready.contains(table)) continue;
    if (online == nullptr || (*size)->rows == 0) {
      note(report,
           format("БД: таблица %s (около %s строк, %s) изменится запросами ALTER TABLE: %s; "
                  "каждый копирует таблицу, и запись в неё ждёт до конца копирования — на АТС, "
                  "которая принимает звонки, устанавливайте с --online",
                  {table, rows, bytes, std::to_string(alters)}));
      continue;
    }
    Result<std::optional<std::string>> why = database::whyNotRebuilt(db, table);
    if (!why) {
      stop(report, format("БД: таблицу %s проверить не удалось: %s", {table, why.error().text}),
           "проверьте права пользователя");
    } else if (why->has_value()) {
      stop(report, format("БД: таблицу %s нельзя перестроить без остановки: %s", {table, **why}),
           "установите без --online в нерабочее время");
    } else {
      note(report, format("БД: таблица %s (около %s строк, %s) будет перестроена рядом с рабочей "
                          "одним копированием; прежняя останется как %s и займёт около %s, пока "
                          "её не удалят",
                          {table, rows, bytes, database::keptName(table), bytes}));
    }
  }
}

// What an online run left unfinished: the run without --online stops on it
// before it writes anything, --online finishes it first; working tables that no
// record explains stop both.
void checkUnfinishedRebuilds(Report& report, db::Connection& db, Mode mode) {
  Result<std::vector<database::UnfinishedRebuild>> unfinished = database::unfinishedRebuilds(db);
  if (!unfinished) {
    stop(report,
         format("БД: таблицы установщика прочитать не удалось: %s", {unfinished.error().text}),
         "проверьте права пользователя на чтение");
    return;
  }
  for (const database::UnfinishedRebuild& rebuild : *unfinished) {
    const bool onlyBuiltBeside =
        rebuild.leftOver == std::vector<std::string>{database::besideName(rebuild.table)};
    if (mode == Mode::online && rebuild.stage) {
      note(report, "БД: " + database::unfinishedText(rebuild) + "; --online закончит её первой");
    } else if (mode == Mode::online && onlyBuiltBeside) {
      continue;
    } else {
      stop(report, "БД: " + database::unfinishedText(rebuild), database::unfinishedAdvice(rebuild));
    }
  }
}

// The answers the check acted on, first in the report: an answers file that
// lacks a line shifts every later answer, and this shows it at a glance. The
// password is never shown.
void showAnswers(std::string_view fid, const db::ConnectParams& config,
                 std::string_view path2records) {
  console::writeLine("Ответы, с которыми сделана проверка (пароль не показан):");
  const std::pair<std::string_view, std::string_view> answers[] = {
      {"ZorvakID", fid},
      {"IP-адрес сервера БД", config.host},
      {"порт сервера БД", config.port},
      {"имя БД", config.dbname},
      {"имя пользователя БД", config.user},
      {"путь к файлам записей разговоров", path2records},
  };
  for (const auto& [question, answer] : answers) {
    console::writeLine(format("  %s: %s", {question, answer}));
  }
  console::writeLine("");
}

// The plan's statements, each under the line the run shows for it. The log
// keeps only their number: it never holds a value bound to a statement.
void showStatements(const Plan& plan) {
  for (const PlannedStatement& each : plan.statements) {
    std::string line = each.line;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    console::writePlain("-- " + line + "\n" + database::statementText(each.statement) + "\n");
  }
}

void showPlan(const Plan& plan, const std::string& dbname) {
  console::run_log::write(
      "check", "plan of " + std::to_string(plan.statements.size()) + " statements shown");
  console::writeLine(
      format("\nПлан: запросы к БД %s в том порядке, в каком их отправит установка\n", {dbname}));
  showStatements(plan);
}

// What --online would send, in its order: the kept tables that an earlier run
// left are finished; each table that holds rows and that the run alters is
// built beside the live one with the run's own changes of it and swapped in;
// then the statements of the steps that follow, as the run's plan shows them.
void showOnlinePlan(const database::OnlinePlan& online, const Plan& plan,
                    const std::string& dbname) {
  console::run_log::write("check", "online plan of " + std::to_string(online.rebuilds.rebuilds.size()) +
                                       " rebuilds and " +
                                       std::to_string(online.steps.statements.size()) +
                                       " statements shown");
  console::writeLine(format(
      "\nПлан --online: запросы к БД %s в том порядке, в каком их отправит установка с --online\n",
      {dbname}));
  for (const std::string& table : online.kept) {
    console::writePlain("-- Продолжаю перестройку таблицы " + table + ": недостающие строки " +
                        database::keptName(table) +
                        " копируются, строятся отложенные индексы, и копия сверяется\n");
  }
  const bool makesTrigger =
      std::any_of(plan.statements.begin(), plan.statements.end(),
                  [](const PlannedStatement& each) { return each.change == database::Change::trigger; });
  for (const database::TableRebuild& rebuild : online.rebuilds.rebuilds) {
    Result<std::vector<std::string>> statements = database::besideStatements(rebuild);
    if (!statements) continue;
    const std::string& table = rebuild.table;
    console::writePlain("-- Перестраиваю таблицу " + table + " рядом с рабочей...\n");
    for (const std::string& statement : *statements) console::writePlain(statement + "\n");
    console::writePlain("-- каждый этап перестройки записывается в " +
                        std::string(database::kRebuildBook) +
                        " (CREATE TABLE IF NOT EXISTS, затем REPLACE INTO после каждого этапа и "
                        "в одной транзакции с каждой порцией строк)\n");
    const std::string beside = database::quoteIdentifier(database::besideName(table));
    const std::string aboveEveryId =
        " AUTO_INCREMENT = <выше всех id строк " + table + ">\n";
    console::writePlain("ALTER TABLE " + beside + aboveEveryId);
    console::writePlain(database::swapStatement(table) + "\n");
    console::writePlain("CREATE TABLE " + beside + " LIKE " + database::quoteIdentifier(table) +
                        "\n");
    console::writePlain("-- строки " + database::keptName(table) + " копируются в " +
                        database::besideName(table) + " по " +
                        std::to_string(database::kCopyBatchRows) +
                        " в транзакции, затем там строятся отложенные индексы\n");
    console::writePlain("ALTER TABLE " + beside + aboveEveryId);
    console::writePlain(database::secondSwapStatement(table) + "\n");
    console::writePlain("-- записи, сделанные во время копирования, переносятся из " +
                        database::interimName(table) + " в " + table +
                        " по 1000 id в транзакции READ COMMITTED (INSERT INTO " +
                        database::quoteIdentifier(table) + " (<поля>) SELECT <поля> FROM " +
                        database::quoteIdentifier(database::interimName(table)) +
                        " WHERE `id` > ? AND `id` <= ?), все сверяются, и только потом\n");
    console::writePlain("DROP TABLE IF EXISTS " +
                        database::quoteIdentifier(database::interimName(table)) + "\n");
    if (table == "cdr") {
      console::writePlain("-- триггер before_insert_cdr, который был на cdr, снимается с " +
                          database::keptName(table) +
                          " (DROP TRIGGER `before_insert_cdr`) и ставится на cdr таким же\n");
    }
    if (makesTrigger && table == "cdr") {
      console::writePlain(database::filenameTrigger().sql + "\n");
      console::writePlain("UPDATE `cdr` SET `filename` = `recordingfile` WHERE `id` > ? AND `id` "
                          "<= ? -- по 1000 записей в транзакции READ COMMITTED: записи, сделанные "
                          "между второй подменой и триггером\n");
    }
    console::writePlain("-- копия сверяется с " + database::keptName(table) + "\n");
  }
  showStatements(online.steps);
}

}  // namespace

Result<RebuildRoom> rebuildRoom(db::Connection& db, const std::string& dbname,
                                const database::OnlineRebuilds& online) {
  RebuildRoom room;
  for (const database::TableRebuild& rebuild : online.rebuilds) {
    Result<std::optional<TableSize>> size = database::tableSize(db, dbname, rebuild.table);
    if (!size) return size.error();
    if (*size) room.needed += 3 * (*size)->bytes;
  }
  Result<std::optional<std::string>> directory = database::localDataDirectory(db);
  if (!directory) return directory.error();
  room.directory = *directory;
  if (room.directory) {
    Result<std::uint64_t> free = container::freeSpace(*room.directory);
    if (free) room.free = *free;
  }
  return room;
}

std::string commandLine(const std::string& executable, const std::vector<std::string>& args) {
  std::string line = executable;
  for (const std::string& arg : args) {
    const bool plain = !arg.empty() && arg.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789_./:=@%+,-") == std::string::npos;
    line += ' ';
    if (plain) {
      line += arg;
      continue;
    }
    line += '\'';
    for (char c : arg) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

int runCheck(Mode mode) {
  console::spinner();
  startRunLog();
  console::run_log::write("run", "check: nothing is changed");

  greet();
  console::writeLine(
      "Проверка перед установкой: установщик задаст те же вопросы, но ничего не изменит ни в БД, "
      "ни в docker, ни в этом каталоге.");

  const std::string localIP = getOutboundIP();
  const std::string fid = askZorvakID();
  const VendorAnswers replies{vendor::getStatVersion(fid), vendor::getInfoFromAPI(fid)};

  introduceDatabaseQuestions();
  const db::ConnectParams config = initParams(localIP);
  const Result<std::string> recordings = askRecordingsPath();
  // The directory as given when the working directory cannot be named: the
  // report says so below.
  const std::string path2records = recordings ? *recordings : std::string();

  console::writeLine("\nРезультаты проверки:\n");
  showAnswers(fid, config, path2records);
  Report report;
  // Without a version there is no archive and no container name to check.
  const std::optional<std::string> version = replies.version && !replies.version->empty()
                                                 ? std::optional<std::string>(*replies.version)
                                                 : std::nullopt;
  std::optional<Result<https::ReplyHead>> archive;
  if (version) archive = container::archiveHead(fid, *version);
  const std::optional<std::string> docker = checkDocker(report, version, archiveSize(archive));
  checkWorkingDirectory(report, version, archive);
  checkVendor(report, replies);

  std::optional<Plan> plan;
  std::optional<database::OnlinePlan> online;
  Result<db::Connection> db = db::Connection::open(config);
  Status connected = db ? db->ping() : Status(db.error());
  if (!connected) {
    stop(report, format("БД: подключиться не удалось: %s", {connected.error().text}),
         "проверьте адрес, порт, имя БД, пользователя и пароль");
  } else {
    ok(report, format("БД: подключение к %s:%s, база %s, пользователь %s",
                      {config.host, config.port, config.dbname, config.user}));
    Result<ServerSettings> server = database::readServerSettings(*db);
    if (!server) {
      stop(report, format("БД: настройки сервера прочитать не удалось: %s", {server.error().text}),
           "проверьте права пользователя");
    } else {
      ok(report, format("БД: сервер %s, sql_mode %s", {server->version, server->sqlMode}));
      if (replies.info && std::holds_alternative<vendor::CustomerRecords>(*replies.info)) {
        const vendor::CustomerRecords& records = std::get<vendor::CustomerRecords>(*replies.info);
        Result<Plan> planned = database::planDatabase(
            *db, database::seedRows(records.company, records.administrator), config.dbname, fid);
        if (!planned) {
          stop(report, format("БД: план запросов составить не удалось: %s", {planned.error().text}),
               "проверьте, что пользователь может читать таблицы базы (SHOW GRANTS)");
        } else {
          plan = std::move(planned).value();
          checkUnfinishedRebuilds(report, *db, mode);
          if (mode == Mode::online) {
            Result<database::OnlinePlan> planned = database::planOnline(
                *db, *plan, database::seedRows(records.company, records.administrator),
                config.dbname, fid);
            if (!planned) {
              stop(report,
                   format("БД: перестройку таблиц спланировать не удалось: %s",
                          {planned.error().text}),
                   "проверьте, что пользователь может читать таблицы базы (SHOW GRANTS)");
            } else {
              online = std::move(planned).value();
            }
          }
          checkPlan(report, *db, config, *server, *plan, records, fid,
                    online ? &*online : nullptr);
        }
      } else {
        note(report, "БД: без данных компании план запросов не составить");
      }
    }
  }

  struct stat info {};
  if (!recordings) {
    stop(report, format("Записи разговоров: каталог не найти: %s", {recordings.error().text}),
         "запустите установщик из существующего каталога или укажите полный путь");
  } else if (::stat(path2records.c_str(), &info) != 0) {
    note(report,
         format("Записи разговоров: каталога %s нет, Docker создаст его пустым", {path2records}));
  } else if (!S_ISDIR(info.st_mode)) {
    stop(report, format("Записи разговоров: %s — не каталог", {path2records}),
         "укажите каталог с записями разговоров");
  } else {
    ok(report, format("Записи разговоров: каталог %s будет подключён в контейнер", {path2records}));
  }

  if (online) {
    showOnlinePlan(*online, *plan, config.dbname);
  } else if (plan) {
    showPlan(*plan, config.dbname);
  }
  if (version) {
    const std::string executable = docker.value_or("docker");
    Result<std::string> path = container::archivePath(*version);
    const std::string archive = path ? *path : container::fileBasePath(*version);
    console::writeLine("\nПлан: команды docker\n");
    console::writeLine(commandLine(executable, container::loadArgs(archive)));
    console::writeLine(commandLine(executable, container::runArgs(
        {.fid = fid, .localIP = localIP, .path2records = path2records, .version = *version})));
  }

  console::writeLine("");
  if (report.stops == 0) {
    console::writeLine(
        "Итог: препятствий для установки нет. Установка с этими ответами выполнит план выше.");
    console::run_log::write("run", "check complete, exit status 0");
    return 0;
  }
  console::writeLine(console::wrapColor(
      format("Итог: установка сейчас не пройдёт, препятствий: %s. Устраните их и повторите "
             "проверку.",
             {std::to_string(report.stops)}),
      console::kRed));
  console::run_log::write("run", "check complete, exit status 1");
  return 1;
}
