/*
 * Rehearses an installation without carrying it out: it asks for the same answers, probes the
 * vendor's services, Docker, the working directory, the web port and the database, then prints
 * what a run would meet and send. runCheck drives the whole; the check functions append findings
 * to one shared Report, which showFindings prints late, since settleComplete may first rewrite
 * some of them. The database part goes in layers, each needing the one before: connection, server
 * settings, the run's plan, the online plan, the online facts. Findings and planned statements go
 * both to the console and to the result document. One or more stops make the check return 1.
 */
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
#include "container/work_directory.h"
#include "database/identifier.h"
#include "database/installation_lock.h"
#include "database/online_facts.h"
#include "database/prepare.h"
#include "database/readiness.h"
#include "database/seed_rows.h"
#include "database/trigger_views.h"
#include "db/client.h"
#include "opening.h"
#include "prompts.h"
#include "result.h"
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

// Only stop counts towards Report::stops and so makes the check return 1. A note tells the reader
// of something to expect and blocks nothing.
enum class Verdict { ok, stop, note };

// What each finding of the check is, whatever its text.
enum class Code {
  // The order of the enumerators carries no meaning, because codeName looks a code up by value. An
  // enumerator needs its own row in kCodes, or the result document names it "unknown".
  vendorVersion,
  vendorVersionMissing,
  vendorVersionFailed,
  vendorRecordsFailed,
  vendorNoCompany,
  vendorNoAdministrator,
  vendorRecords,
  dockerContainerUnknown,
  dockerContainerExists,
  dockerContainerAbsent,
  dockerSpaceUnchecked,
  dockerSpaceShort,
  dockerSpace,
  webPortUnknown,
  webPortBusy,
  webPortFree,
  dockerMissing,
  dockerClient,
  dockerEngineDown,
  dockerEngine,
  workingDirectoryMissing,
  workingDirectoryReadOnly,
  workingDirectoryWritable,
  archiveUnreachable,
  archiveRefusedBySite,
  archiveSizeUnknown,
  workingDirectorySpaceShort,
  archiveAvailable,
  archiveReplaced,
  dbRightsUnknown,
  dbRights,
  dbRightsMissing,
  dbZeroDatesRefused,
  dbBinlogTrigger,
  dbSeedRowsUnknown,
  dbSeedRowsKept,
  dbAlreadyInstalled,
  dbSeedRowsAbsent,
  dbTableUnreadable,
  dbFourByteText,
  dbSpecialIndex,
  dbViewReplaced,
  dbViewNameTaken,
  // This code and the others that tell why --online is refused are reached through refusalFinding,
  // which turns a database::RefusalCode into a code of the report.
  dbOnlineServerUnsupported,
  dbOnlineForeignKeys,
  dbOnlineOwnTriggers,
  dbOnlineSystemVersioning,
  dbOnlineFulltextIndex,
  dbOnlineSpatialIndex,
  dbOnlineGeneratedColumns,
  dbOnlineKeptBefore,
  dbOnlineStatementNumbering,
  dbOnlineFactsUnknown,
  dbWorkingTablesUnknown,
  dbOnlineRebuildToFinish,
  dbOnlineRebuildUnfinished,
  dbTableSizesUnknown,
  dbOnlineRoomUnchecked,
  dbOnlineRoom,
  dbOnlineRoomShort,
  dbOnlineFlushesLate,
  dbTableAltered,
  dbTableNotRebuildable,
  dbTableRebuiltOnline,
  dbConnectFailed,
  dbConnected,
  dbSettingsUnknown,
  dbServer,
  dbPlanFailed,
  dbOnlinePlanFailed,
  dbPlanWithoutRecords,
  recordingsUnresolved,
  recordingsMissing,
  recordingsNotDirectory,
  recordingsDirectory,
  // No probe makes this finding. settleComplete appends it when a complete installation leaves no
  // stop in the report.
  installationComplete,
  archiveGiven,
  // Replaces dockerContainerExists in settleComplete: a container that would stop a new run is the
  // wanted state once the installation is complete.
  dockerContainerRunning,
  // Replaces dbAlreadyInstalled or dbSeedRowsKept in settleComplete, so a program reading the
  // result document sees one code for both.
  dbSeedRowsInstalled,
  // Replaces webPortBusy in settleComplete, where the port is taken to be held by this version's
  // own running container.
  webPortHeldByContainer,
  workingDirectoryInUse,
  dbInstallationInProgress,
  dbOnlineStatementLog,
  pinnedOtherVersion,
  dbOnlineTriggerDefiner,
  dbOnlineScheduledWriters,
  dbOnlineWorkingTableGone,
};

// Every finding's stable code, the name a program reads in the result
// document: one line each, never changed once given (a finding whose meaning
// changes gets a new code).
constexpr struct {
  // codeName scans the rows from the top and returns at the first match, so a code should have one
  // row and the order of the rows is free.
  Code code;
  std::string_view name;
} kCodes[] = {
    {Code::vendorVersion, "vendor_version"},
    {Code::vendorVersionMissing, "vendor_version_missing"},
    {Code::vendorVersionFailed, "vendor_version_failed"},
    {Code::vendorRecordsFailed, "vendor_records_failed"},
    {Code::vendorNoCompany, "vendor_no_company"},
    {Code::vendorNoAdministrator, "vendor_no_administrator"},
    {Code::vendorRecords, "vendor_records"},
    {Code::dockerContainerUnknown, "docker_container_unknown"},
    {Code::dockerContainerExists, "docker_container_exists"},
    {Code::dockerContainerAbsent, "docker_container_absent"},
    {Code::dockerSpaceUnchecked, "docker_space_unchecked"},
    {Code::dockerSpaceShort, "docker_space_short"},
    {Code::dockerSpace, "docker_space"},
    {Code::webPortUnknown, "web_port_unknown"},
    {Code::webPortBusy, "web_port_busy"},
    {Code::webPortFree, "web_port_free"},
    {Code::dockerMissing, "docker_missing"},
    {Code::dockerClient, "docker_client"},
    {Code::dockerEngineDown, "docker_engine_down"},
    {Code::dockerEngine, "docker_engine"},
    {Code::workingDirectoryMissing, "working_directory_missing"},
    {Code::workingDirectoryReadOnly, "working_directory_read_only"},
    {Code::workingDirectoryWritable, "working_directory_writable"},
    {Code::archiveUnreachable, "archive_unreachable"},
    {Code::archiveRefusedBySite, "archive_refused_by_site"},
    {Code::archiveSizeUnknown, "archive_size_unknown"},
    {Code::workingDirectorySpaceShort, "working_directory_space_short"},
    {Code::archiveAvailable, "archive_available"},
    {Code::archiveReplaced, "archive_replaced"},
    {Code::dbRightsUnknown, "db_rights_unknown"},
    {Code::dbRights, "db_rights"},
    {Code::dbRightsMissing, "db_rights_missing"},
    {Code::dbZeroDatesRefused, "db_zero_dates_refused"},
    {Code::dbBinlogTrigger, "db_binlog_trigger"},
    {Code::dbSeedRowsUnknown, "db_seed_rows_unknown"},
    {Code::dbSeedRowsKept, "db_seed_rows_kept"},
    {Code::dbAlreadyInstalled, "db_already_installed"},
    {Code::dbSeedRowsAbsent, "db_seed_rows_absent"},
    {Code::dbTableUnreadable, "db_table_unreadable"},
    {Code::dbFourByteText, "db_four_byte_text"},
    {Code::dbSpecialIndex, "db_special_index"},
    {Code::dbViewReplaced, "db_view_replaced"},
    {Code::dbViewNameTaken, "db_view_name_taken"},
    {Code::dbOnlineServerUnsupported, "db_online_server_unsupported"},
    {Code::dbOnlineForeignKeys, "db_online_foreign_keys"},
    {Code::dbOnlineOwnTriggers, "db_online_own_triggers"},
    {Code::dbOnlineSystemVersioning, "db_online_system_versioning"},
    {Code::dbOnlineFulltextIndex, "db_online_fulltext_index"},
    {Code::dbOnlineSpatialIndex, "db_online_spatial_index"},
    {Code::dbOnlineGeneratedColumns, "db_online_generated_columns"},
    {Code::dbOnlineKeptBefore, "db_online_kept_before"},
    {Code::dbOnlineStatementNumbering, "db_online_statement_numbering"},
    {Code::dbOnlineFactsUnknown, "db_online_facts_unknown"},
    {Code::dbWorkingTablesUnknown, "db_working_tables_unknown"},
    {Code::dbOnlineRebuildToFinish, "db_online_rebuild_to_finish"},
    {Code::dbOnlineRebuildUnfinished, "db_online_rebuild_unfinished"},
    {Code::dbTableSizesUnknown, "db_table_sizes_unknown"},
    {Code::dbOnlineRoomUnchecked, "db_online_room_unchecked"},
    {Code::dbOnlineRoom, "db_online_room"},
    {Code::dbOnlineRoomShort, "db_online_room_short"},
    {Code::dbOnlineFlushesLate, "db_online_flushes_late"},
    {Code::dbTableAltered, "db_table_altered"},
    {Code::dbTableNotRebuildable, "db_table_not_rebuildable"},
    {Code::dbTableRebuiltOnline, "db_table_rebuilt_online"},
    {Code::dbConnectFailed, "db_connect_failed"},
    {Code::dbConnected, "db_connected"},
    {Code::dbSettingsUnknown, "db_settings_unknown"},
    {Code::dbServer, "db_server"},
    {Code::dbPlanFailed, "db_plan_failed"},
    {Code::dbOnlinePlanFailed, "db_online_plan_failed"},
    {Code::dbPlanWithoutRecords, "db_plan_without_records"},
    {Code::recordingsUnresolved, "recordings_unresolved"},
    {Code::recordingsMissing, "recordings_missing"},
    {Code::recordingsNotDirectory, "recordings_not_directory"},
    {Code::recordingsDirectory, "recordings_directory"},
    {Code::installationComplete, "installation_complete"},
    {Code::archiveGiven, "archive_given"},
    {Code::dockerContainerRunning, "docker_container_running"},
    {Code::dbSeedRowsInstalled, "db_seed_rows_installed"},
    {Code::webPortHeldByContainer, "web_port_held_by_container"},
    {Code::workingDirectoryInUse, "working_directory_in_use"},
    {Code::dbInstallationInProgress, "db_installation_in_progress"},
    {Code::dbOnlineStatementLog, "db_online_statement_log"},
    {Code::pinnedOtherVersion, "pinned_other_version"},
    {Code::dbOnlineTriggerDefiner, "db_online_trigger_definer"},
    {Code::dbOnlineScheduledWriters, "db_online_scheduled_writers"},
    {Code::dbOnlineWorkingTableGone, "db_online_working_table_gone"},
};

