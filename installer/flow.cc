#include "flow.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include "console/console.h"
#include "console/run_log.h"
#include "console/spinner.h"
#include "container/docker.h"
#include "check.h"
#include "container/download.h"
#include "container/work_directory.h"
#include "database/installation_lock.h"
#include "database/prepare.h"
#include "database/readiness.h"
#include "database/seed_rows.h"
#include "db/client.h"
#include "opening.h"
#include "prompts.h"
#include "result.h"
#include "settings.h"
#include "vendor_api/vendor_api.h"

namespace {

using console::kYellow;

Status checkDockerExistence() {
  Result<std::string> docker = container::findDocker();
  if (docker.ok()) return {};
  return stepFailed(docker.error(),
                    " === Не найден docker! Установите docker и запустите инсталлятор снова === ",
                    std::string(kYellow));
}

Result<db::Connection> connectDatabase(const db::ConnectParams& config) {
  Result<db::Connection> db = db::Connection::open(config);
  if (!db.ok()) return stepFailed(db.error());
  // Only a terminal that shows the spinner in colour shows the server's progress;
  // otherwise the server is not even asked for it.
  if (console::spinnerColor()) {
    Status asked = db->reportProgress([](const db::Progress& progress) {
      console::spinner().showProgress(progress.stage, progress.stages, progress.percent);
    });
    if (!asked.ok()) return stepFailed(asked.error());
  }
  if (Status pinged = db->ping(); !pinged.ok()) {
    return stepFailed(pinged.error(), "Не удалось подключиться к БД по указанным реквизитам",
                      std::string(kYellow));
  }
  return db;
}

}  // namespace

// What the online rebuild shows: its lines, and the copy's rows, rate and time
// left on the spinner's line, with a note in the run's log every ten seconds.
database::RebuildReport onlineReport() {
  struct Copy {
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point logged;
  };
  auto copy = std::make_shared<Copy>();
  database::RebuildReport report;
  report.line = [](std::string_view line) { console::printInfof("%s\n", {line}); };
  report.progress = [copy](std::string_view table, std::uint64_t copied, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (copied == 0) {
      copy->started = copy->logged = now;
      console::spinner().start();
    }
    const double seconds = std::chrono::duration<double>(now - copy->started).count();
    const std::uint64_t rate = seconds > 0 ? static_cast<std::uint64_t>(copied / seconds) : 0;
    std::string text = std::string(table) + ": " + std::to_string(copied) + " из " +
                       std::to_string(total) + " строк";
    if (rate > 0) {
      text += ", " + std::to_string(rate) + " строк/с, осталось ~" +
              std::to_string((total - copied) / rate) + " с";
    }
    console::spinner().showStatus(text);
    if (copied == total || now - copy->logged >= std::chrono::seconds(10)) {
      console::run_log::write("copy", text);
      copy->logged = now;
    }
    if (copied == total) console::spinner().stop();
  };
  return report;
}

database::StoredSeedRows storedSeedRows(const Driven& driven) {
  return driven.answers.typed() ? database::StoredSeedRows::inserted
                                : database::StoredSeedRows::takenAsDone;
}

void refuseArchiveOfOtherVersion(const Driven& driven, std::string_view version) {
  if (!driven.archive) return;
  Status ofVersion = container::archiveOfVersion(*driven.archive, version);
  if (ofVersion) return;
  result::finding("archive_other_version", result::Level::stop, ofVersion.error().text);
  console::refuseRun(ofVersion.error().text);
}

namespace {

// The archive given in place of the download: named where the download would
// show its progress.
std::string givenArchive(const container::ImageArchive& archive) {
  console::writeLine("Архив docker-контейнера дан: " + archive.path);
  return archive.path;
}

}  // namespace

int runInstaller(Mode mode, const Driven& driven) {
  console::spinner();  // made, and its colour decided, before anything is shown
  // One installer at a time in this directory: another one's log and archive
  // are there, so this one stops before it writes anything, its log included.
  std::error_code noDirectory;
  const std::filesystem::path workDirectory = std::filesystem::current_path(noDirectory);
  if (!noDirectory) console::orFail(container::lockWorkDirectory(workDirectory.string()));
  startRunLog(driven);
  const AnswerSource& answers = driven.answers;

  greet(answers);

  result::step("docker_found");
  console::orFail(checkDockerExistence());
  result::step("host_address");
  std::string localIP = getOutboundIP(answers);

  std::string fid = askZorvakID(answers);

  result::step("vendor_records");
  const std::string version = console::orFail(vendor::getStatVersion(fid));
  result::productVersion(version);
  refuseArchiveOfOtherVersion(driven, version);
  const vendor::InfoFromAPI info = console::orFail(vendor::getInfoFromAPI(fid));
  if (std::holds_alternative<vendor::NoCompanyRecord>(info)) {
    console::stopRun(
        "Что-то пошло не так.\nНе удалось получить данные вашей компании по указанному ZorvakID!");
  }
  if (std::holds_alternative<vendor::NoAdministratorRecord>(info)) {
    console::stopRun(
        "Что-то пошло не так.\nНе удалось получить данные учетной записи администратора "
        "компании по указанному ZorvakID!");
  }

  introduceDatabaseQuestions();
  db::ConnectParams config = initParams(localIP, answers);
  result::step("database_connection");
  db::Connection db = console::orFail(connectDatabase(config));
  // One installer at a time on this database, from before the first write to
  // the end of the run: the connection holds the lock until it closes.
  console::orFail(database::takeInstallationLock(db, config.dbname));

  const vendor::CustomerRecords& records = std::get<vendor::CustomerRecords>(info);
  const database::StatementBatch seeds =
      database::seedRows(records.company, records.administrator);
  if (mode == Mode::online) {
    result::step("database");
    console::orFail(
        database::prepareDatabaseOnline(db, seeds, config.dbname, fid, onlineReport()));
  } else {
    result::step("database");
    console::orFail(
        database::prepareDatabase(db, seeds, config.dbname, fid, storedSeedRows(driven)));
  }

  console::printInfo(
      "\nРаботы с БД завершены.\nДалее скачаем и установим docker-контейнер с системой "
      "статистики\n");
  result::step(driven.archive ? "archive_given" : "archive_download");
  const std::string absoluteContainerPath =
      driven.archive ? givenArchive(*driven.archive)
                     : console::orFail(container::downloadArchive(fid, version));

  result::step("recordings_directory");
  const std::string path2records = console::orFail(askRecordingsPath(answers));
  console::writeLine("");

  result::step("image_load");
  console::orFail(container::loadImage(absoluteContainerPath));
  result::step("container_start");
  console::orFail(container::startContainer(
      {.fid = fid, .localIP = localIP, .path2records = path2records, .version = version}));
  console::run_log::write("run", "complete, exit status 0");
  return 0;  // db closes the connection on the way out
}