// The finding under which the check reports a refusal of --online.
Code refusalFinding(database::RefusalCode refusal) {
  // The switch has no default, which lets a compiler that checks enum switches point at a refusal
  // without a case. The return below it still gives a usable code for a value that matches none.
  switch (refusal) {
    case database::RefusalCode::server: return Code::dbOnlineServerUnsupported;
    case database::RefusalCode::keptBefore: return Code::dbOnlineKeptBefore;
    case database::RefusalCode::foreignKeys: return Code::dbOnlineForeignKeys;
    case database::RefusalCode::ownTriggers: return Code::dbOnlineOwnTriggers;
    case database::RefusalCode::systemVersioning: return Code::dbOnlineSystemVersioning;
    case database::RefusalCode::fulltextIndex: return Code::dbOnlineFulltextIndex;
    case database::RefusalCode::spatialIndex: return Code::dbOnlineSpatialIndex;
    case database::RefusalCode::generatedColumns: return Code::dbOnlineGeneratedColumns;
    // This code is shared with the ordinary check: checkPlan also reports it for tables that are
    // converted without being rebuilt online.
    case database::RefusalCode::fourByteText: return Code::dbFourByteText;
    // checkPlan words this refusal and triggerRights among the account's rights and skips both in
    // its loop over the refusals, so neither is reported twice.
    case database::RefusalCode::rights: return Code::dbRightsMissing;
    case database::RefusalCode::triggerRights: return Code::dbBinlogTrigger;
    case database::RefusalCode::statementNumbering: return Code::dbOnlineStatementNumbering;
    case database::RefusalCode::statementLog: return Code::dbOnlineStatementLog;
    case database::RefusalCode::room: return Code::dbOnlineRoomShort;
    case database::RefusalCode::triggerDefiner: return Code::dbOnlineTriggerDefiner;
    case database::RefusalCode::scheduledWriters: return Code::dbOnlineScheduledWriters;
    case database::RefusalCode::workingTableGone: return Code::dbOnlineWorkingTableGone;
  }
  // Reached only by a refusal that matches no case above; the finding then says merely that the
  // table cannot be rebuilt.
  return Code::dbTableNotRebuildable;
}

// The returned view points into string literals of kCodes, so it stays valid for as long as the
// program runs.
std::string_view codeName(Code code) {
  for (const auto& each : kCodes) {
    if (each.code == code) return each.name;
  }
  return "unknown";
}

// One finding of the report, as it will be shown.
struct Finding {
  Verdict verdict;
  Code code;
  std::string text;
  // Empty for an ok or a note, and showFindings then leaves out the line that says what to do.
  std::string advice;
};

// The report's findings, in their order; shown together once the check has
// made them all (showFindings), so that a complete installation can turn the
// findings that it explains into what they then are.
struct Report {
  std::vector<Finding> findings;
  // Kept equal to the number of stop verdicts in findings. finding() does this for what it
  // appends; code that overwrites entries directly has to recount, as settleComplete does.
  int stops = 0;
};

// The single way in for the probes. Text and advice are copied into the Finding, so callers may
// pass temporaries such as a string just joined with supportAdvice(), although the findings are
// shown much later.
void finding(Report& report, Verdict verdict, Code code, std::string_view text,
             std::string_view advice = {}) {
  report.findings.push_back({verdict, code, std::string(text), std::string(advice)});
  if (verdict == Verdict::stop) ++report.stops;
}

// Each finding one line of the report: its verdict, the finding and, for a
// stop, what to do; the same in the result document under the finding's code.
void showFindings(const Report& report) {
  for (const Finding& each : report.findings) {
    std::string label;
    // Starts as ok, so the ok case below sets only its label; the other two cases change both.
    result::Level level = result::Level::ok;
    switch (each.verdict) {
      case Verdict::ok:
        // The three labels are padded to nine visible characters, the same width as the indent
        // before the advice below. Texts and advice therefore line up in one column; a new label
        // has to keep that width.
        label = "[ок]     ";
        break;
      case Verdict::stop:
        label = console::wrapColor("[стоп]   ", console::kRed);
        level = result::Level::stop;
        break;
      case Verdict::note:
        label = console::wrapColor("[учесть] ", console::kYellow);
        level = result::Level::note;
        break;
    }
    // The result document gets the bare text and a level, without the label or its colour marks,
    // which are meant for the console only.
    result::finding(codeName(each.code), level, each.text, each.advice);
    std::string line = label + each.text;
    if (!each.advice.empty()) line.append("\n         Что сделать: ").append(each.advice);
    console::writeLine(line);
  }
}

// Advice has no default here, unlike in finding(), so a stop cannot be reported through this
// helper without saying what to do about it.
void stop(Report& report, Code code, std::string_view text, std::string_view advice) {
  finding(report, Verdict::stop, code, text, advice);
}
void ok(Report& report, Code code, std::string_view text) {
  finding(report, Verdict::ok, code, text);
}
void note(Report& report, Code code, std::string_view text) {
  finding(report, Verdict::note, code, text);
}

// Begins in lower case because most callers join it to a condition, as in "if the id is right,
// write to support".
std::string supportAdvice() {
  return std::string("напишите в поддержку: ") + settings::supportAddress;
}

// What the vendor's services said: the version and the records, when they came.
struct VendorAnswers {
  // Three states matter: an error when the request failed, an empty string when the service
  // answered but named no version, and a version. Code that needs a version has to test for the
  // first two.
  Result<std::string> version;
  // A successful reply is still a variant: the records themselves, or a marker that the company or
  // its administrator has none.
  Result<vendor::InfoFromAPI> info;
};

// Judges the version and the records separately, so one report can hold a stop for each. It only
// reads replies that runCheck has already fetched and makes no request itself.
void checkVendor(Report& report, const VendorAnswers& replies) {
  if (replies.version && !replies.version->empty()) {
    ok(report, Code::vendorVersion, format("Сервисы Zorvak: версия системы статистики %s", {*replies.version}));
  } else if (replies.version) {
    stop(report, Code::vendorVersionMissing, "Сервисы Zorvak: версию системы статистики для этого ZorvakID сервис не назвал",
         "проверьте ZorvakID; если он верен, " + supportAdvice());
  } else {
    stop(report, Code::vendorVersionFailed,
         format("Сервисы Zorvak: версию получить не удалось: %s", {replies.version.error().text}),
         "проверьте ZorvakID и доступ к сервисам по HTTPS; если всё верно, " + supportAdvice());
  }
  if (!replies.info) {
    stop(report, Code::vendorRecordsFailed,
         format("Сервисы Zorvak: данные компании получить не удалось: %s",
                {replies.info.error().text}),
         "проверьте доступ к сервисам по HTTPS; если он есть, " + supportAdvice());
  } else if (std::holds_alternative<vendor::NoCompanyRecord>(*replies.info)) {
    stop(report, Code::vendorNoCompany, "Сервисы Zorvak: данных компании по этому ZorvakID нет",
         "проверьте ZorvakID; если он верен, " + supportAdvice());
  } else if (std::holds_alternative<vendor::NoAdministratorRecord>(*replies.info)) {
    stop(report, Code::vendorNoAdministrator, "Сервисы Zorvak: учётной записи администратора компании по этому ZorvakID нет",
         supportAdvice());
  } else {
    ok(report, Code::vendorRecords, "Сервисы Zorvak: данные компании и её администратора получены");
  }
}

// No container of this version's name yet.
void checkContainerName(Report& report, const std::string& docker, std::string_view version) {
  // The container is looked for under the image's name, which is built from the version. The same
  // name is used for settleComplete's text and for the test whether the container runs.
  const std::string name = statistics_system::imageName(version);
  Result<bool> exists = container::containerExists(docker, name);
  if (!exists) {
    stop(report, Code::dockerContainerUnknown,
         format("Docker: не удалось узнать, есть ли контейнер %s: %s", {name, exists.error().text}),
         "проверьте работу docker");
  } else if (*exists) {
    // This stop may not last: if the database proves complete and the container is running,
    // settleComplete turns it into an ok finding.
    stop(report, Code::dockerContainerExists, format("Docker: контейнер %s уже есть", {name}),
         format("эта версия уже установлена; чтобы поставить её заново, удалите "
                "контейнер: docker rm -f %s",
                {name}));
  } else {
    ok(report, Code::dockerContainerAbsent, format("Docker: контейнера %s ещё нет", {name}));
  }
}

// Room for the image where the engine keeps its images, when that is on this host.
void checkImageSpace(Report& report, const std::string& docker,
                     std::optional<std::uint64_t> archiveSize) {
  // The free space has to be measured where the engine stores its images, which may be another
  // file system than the working directory's. If the engine does not name the directory, no
  // finding about space is made.
  Result<std::string> root = container::dockerRootDirectory(docker);
  if (!root) return;
  struct stat info {};
  // The path comes from the engine but is looked up on this host. An engine that runs elsewhere
  // names a directory that is not here, and measuring some local disk in its place would mislead,
  // so this is only a note.
  if (::stat(root->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    note(report, Code::dockerSpaceUnchecked,
         format("Docker: образы хранятся в %s, не на этом компьютере: место там не проверено",
                {*root}));
    return;
  }
  Result<std::uint64_t> free = container::freeSpace(*root);
  if (!free) return;
  // The archive's own size is the measure. Without a known size the free space is reported and
  // nothing is compared; free space exactly equal to the archive passes, since only less is a
  // stop.
  if (archiveSize && *free < *archiveSize) {
    stop(report, Code::dockerSpaceShort,
         format("Docker: в %s свободно %s, меньше архива образа (%s)",
                {*root, container::byteSizeText(*free), container::byteSizeText(*archiveSize)}),
         format("освободите место в %s", {*root}));
  } else {
    ok(report, Code::dockerSpace, format("Docker: в %s свободно %s", {*root, container::byteSizeText(*free)}));
  }
}

// Nothing listens on the web interface's port.
void checkWebPort(Report& report) {
  const std::string port(statistics_system::kWebPort);
  // The port is kept as text for the messages and turned into a number only for this question.
  Result<bool> listening = container::portListening(static_cast<std::uint16_t>(std::stoi(port)));
  if (!listening) {
    stop(report, Code::webPortUnknown, format("Порт %s: проверить не удалось: %s", {port, listening.error().text}),
         format("проверьте сами, что порт %s свободен (ss -ltn)", {port}));
  } else if (*listening) {
    // A port held by this version's own container also lands here at first; settleComplete
    // rewrites the finding when the installation turns out to be complete.
    stop(report, Code::webPortBusy, format("Порт %s уже занят на этом компьютере", {port}),
         format("освободите порт %s: на нём будет веб-интерфейс системы статистики", {port}));
  } else {
    ok(report, Code::webPortFree, format("Порт %s свободен", {port}));
  }
}

// Docker: the client, the engine, the container's name, the space for the image,
// then the web port. Returns the client as the run would find it, when there is one.
std::optional<std::string> checkDocker(Report& report, const std::optional<std::string>& version,
                                       std::optional<std::uint64_t> archiveSize) {
  // Without a client neither the engine nor its containers can be asked. The web port does not
  // depend on Docker, so it is checked on this path too and one report names as many obstacles as
  // it can.
  Result<std::string> docker = container::findDocker();
  if (!docker) {
    stop(report, Code::dockerMissing, "Docker: docker не найден в PATH", "установите docker и повторите проверку");
    checkWebPort(report);
    return {};
  }
  ok(report, Code::dockerClient, format("Docker: клиент %s", {*docker}));
  Result<std::string> server = container::dockerServerVersion(*docker);
  // A silent engine skips the container's name and the image space, both of which need its
  // answers.
  if (!server) {
    stop(report, Code::dockerEngineDown, format("Docker: сервер Docker недоступен: %s", {server.error().text}),
         "запустите службу docker (systemctl start docker) и проверьте, что этот "
         "пользователь может к ней обращаться");
  } else {
    ok(report, Code::dockerEngine, format("Docker: сервер отвечает, версия %s", {*server}));
    // The name contains the version, so without a version there is nothing to look for.
    if (version) checkContainerName(report, *docker, *version);
    checkImageSpace(report, *docker, archiveSize);
  }
  checkWebPort(report);
  // Returned even when the engine is down: the client exists, and runCheck puts its path into the
  // docker commands it prints. An empty result means that no client was found.
  return *docker;
}

// The archive's size as the download site gives it, when it has the archive.
std::optional<std::uint64_t> archiveSize(const std::optional<Result<https::ReplyHead>>& head) {
  // Three layers can be missing: the request was not made (empty optional), it failed (error
  // Result), or the site answered with something other than 200. The length of such an error page
  // must not pass for the archive's size.
  if (!head || !*head || (*head)->status != 200) return {};
  // May still be empty when the site sends the archive without telling its length.
  return (*head)->contentLength;
}

// The working directory: writable, with room for the archive.
void checkWorkingDirectory(Report& report, const std::optional<std::string>& version,
                           const std::optional<Result<https::ReplyHead>>& archive) {
  // The error_code overload is used so that a working directory deleted under the process becomes
  // a finding instead of an exception.
  std::error_code error;
  const std::string directory = std::filesystem::current_path(error).string();
  if (error) {
    // The only failure that ends the function before the later local checks: each of them needs
    // the directory's name.
    stop(report, Code::workingDirectoryMissing, format("Текущий каталог: %s", {error.message()}),
         "запустите установщик из существующего каталога");
    return;
  }
  // access() judges by the real user id, not the effective one. A refusal does not return here, so
  // that the lock and the download are still reported in the same pass.
  if (::access(directory.c_str(), W_OK) != 0) {
    stop(report, Code::workingDirectoryReadOnly, format("Текущий каталог %s: нет права на запись", {directory}),
         "запустите установщик из каталога, куда этот пользователь может писать");
  } else {
    ok(report, Code::workingDirectoryWritable, format("Текущий каталог %s: запись разрешена", {directory}));
  }
  // The optional both answers whether another run works here and carries the text that names its
  // process.
  if (std::optional<std::string> holder = container::workDirectoryHolder(directory)) {
    stop(report, Code::workingDirectoryInUse,
         format("Текущий каталог %s: в нём идёт другая установка (процесс %s)", {directory, *holder}),
         "дождитесь её конца или запустите установщик из другого каталога");
  }
  // `archive` is empty when no download was asked about, either because the version is unknown or
  // because an image file was given. No download then means no room needed for one.
  if (!version || !archive) return;
  const Result<https::ReplyHead>& head = *archive;
  if (!head) {
    stop(report, Code::archiveUnreachable, format("Сайт загрузки: архив недоступен: %s", {head.error().text}),
         "проверьте доступ к сайту загрузки по HTTPS; если он есть, " + supportAdvice());
    return;
  }
  if (head->status != 200) {
    stop(report, Code::archiveRefusedBySite, format("Сайт загрузки: на запрос архива ответил %s", {head->statusLine}),
         supportAdvice());
    return;
  }
  const std::string file = container::fileBasePath(*version);
  std::optional<std::uint64_t> size = head->contentLength;
  Result<std::uint64_t> free = container::freeSpace(directory);
  // The unknown size has to be tested first, since the next branch dereferences it. A stop needs
  // both numbers: with a size of 3 GB and 2 GB free it is reported, but when the free space cannot
  // be read the last branch reports the archive with "?" in its place.
  if (!size) {
    note(report, Code::archiveSizeUnknown, format("Сайт загрузки: архив %s есть, его размер сайт не сообщил", {file}));
  } else if (free && *free < *size) {
    stop(report, Code::workingDirectorySpaceShort,
         format("Текущий каталог: свободно %s, архиву %s нужно %s",
                {container::byteSizeText(*free), file, container::byteSizeText(*size)}),
         "освободите место или запустите установщик из другого каталога");
  } else {
    ok(report, Code::archiveAvailable,
       format("Сайт загрузки: архив %s, %s; в текущем каталоге свободно %s",
              {file, container::byteSizeText(*size), free ? container::byteSizeText(*free) : "?"}));
  }
  struct stat info {};
  // Whatever stands under that name counts, and a relative name is resolved against the current
  // directory, the one checked above. It is a note because the installation replaces the file.
  if (::stat(file.c_str(), &info) == 0) {
    note(report, Code::archiveReplaced, format("Текущий каталог: уже есть %s, установка заменит его новым", {file}));
  }
}

// Joins the map's keys with ", " in their sorted order, for example "CREATE, DROP". The result
// goes straight into the GRANT statement of the advice, so it must stay valid there. The mapped
// step lines are not used.
std::string rightsList(const std::map<std::string, std::string>& missing) {
  std::string list;
  for (const auto& [right, line] : missing) list += (list.empty() ? "" : ", ") + right;
  return list;
}

// How long the run with this plan is likely to take, in seconds, for a
// program that bounds it (the Ansible collection's time limit): each altered
// table's rows times the copies its ALTER TABLE statements make, at the rate
// the benchmarks measured for the run's steps (bench/RESULTS.md: a million cdr
// rows through eleven copies and the back-fill in 93-106 s, about 100,000 rows
// copied a second); under --online the rows of each table it rebuilds at its
// own measured rate (about 2.1 minutes a million rows, 8,000 a second); and a
// minute for the image's load and the container's start. The download is not
// counted: its time is the network's.
constexpr std::uint64_t kRowCopiesPerSecond = 100000;
// The measured 2.1 minutes are 126 seconds for a million rows, about 7,900 rows a second, rounded
// to 8,000.
constexpr std::uint64_t kOnlineRowsPerSecond = 8000;
// Added to every estimate, so the result is at least 60 seconds even when no table is copied.
constexpr std::uint64_t kContainerSeconds = 60;

// The seconds that --online takes to rebuild `rows`, at the rate above.
std::uint64_t onlineSeconds(std::uint64_t rows) {
  // Rounds up: 0 rows give 0 seconds, 1 row gives 1, and 8,001 rows give 2.
  return (rows + kOnlineRowsPerSecond - 1) / kOnlineRowsPerSecond;
}

// How long the kept records are out of the live table while --online
// rebuilds one (from the first swap to the second: the copy and the index
// builds): "около 3 мин", "около 40 с".
std::string windowText(std::uint64_t rows) {
  // At least one second, so that an empty or tiny table does not read as taking no time.
  const std::uint64_t seconds = std::max<std::uint64_t>(1, onlineSeconds(rows));
  // Seconds are shown below two minutes: 320,000 rows at 8,000 a second give 40 seconds.
  if (seconds < 120) return "около " + std::to_string(seconds) + " с";
  // Minutes are rounded up: a million rows take 125 seconds, and (125 + 59) / 60 gives 3 minutes.
  // Rounding up keeps the stated window from being shorter than the estimate.
  return "около " + std::to_string((seconds + 59) / 60) + " мин";
}

// The database: the plan, and what its statements will meet there.
// `onlinePlan`: what --online would do, for its check; null for the run's.
// `stored`: what the run's plan made of the seed rows stored before.
void checkPlan(Report& report, db::Connection& db, const db::ConnectParams& config,
               const ServerSettings& server, const Plan& plan,
               const vendor::CustomerRecords& records, std::string_view fid,
               const database::OnlinePlan* onlinePlan, const database::OnlineFacts* facts,
               database::StoredSeedRows stored) {
  // The two pointers give three cases. Both null means the ordinary run, or an online plan that
  // could not be made. A plan without facts means the facts could not be read, and the caller has
  // already reported that. With facts there is always a plan, because the caller reads them from
  // it.
  const database::OnlineRebuilds* online = onlinePlan ? &onlinePlan->rebuilds : nullptr;
  const std::string& dbname = config.dbname;
  // --online's refusals, decided as the run decides them: each is a finding.
  const std::vector<database::OnlineRefusal> refusals =
      facts ? database::onlineRefusals(*facts) : std::vector<database::OnlineRefusal>();
  // Returns an iterator to the first refusal with this code, or refusals.end(). The vector is not
  // changed afterwards, so the iterators stay valid.
  auto refused = [&](database::RefusalCode code) {
    return std::find_if(refusals.begin(), refusals.end(),
                        [&](const database::OnlineRefusal& each) { return each.code == code; });
  };
  Result<std::set<std::string>> rights = database::readRights(db, dbname);
  // With facts at hand the refusals decide about rights, so that the check and the online run
  // cannot disagree. Only without facts are the rights just read compared with what the plan
  // needs.
  if (facts != nullptr) {
    if (auto missing = refused(database::RefusalCode::rights); missing != refusals.end()) {
      stop(report, Code::dbRightsMissing, "БД: " + missing->finding, missing->advice);
    } else {
      ok(report, Code::dbRights,
         format("БД: прав пользователя %s хватает на все запросы плана", {config.user}));
    }
  } else if (!rights) {
    stop(report, Code::dbRightsUnknown,
         format("БД: права пользователя прочитать не удалось: %s", {rights.error().text}),
         "проверьте права пользователя сами: SHOW GRANTS");
  } else {
    std::map<std::string, std::string> needed = database::rightsNeeded(plan);
    // merge adds only keys that are not there yet, so a right that the ordinary plan needs keeps
    // the line of that plan's step, and the rebuild adds just its additional rights.
    if (onlinePlan != nullptr) needed.merge(database::rebuildRights(*onlinePlan));
    std::map<std::string, std::string> missing;
    for (const auto& [right, line] : needed) {
      if (!rights->contains(right)) missing.emplace(right, line);
    }
    if (missing.empty()) {
      ok(report, Code::dbRights, format("БД: прав пользователя %s хватает на все запросы плана", {config.user}));
    } else {
      const std::string list = rightsList(missing);
      stop(report, Code::dbRightsMissing,
           format("БД: у пользователя %s нет прав %s на базу %s (первым их потребует шаг "
                  "«%s»)",
                  {config.user, list, dbname, missing.begin()->second}),
           format("выдайте права: GRANT %s ON `%s`.* TO '%s'@'<хост>'", {list, dbname, config.user}));
    }
  }

  // A stop needs both halves: a step that writes a zero date and a server mode that refuses one.
  // Either alone does no harm. The first such step is named in the text.
  if (std::vector<std::string> zeroDates = database::zeroDateStatements(plan);
      !zeroDates.empty() && database::refusesZeroDates(server.sqlMode)) {
    stop(report, Code::dbZeroDatesRefused,
         format("БД: sql_mode сервера (%s) не допускает нулевых дат, а они есть в шаге «%s»",
                {server.sqlMode, zeroDates.front()}),
         "уберите NO_ZERO_DATE и NO_ZERO_IN_DATE из sql_mode сервера на время установки");
  }
  // With facts, the refusal for trigger rights carries its own text and advice. The comparison by
  // hand below serves the ordinary run and an online check whose facts could not be read.
  if (facts != nullptr) {
    if (auto trigger = refused(database::RefusalCode::triggerRights); trigger != refusals.end()) {
      stop(report, Code::dbBinlogTrigger, "БД: " + trigger->finding, trigger->advice);
    }
  } else if (database::createsTrigger(plan) && server.logBin && !server.trustFunctionCreators &&
             !(rights && rights->contains("SUPER"))) {
    // Four things have to meet: the plan creates a trigger, the binary log is on,
    // log_bin_trust_function_creators is off, and SUPER is not known to be held. Rights that could
    // not be read count as no SUPER here, so doubt leads to a stop.
    stop(report, Code::dbBinlogTrigger,
         "БД: включён бинарный лог, а у пользователя нет права SUPER: сервер не даст создать "
         "триггер before_insert_cdr",
         "включите log_bin_trust_function_creators (SET GLOBAL log_bin_trust_function_creators "
         "= 1) или запустите установку от пользователя с правом SUPER");
  }

  // Rows already stored lead to one of two findings. They are fine when the run leaves them alone,
  // which takes an online plan or stored rows taken as done, and no seed row among the steps.
  // Otherwise inserting them would fail, and the check stops.
  Result<bool> seeded =
      database::seedRowsPresent(db, dbname, records.company.Data.ID, records.company.Data.DID);
  if (!seeded) {
    stop(report, Code::dbSeedRowsUnknown,
         format("БД: таблицы a_company и a_user прочитать не удалось: %s", {seeded.error().text}),
         "проверьте права пользователя на чтение");
  } else if (const Plan& steps = onlinePlan != nullptr ? onlinePlan->steps : plan;
             *seeded &&
             (onlinePlan != nullptr || stored == database::StoredSeedRows::takenAsDone) &&
             std::none_of(steps.statements.begin(), steps.statements.end(),
                          [](const database::PlannedStatement& each) {
                            // A seed row still among the steps means that the run would try to
                            // insert it although rows for this company exist. The steps tested are
                            // the online plan's when there is one, otherwise the run's.
                            return each.change == database::Change::seedRow;
                          })) {
    ok(report, Code::dbSeedRowsKept, "БД: записи компании и администратора уже есть, такие же, как у поставщика: "
               "их оставила прежняя установка, " +
               std::string(onlinePlan != nullptr ? "--online их не меняет"
                                                 : "установка по файлу ответов их не меняет"));
  } else if (*seeded) {
    // Like the container's stop, this one is rewritten by settleComplete if everything else of the
    // installation is in place.
    stop(report, Code::dbAlreadyInstalled,
         "БД: система статистики уже установлена для этой компании: её записи уже есть в "
         "a_company или a_user",
         "повторная установка остановится на этих записях; " + supportAdvice());
  } else {
    ok(report, Code::dbSeedRowsAbsent, "БД: записей компании и администратора ещё нет");
  }

  for (const std::string& table : database::convertedTables(plan)) {
    // A table that the plan itself creates has no old rows or indexes to examine.
    if (plan.createdTables.contains(table)) continue;
    Result<std::vector<FourByteColumn>> fourByte = database::fourByteText(db, dbname, table);
    if (!fourByte) {
      stop(report, Code::dbTableUnreadable,
           format("БД: таблицу %s проверить не удалось: %s", {table, fourByte.error().text}),
           "проверьте права пользователя на чтение");
    }
    // A table that --online rebuilds has them among its refusals, said below.
    const bool rebuiltOnline =
        facts != nullptr &&
        std::any_of(facts->tables.begin(), facts->tables.end(),
                    [&](const database::TableFacts& each) { return each.table == table && !each.kept; });
    // The loop runs over an empty vector when the read failed, already reported above, or when the
    // table is rebuilt online. Both arms of the conditional yield a vector by value, and the
    // range-for keeps that temporary alive for the loop.
    for (const FourByteColumn& column :
         fourByte && !rebuiltOnline ? *fourByte : std::vector<FourByteColumn>()) {
      stop(report, Code::dbFourByteText,
           format("БД: в таблице %s, поле %s, строк с символами вне utf8 (четыре байта, "
                  "например эмодзи): %s; перевод таблицы в utf8 сервер отклонит",
                  {table, column.column, std::to_string(column.rows)}),
           "исправьте или удалите эти строки до установки");
    }
    // Informational only: if the indexes cannot be read, the loop has nothing to go over and no
    // finding is made.
    Result<std::vector<std::string>> special = database::specialIndexes(db, dbname, table);
    for (const std::string& index : special ? *special : std::vector<std::string>()) {
      note(report, Code::dbSpecialIndex, format("БД: в таблице %s есть индекс %s: её перестройка займёт больше времени",
                          {table, index}));
    }
  }

  // Only the names are taken from customerViews; the statements that create the views are in the
  // plan already.
  std::vector<std::string> viewNames;
  for (const auto& [name, statement] : database::customerViews(fid)) viewNames.push_back(name);
  Result<std::map<std::string, std::string>> existing =
      database::existingObjects(db, dbname, viewNames);
  for (const auto& [name, type] : existing ? *existing : std::map<std::string, std::string>()) {
    // The object's type decides. An existing view can be replaced, whereas a table of the same
    // name stands in the way and has to be renamed by hand. databaseComplete compares the same
    // type names.
    if (type == "VIEW") {
      note(report, Code::dbViewReplaced, format("БД: view %s уже есть и будет заменён", {name}));
    } else {
      stop(report, Code::dbViewNameTaken,
           format("БД: %s — не view, а %s: view с этим именем создать не выйдет", {name, type}),
           format("переименуйте %s", {name}));
    }
  }

  // The other refusals are reported as the database module words them, each under the code that
  // refusalFinding gives it.
  for (const database::OnlineRefusal& each : refusals) {
    if (each.code == database::RefusalCode::rights ||
        each.code == database::RefusalCode::triggerRights) {
      continue;  // said with the account's rights above
    }
    stop(report, refusalFinding(each.code), "БД: " + each.finding, each.advice);
  }
  // Without facts the loop goes over an empty vector. A need whose free space is known but too
  // small gets nothing here: the shortage belongs to the refusals above, where RefusalCode::room
  // becomes dbOnlineRoomShort.
  for (const database::RoomNeed& need : facts ? database::onlineRoom(*facts)
                                              : std::vector<database::RoomNeed>()) {
    // An empty `free` means that the database server's disk could not be measured from this host,
    // so only the need is told, and it does not block.
    if (!need.free) {
      note(report, Code::dbOnlineRoomUnchecked,
           format("БД: для перестройки таблиц нужно около %s на диске сервера БД; место там "
                  "не проверено: сервер БД работает не на этом компьютере",
                  {container::byteSizeText(need.needed)}));
    } else if (need.enough()) {
      ok(report, Code::dbOnlineRoom,
         format("БД: для перестройки таблиц нужно около %s на диске сервера БД (%s), "
                "свободно %s",
                {container::byteSizeText(need.needed), need.directory,
                 container::byteSizeText(*need.free)}));
    }
  }

  if (facts != nullptr && database::waitsForFlushing(*facts)) {
    note(report, Code::dbOnlineFlushesLate,
         "БД: сервер записывает изменённые страницы на диск, только когда журнал повторов "
         "InnoDB почти заполнен (innodb_max_dirty_pages_pct_lwm = 0): перестройка больших "
         "таблиц будет доводить журнал до конца, и запись АТС в эти моменты будет ждать "
         "сброса страниц; перед --online выполните SET GLOBAL innodb_max_dirty_pages_pct_lwm "
         "= 10 и задайте это же значение в настройках сервера");
  }

  // The second element is the number of ALTER TABLE statements that the plan has for the table,
  // which the first note below tells as the number of copies.
  for (const auto& [table, alters] : database::alteredTables(plan)) {
    if (plan.createdTables.contains(table)) continue;
    Result<std::optional<TableSize>> size = database::tableSize(db, dbname, table);
    // A table whose size cannot be read, or that has none, is passed over, since both notes below
    // are built around its rows and bytes.
    if (!size || !size->has_value()) continue;
    const std::string rows = std::to_string((*size)->rows);
    const std::string bytes = container::byteSizeText((*size)->bytes);
    // A table converted by an earlier run is not copied again, so there is no waiting to announce.
    if (online != nullptr && online->convertedAlready.contains(table)) continue;
    // Stays null when there are no facts, when the table is not among them, or when its entry is
    // marked kept. Null means that the table is altered in place rather than rebuilt beside the
    // live one.
    const database::TableFacts* rebuilt = nullptr;
    for (std::size_t at = 0; facts != nullptr && at < facts->tables.size(); ++at) {
      if (facts->tables[at].table == table && !facts->tables[at].kept) rebuilt = &facts->tables[at];
    }
    // Under --online too, a table that is not rebuilt is altered by ordinary statements and gets
    // the same warning as in the ordinary run.
    if (online == nullptr || rebuilt == nullptr) {
      note(report, Code::dbTableAltered,
           format("БД: таблица %s (около %s строк, %s) изменится запросами ALTER TABLE: %s; "
                  "каждый копирует таблицу, и запись в неё ждёт до конца копирования — на АТС, "
                  "которая принимает звонки, устанавливайте с --online",
                  {table, rows, bytes, std::to_string(alters)}));
      continue;
    }
    const bool refusedTable =
        std::any_of(refusals.begin(), refusals.end(),
                    [&](const database::OnlineRefusal& each) { return each.table == table; });
    // A refused table will not be rebuilt, so describing its swap and its window would contradict
    // the stop.
    if (refusedTable) continue;  // said above
    // The row count and the window come from the online facts, the byte size from the server's
    // table size. For a million rows the window reads about 3 minutes.
    note(report, Code::dbTableRebuiltOnline, format("БД: таблица %s (около %s строк, %s) будет перестроена рядом с рабочей "
                        "одним копированием; прежняя останется как %s и займёт около %s, пока "
                        "её не удалят; от первой подмены до второй (%s) прежние записи будут "
                        "только в %s: отчёты их не увидят, а удаления и исправления других "
                        "программ их не коснутся — приостановите на это время задания, "
                        "которые чистят или правят таблицу",
                        {table, std::to_string(rebuilt->rows), bytes, database::keptName(table),
                         bytes, windowText(rebuilt->rows), database::keptName(table)}));
  }
}


// Walks the altered tables with the same skips as checkPlan and puts each into one of two sums,
// rebuilt online or copied in place. A million rows under eleven ALTER statements give 11,000,000
// copies, 110 seconds, and 170 with the container's minute. The same million rebuilt online gives
// 125 + 60 = 185.
std::uint64_t estimatedSeconds(db::Connection& db, std::string_view dbname, const Plan& plan,
                               const database::OnlinePlan* onlinePlan,
                               const database::OnlineFacts* facts) {
  const database::OnlineRebuilds* online = onlinePlan ? &onlinePlan->rebuilds : nullptr;
  std::uint64_t rowCopies = 0;
  std::uint64_t onlineRows = 0;
  for (const auto& [table, alters] : database::alteredTables(plan)) {
    if (plan.createdTables.contains(table)) continue;
    if (online != nullptr && online->convertedAlready.contains(table)) continue;
    // The same lookup as in checkPlan: an entry marked kept is not taken for a rebuild, and
    // without facts the loop does not run.
    const database::TableFacts* rebuilt = nullptr;
    for (std::size_t at = 0; facts != nullptr && at < facts->tables.size(); ++at) {
      if (facts->tables[at].table == table && !facts->tables[at].kept) rebuilt = &facts->tables[at];
    }
    if (rebuilt != nullptr) {
      // The rebuild makes one copy, so the rows count once, however many ALTER statements the plan
      // has for the table.
      onlineRows += rebuilt->rows;
      continue;
    }
    Result<std::optional<TableSize>> size = database::tableSize(db, dbname, table);
    // An unknown size adds nothing, so the estimate can only come out lower for it, not fail.
    if (!size || !size->has_value()) continue;
    // A table listed with a count below one is still charged for one copy. The cast comes after
    // the maximum, so a negative count cannot turn into a huge unsigned number.
    rowCopies += (*size)->rows * static_cast<std::uint64_t>(std::max(alters, 1));
  }
  // Rows are summed over all tables first and rounded up once, so many small tables do not each
  // add a whole second.
  return kContainerSeconds + (rowCopies + kRowCopiesPerSecond - 1) / kRowCopiesPerSecond +
         onlineSeconds(onlineRows);
}

// What an online run left unfinished: the run without --online stops on it
// before it writes anything, --online finishes it first; working tables that no
// record explains stop both.
void checkUnfinishedRebuilds(Report& report, db::Connection& db, Mode mode) {
  // Called before checkPlan, so leftovers of an earlier run come first among the findings about
  // the plan. Without this list nothing can be judged, and the failure itself is a stop.
  Result<std::vector<database::UnfinishedRebuild>> unfinished = database::unfinishedRebuilds(db);
  if (!unfinished) {
    stop(report, Code::dbWorkingTablesUnknown,
         format("БД: таблицы установщика прочитать не удалось: %s", {unfinished.error().text}),
         "проверьте права пользователя на чтение");
    return;
  }
  for (const database::UnfinishedRebuild& rebuild : *unfinished) {
    // True only when the one table left over is the copy being built beside the live one. A second
    // leftover, such as a table already swapped out, makes it false.
    const bool onlyBuiltBeside =
        rebuild.leftOver == std::vector<std::string>{database::besideName(rebuild.table)};
    // A stage is there when a record of the rebuild exists, which is what lets --online pick it up
    // again. Without --online the first two branches are both skipped and every leftover is a
    // stop.
    if (mode == Mode::online && rebuild.stage) {
      note(report, Code::dbOnlineRebuildToFinish,
           "БД: " + database::unfinishedText(rebuild) + "; --online закончит её первой");
    } else if (mode == Mode::online && onlyBuiltBeside) {
      // Under --online a lone copy without a record is passed over in silence: the live table was
      // not swapped, so the leftover stops nothing.
      continue;
    } else {
      stop(report, Code::dbOnlineRebuildUnfinished, "БД: " + database::unfinishedText(rebuild),
           database::unfinishedAdvice(rebuild));
    }
  }
}

// The answers the check acted on, first in the report: an answers file that
// lacks a line shifts every later answer, and this shows it at a glance. The
// password is never shown.
void showAnswers(std::string_view fid, const db::ConnectParams& config,
                 std::string_view path2records) {
  console::writeLine("Ответы, с которыми сделана проверка (пароль не показан):");
  // The array holds views of the caller's strings and copies nothing, which is enough because it
  // is used up before the function returns.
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
  // Also called by showOnlinePlan with a plan of a single statement, so it must not print a
  // heading or count anything.
  for (const PlannedStatement& each : plan.statements) {
    // The line may end in newlines meant for the run's own output; they are cut so that the
    // statement follows directly. The "-- " in front makes the line an SQL comment, so the printed
    // plan stays readable as SQL.
    std::string line = each.line;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    const std::string statement = database::statementText(each.statement);
    console::writePlain("-- " + line + "\n" + statement + "\n");
    result::planStatement(statement);
  }
}

void showPlan(const Plan& plan, const std::string& dbname) {
  // The log gets the count here because the statements themselves are printed by showStatements
  // without it.
  console::run_log::write(
      "check", "plan of " + std::to_string(plan.statements.size()) + " statements shown");
  console::writeLine(
      format("\nПлан: запросы к БД %s в том порядке, в каком их отправит установка\n", {dbname}));
  showStatements(plan);
}

// A statement of the plan: on the report, and in the result document's plan.
void planned(const std::string& statement) {
  // Sends the same text to both places, so the console and the result document list the same
  // statements in the same order.
  console::writePlain(statement + "\n");
  result::planStatement(statement);
}

// A statement of --online's plan after its line, whose marks say where it may
// be sent more than once (a batch at a time, or again while the table is
// held) or not at all (where there is nothing for it to do).
void plannedOnline(const database::RebuildStatement& each) {
  std::string marks;
  // Tested before the single conditions, which would otherwise catch a statement that is both
  // optional and repeated and show only half of its mark. A statement that is neither keeps an
  // empty mark.
  if (each.optional && each.repeats) {
    marks = " [если нужно; может повторяться]";
  } else if (each.optional) {
    marks = " [если нужно]";
  } else if (each.repeats) {
    marks = " [может повторяться]";
  }
  console::writePlain("-- " + each.line + marks + "\n");
  planned(each.sql);
}

// What --online would send, in its order: the kept tables that an earlier run
// left are finished; each table that holds rows and that the run alters is
// built beside the live one with the run's own changes of it and swapped in;
// then the statements of the steps that follow, as the run's plan shows them.
void showOnlinePlan(const database::OnlinePlan& online, const std::string& dbname) {
  // Prints in three passes: earlier rebuilds to finish, new rebuilds, then the remaining steps.
  // Their order is the order of sending, so the passes must not be swapped.
  console::run_log::write("check", "online plan of " + std::to_string(online.rebuilds.rebuilds.size()) +
                                       " rebuilds and " +
                                       std::to_string(online.steps.statements.size()) +
                                       " statements shown");
  console::writeLine(format(
      "\nПлан --online: запросы к БД %s в том порядке, в каком их отправит установка с --online\n",
      {dbname}));
  // What an earlier run left unfinished: its statements from the stage its
  // record holds on, each of which repeats harmlessly what that run may have
  // sent already; or, stopped before its first swap, its start anew.
  for (const database::OnlinePlan::Finishing& each : online.finishingPlans) {
    const database::RebuildRecord& record = each.record;
    const std::string& table = record.table;
    // Decides only the heading. The statements that follow already start at the right place,
    // either anew or from the recorded stage.
    if (each.restarted) {
      console::writePlain("-- Перестройка таблицы " + table + ", остановленная на этапе " +
                          std::string(database::stageName(record.stage)) +
                          ", начинается заново...\n");
    } else {
      // A record can belong to a whole rebuild or only to the filling of the filename field in a
      // table that stays in place; rebuilt() tells which of the two headings is true.
      console::writePlain(
          "-- " +
          std::string(record.rebuilt() ? "Продолжаю перестройку таблицы "
                                       : "Продолжаю заполнять поле filename таблицы ") +
          table + " с этапа " + std::string(database::stageName(record.stage)) + "...\n");
    }
    for (const database::RebuildStatement& statement : each.statements) plannedOnline(statement);
  }
  for (const std::vector<database::RebuildStatement>& rebuild : online.rebuildPlans) {
    for (const database::RebuildStatement& each : rebuild) plannedOnline(each);
  }
  // The steps as the run's plan shows them, but for the trigger and the
  // back-fill on a cdr that is not rebuilt: --online makes them its own way,
  // the trigger's stage under the step's trigger, the back-fill's under its
  // back-fill.
  for (const PlannedStatement& each : online.steps.statements) {
    // Finds the online way of making the trigger and the back-fill for this table. A table without
    // an entry has its steps shown as in the ordinary plan.
    const auto made = online.triggerPlans.find(each.table);
    const bool trigger = each.change == database::Change::trigger;
    if ((!trigger && each.change != database::Change::backfill) ||
        made == online.triggerPlans.end()) {
      // Wraps the one statement in a plan so that it is printed just like the run's own.
      // createdTables can stay empty because showStatements does not read it.
      showStatements(Plan{.statements = {each}, .createdTables = {}});
      continue;
    }
    // Trailing newlines go first and then trailing spaces, so a line ending in a space and a
    // newline loses both.
    std::string line = each.line;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    while (!line.empty() && line.back() == ' ') line.pop_back();
    console::writePlain("-- " + line + "\n");
    for (const database::RebuildStatement& statement : made->second) {
      // One list holds the statements of both steps. Under the trigger step those of the trigger
      // stage are shown, under the back-fill step the others, so no statement appears under both.
      const bool triggers = statement.stage == database::Stage::trigger;
      // The comparison with verifying relies on the order of the Stage enumerators: statements of
      // that stage and of later ones are left out of the plan.
      if (triggers == trigger && statement.stage < database::Stage::verifying) {
        plannedOnline(statement);
      }
    }
  }
}

// Whether the database holds what a complete installation leaves: the seed
// rows stored equal to the vendor's records, and the run's steps, planned with
// those rows taken as stored, make nothing that is not there already (the
// product tables and the views that they always name exist as such, and a
// conversion they plan is to the collation each table has already: on
// MariaDB, whose utf8_general_ci is named utf8mb3_general_ci, the steps plan
// it again after every run).
bool databaseComplete(db::Connection& db, const database::StatementBatch& seeds,
                      const std::string& dbname, std::string_view fid) {
  // Every read that fails in this function answers false. Doubt therefore leaves the ordinary
  // findings in place and cannot lead to the claim that there is nothing to do.
  Result<database::StatementBatch> notStored = database::seedRowsNotStored(db, seeds);
  if (!notStored || !notStored->empty()) return false;
  // The batch passed on is empty at this point, so the plan contains no seed rows and holds only
  // what the steps would still make.
  Result<Plan> steps = database::planDatabase(db, *notStored, dbname, fid);
  if (!steps) return false;
  std::map<std::string, std::string> wanted;  // name -> the type it must have
  for (const PlannedStatement& each : steps->statements) {
    if (each.change == database::Change::productTable) {
      wanted.emplace(each.table, "BASE TABLE");
    } else if (each.change == database::Change::view) {
      wanted.emplace(each.table, "VIEW");
    } else if (each.change == database::Change::collation) {
      // A planned conversion does not prove that work is left, so the table is asked for its
      // present state. Only a clear yes lets the loop go on.
      Result<bool> already = database::convertedAlready(db, each.table);
      if (!already || !*already) return false;
    } else {
      // Any other kind of step, a trigger or a back-fill for example, means that something is
      // still to be done.
      return false;
    }
  }
  std::vector<std::string> names;
  for (const auto& [name, type] : wanted) names.push_back(name);
  Result<std::map<std::string, std::string>> existing = database::existingObjects(db, dbname, names);
  if (!existing) return false;
  // Both the name and the type must match: a table standing where a view belongs does not count as
  // installed.
  for (const auto& [name, type] : wanted) {
    const auto found = existing->find(name);
    if (found == existing->end() || found->second != type) return false;
  }
  return true;
}

// A complete installation of this version explains what would stop a new
// run: its container, its seed rows, the port its container holds. They
// become what they then are, and the report says that there is nothing to do.
void settleComplete(Report& report, std::string_view version) {
  // Requires what runCheck has established, a complete database and this version's container
  // running. It asks nothing itself and would otherwise turn real obstacles into ok findings.
  const std::string name = statistics_system::imageName(version);
  const std::string port(statistics_system::kWebPort);
  // Entries are replaced in place, so the report keeps its order. Findings with other codes, stops
  // among them, are left as they are.
  for (Finding& each : report.findings) {
    if (each.code == Code::dockerContainerExists) {
      each = {Verdict::ok, Code::dockerContainerRunning,
              format("Docker: контейнер %s работает", {name}), ""};
    } else if (each.code == Code::dbAlreadyInstalled || each.code == Code::dbSeedRowsKept) {
      each = {Verdict::ok, Code::dbSeedRowsInstalled,
              "БД: записи компании и администратора уже есть, такие же, как у поставщика", ""};
    } else if (each.code == Code::webPortBusy) {
      each = {Verdict::ok, Code::webPortHeldByContainer,
              format("Порт %s занят: на нём работает контейнер %s", {port, name}), ""};
    }
  }
  // The assignments above bypass finding(), so the counter still includes stops that no longer
  // exist and has to be taken anew from the list.
  report.stops = static_cast<int>(
      std::count_if(report.findings.begin(), report.findings.end(),
                    [](const Finding& each) { return each.verdict == Verdict::stop; }));
  // A stop that the installation does not explain, such as an unreachable vendor service, keeps
  // this line out of the report. The entry is appended directly, which is right because an ok does
  // not change the counter.
  if (report.stops == 0) {
    report.findings.push_back(
        {Verdict::ok, Code::installationComplete,
         format("Система статистики версии %s уже установлена и работает: делать нечего",
                {std::string(version)}),
         ""});
  }
}

}  // namespace

// Writes the command so that it can be pasted into a POSIX shell and give the same arguments. For
// example, an argument a b becomes 'a b', while /tmp/x stays bare.
std::string commandLine(const std::string& executable, const std::vector<std::string>& args) {
  std::string line = executable;
  for (const std::string& arg : args) {
    // Only characters without a special meaning to the shell are let through bare; anything else,
    // including non-ASCII bytes, leads to quoting. An empty argument has to be quoted as '' or it
    // would vanish from the command.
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
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped quote is
      // written and a new one is opened: it's becomes 'it'\''s'.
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

// Returns 0 when nothing stands in the way, also when there is nothing left to do, and 1 when
// there is at least one stop. The mode chooses whether the online plan and its facts are made as
// well.
int runCheck(Mode mode, const Driven& driven) {
  console::spinner();
  startRunLog(driven);
  console::run_log::write("run", "check: nothing is changed");
  const AnswerSource& answers = driven.answers;

  greet(answers);
  console::writeLine(
      "Проверка перед установкой: установщик задаст те же вопросы, но ничего не изменит ни в БД, "
      "ни в docker, ни в этом каталоге.");

  const std::string localIP = getOutboundIP(answers);
  const std::string fid = askZorvakID(answers);
  // Both requests are made whatever the first one answers, and failures are kept as values. The
  // remaining questions are still asked, and checkVendor reports both results later.
  const VendorAnswers replies{vendor::getStatVersion(fid), vendor::getInfoFromAPI(fid)};
  if (replies.version && !replies.version->empty()) {
    refuseArchiveOfOtherVersion(driven, *replies.version);
  }

  introduceDatabaseQuestions();
  const db::ConnectParams config = initParams(localIP, answers);
  const Result<std::string> recordings = askRecordingsPath(answers);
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
  if (version) result::productVersion(*version);
  // Empty means that the download site was not asked. archiveSize and checkWorkingDirectory rely
  // on telling this apart from a request that failed.
  std::optional<Result<https::ReplyHead>> archive;
  if (version && !driven.archive) archive = container::archiveHead(fid, *version);
  std::optional<std::uint64_t> size = archiveSize(archive);
  // A given image file takes the place of the download, so its size on disk is what the image
  // space is compared with. If it cannot be read, the size stays unknown and that comparison is
  // left out.
  if (driven.archive) {
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(driven.archive->path, error);
    if (!error) size = bytes;
  }
  const std::optional<std::string> docker = checkDocker(report, version, size);
  checkWorkingDirectory(report, version, archive);
  checkVendor(report, replies);
  if (version) {
    // An empty text means that there is no disagreement; otherwise the text itself becomes the
    // finding.
    if (const std::string pinned = pinnedOtherVersion(driven, *version); !pinned.empty()) {
      stop(report, Code::pinnedOtherVersion, pinned,
           "уберите product_version из ответов или закрепите названную версию");
    }
  }
  if (driven.archive) {
    ok(report, Code::archiveGiven,
       format("Архив образа дан: %s%s", {driven.archive->path,
                                          size ? ", " + container::byteSizeText(*size) : ""}));
  }

  // These fill up in order, each only if the one before it succeeded: plan, online, facts.
  // Whatever stays empty is passed to the later steps as a null pointer or leaves its part of the
  // output out.
  std::optional<Plan> plan;
  std::optional<database::OnlinePlan> online;
  std::optional<database::OnlineFacts> facts;
  bool databaseInstalled = false;
  Result<db::Connection> db = db::Connection::open(config);
  // A successful open is followed by a ping, so that the finding rests on an answer from the
  // server. An error from open is carried over, and both failures end in the same stop.
  Status connected = db ? db->ping() : Status(db.error());
  if (!connected) {
    stop(report, Code::dbConnectFailed, format("БД: подключиться не удалось: %s", {connected.error().text}),
         "проверьте адрес, порт, имя БД, пользователя и пароль");
  } else {
    ok(report, Code::dbConnected, format("БД: подключение к %s:%s, база %s, пользователь %s",
                      {config.host, config.port, config.dbname, config.user}));
    Result<ServerSettings> server = database::readServerSettings(*db);
    if (!server) {
      stop(report, Code::dbSettingsUnknown, format("БД: настройки сервера прочитать не удалось: %s", {server.error().text}),
           "проверьте права пользователя");
    } else {
      ok(report, Code::dbServer, format("БД: сервер %s, sql_mode %s", {server->version, server->sqlMode}));
      Result<std::optional<database::LockHolder>> holder =
          database::installationLockHolder(*db, config.dbname);
      // Another run in progress is a stop but does not end the database checks; the findings after
      // it describe the state at this moment.
      if (holder && *holder) {
        stop(report, Code::dbInstallationInProgress,
             format("БД: в неё идёт другая установка (%s)", {database::holderText(**holder)}),
             "дождитесь её конца и повторите проверку; если её процесс остановлен, продолжите "
             "его (kill -CONT) или завершите");
      }
      // The plan contains the vendor's seed rows, so it needs the full records and not one of the
      // two markers for missing ones.
      if (replies.info && std::holds_alternative<vendor::CustomerRecords>(*replies.info)) {
        const vendor::CustomerRecords& records = std::get<vendor::CustomerRecords>(*replies.info);
        if (mode == Mode::online) {
          // Named before the plan, which ends on such an index, as the run names them.
          Result<std::vector<database::OnlineRefusal>> unlisted =
              database::unlistedIndexRefusals(*db, config.dbname);
          if (!unlisted) {
            stop(report, Code::dbOnlineFactsUnknown,
                 format("БД: сведения для перестройки таблиц прочитать не удалось: %s",
                        {unlisted.error().text}),
                 "проверьте, что пользователь может читать таблицы базы (SHOW GRANTS)");
          } else {
            for (const database::OnlineRefusal& each : *unlisted) {
              stop(report, refusalFinding(each.code), "БД: " + each.finding, each.advice);
            }
          }
        }
        // --online's check plans the run's steps as they are and its own from them.
        const database::StoredSeedRows stored =
            mode == Mode::online ? database::StoredSeedRows::inserted : storedSeedRows(driven);
        // The local name hides the function planned() above, and the one for the online plan below
        // hides this one in turn. Once its value has been moved into `plan`, only `plan` may be
        // used.
        Result<Plan> planned = database::planDatabase(
            *db, database::seedRows(records.company, records.administrator), config.dbname, fid,
            {}, stored);
        if (!planned) {
          stop(report, Code::dbPlanFailed, format("БД: план запросов составить не удалось: %s", {planned.error().text}),
               "проверьте, что пользователь может читать таблицы базы (SHOW GRANTS)");
        } else {
          plan = std::move(planned).value();
          checkUnfinishedRebuilds(report, *db, mode);
          if (mode == Mode::online) {
            // The online plan is derived from the run's plan, so it can be made only after that
            // one has succeeded.
            Result<database::OnlinePlan> planned = database::planOnline(
                *db, *plan, database::seedRows(records.company, records.administrator),
                config.dbname, fid);
            if (!planned) {
              stop(report, Code::dbOnlinePlanFailed,
                   format("БД: перестройку таблиц спланировать не удалось: %s",
                          {planned.error().text}),
                   "проверьте, что пользователь может читать таблицы базы (SHOW GRANTS)");
            } else {
              online = std::move(planned).value();
              Result<database::OnlineFacts> read =
                  database::readOnlineFacts(*db, config.dbname, *plan, *online);
              if (!read) {
                // The online plan stays set although its facts are missing, so it is still printed
                // at the end, and checkPlan falls back to comparing the rights itself.
                stop(report, Code::dbOnlineFactsUnknown,
                     format("БД: сведения для перестройки таблиц прочитать не удалось: %s",
                            {read.error().text}),
                     "проверьте, что пользователь может читать таблицы базы (SHOW GRANTS)");
              } else {
                facts = std::move(read).value();
              }
            }
          }
          checkPlan(report, *db, config, *server, *plan, records, fid,
                    online ? &*online : nullptr, facts ? &*facts : nullptr, stored);
          result::estimatedSeconds(estimatedSeconds(*db, config.dbname, *plan,
                                                    online ? &*online : nullptr,
                                                    facts ? &*facts : nullptr));
          // Asked in both modes and on the same connection. Together with the running container it
          // decides whether the stops about an existing installation are explained away.
          databaseInstalled = databaseComplete(
              *db, database::seedRows(records.company, records.administrator), config.dbname, fid);
        }
      } else {
        // Only a note, because checkVendor has already reported the missing records as a stop. No
        // plan is made on this path, and the installation cannot be judged complete.
        note(report, Code::dbPlanWithoutRecords, "БД: без данных компании план запросов не составить");
      }
    }
  }

  struct stat info {};
  // The failed lookup has to be tested first, since path2records is empty then. A directory that
  // does not exist is no obstacle, but a file in its place is one.
  if (!recordings) {
    stop(report, Code::recordingsUnresolved, format("Записи разговоров: каталог не найти: %s", {recordings.error().text}),
         "запустите установщик из существующего каталога или укажите полный путь");
  } else if (::stat(path2records.c_str(), &info) != 0) {
    note(report, Code::recordingsMissing,
         format("Записи разговоров: каталога %s нет, Docker создаст его пустым", {path2records}));
  } else if (!S_ISDIR(info.st_mode)) {
    stop(report, Code::recordingsNotDirectory, format("Записи разговоров: %s — не каталог", {path2records}),
         "укажите каталог с записями разговоров");
  } else {
    ok(report, Code::recordingsDirectory, format("Записи разговоров: каталог %s будет подключён в контейнер", {path2records}));
  }

  // Complete: the database as a run leaves it, and this version's container running.
  bool complete = false;
  // The container is asked about only when the database is complete and both the client and the
  // version are known. A failed question counts as not running.
  if (databaseInstalled && docker && version) {
    Result<bool> running =
        container::containerRunning(*docker, statistics_system::imageName(*version));
    complete = running && *running;
  }
  // Has to come before showFindings, which prints the findings as they stand, and before
  // report.stops is used for the outcome below.
  if (complete) settleComplete(report, *version);
  showFindings(report);

  // In online mode both plans are usually set, and the online one is what would be sent. If it
  // could not be made, the run's plan is shown instead.
  if (online) {
    showOnlinePlan(*online, config.dbname);
  } else if (plan) {
    showPlan(*plan, config.dbname);
  }
  if (version) {
    // Without a client the commands are still shown, under the plain name docker, so that the
    // reader sees what a run would execute.
    const std::string executable = docker.value_or("docker");
    // A given file is used as it is. Otherwise the path is worked out from the version, and if
    // that fails the plain file name stands in for it.
    Result<std::string> path = driven.archive ? Result<std::string>(driven.archive->path)
                                              : container::archivePath(*version);
    const std::string archive = path ? *path : container::fileBasePath(*version);
    console::writeLine("\nПлан: команды docker\n");
    const std::vector<std::string> load = container::loadArgs(archive);
    const std::vector<std::string> run = container::runArgs(
        {.fid = fid, .localIP = localIP, .path2records = path2records, .version = *version});
    console::writeLine(commandLine(executable, load));
    console::writeLine(commandLine(executable, run));
    // The result document gets each command as a list of arguments starting with "docker", not the
    // quoted shell line and not the client's path on this host. The pointers avoid copying the two
    // argument lists for the loop.
    for (const std::vector<std::string>* args : {&load, &run}) {
      std::vector<std::string> command{"docker"};
      command.insert(command.end(), args->begin(), args->end());
      result::planDocker(std::move(command));
    }
  }

  console::writeLine("");
  // Stops are tested first, so an installation that is complete but has an unexplained stop is
  // reported as blocked and returns 1.
  result::checkStatus(report.stops > 0 ? "blocked" : complete ? "nothing_to_do" : "would_change");
  if (report.stops == 0 && complete) {
    console::writeLine("Итог: система статистики этой версии уже установлена, делать нечего.");
    console::run_log::write("run", "check complete, nothing to do, exit status 0");
    return 0;
  }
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
