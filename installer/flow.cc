#include "flow.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "console/console.h"
#include "console/run_log.h"
#include "console/spinner.h"
#include "container/docker.h"
#include "check.h"
#include "container/download.h"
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

// Only whether docker is found matters here; the path that findDocker returns is dropped.
Status checkDockerExistence() {
  Result<std::string> docker = container::findDocker();
  if (docker.ok()) return {};
  return stepFailed(docker.error(),
                    " === Не найден docker! Установите docker и запустите инсталлятор снова === ",
                    std::string(kYellow));
}


}  // namespace

// What the online rebuild shows: its lines, and the rows of the numbering and
// of the copy, their rate and the time left on the spinner's line, with a note
// in the run's log every ten seconds. The rate is that of this run's own rows
// of the work (a resumed copy counts from where it took up), over the last
// minute of it at most, so that the time left follows the pace as it changes.
database::RebuildReport onlineReport() {
  struct Work {
    std::string name;  // "нумерация cdr", "cdr"
    // The rows done at moments of the last minute, the first the oldest.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> marks;
    std::chrono::steady_clock::time_point logged;
  };
  auto work = std::make_shared<Work>();
  auto show = [work](const std::string& name, std::uint64_t done, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (work->name != name || work->marks.empty() || done < work->marks.back().second) {
      work->name = name;
      work->marks.clear();
      work->logged = now;
      console::spinner().start();
    }
    work->marks.emplace_back(now, done);
    while (work->marks.size() > 2 && now - work->marks[1].first >= std::chrono::minutes(1)) {
      work->marks.erase(work->marks.begin());
    }
    const auto& [since, from] = work->marks.front();
    const double seconds = std::chrono::duration<double>(now - since).count();
    const std::uint64_t rate =
        seconds > 0 ? static_cast<std::uint64_t>((done - from) / seconds) : 0;
    std::string text = name + ": " + std::to_string(done) + " из " + std::to_string(total) +
                       " строк";
    if (rate > 0) {
      text += ", " + std::to_string(rate) + " строк/с, осталось ~" +
              std::to_string((total - std::min(done, total)) / rate) + " с";
    }
    console::spinner().showStatus(text);
    if (done >= total || now - work->logged >= std::chrono::seconds(10)) {
      console::run_log::write("copy", text);
      work->logged = now;
    }
    if (done >= total) console::spinner().stop();
  };
  database::RebuildReport report;
  report.line = [](std::string_view line) { console::printInfof("%s\n", {line}); };
  report.progress = [show](std::string_view table, std::uint64_t copied, std::uint64_t total) {
    show(std::string(table), copied, total);
  };
  report.numbering = [show](std::string_view table, std::uint64_t numbered, std::uint64_t total) {
    show("нумерация " + std::string(table), numbered, total);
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
  // The finding is recorded before the refusal, which ends the run.
  result::finding("archive_other_version", result::Level::stop, ofVersion.error().text);
  console::refuseRun(ofVersion.error().text);
}

std::string pinnedOtherVersion(const Driven& driven, std::string_view version) {
  const std::string pinned = driven.answers.pinnedVersion();
  if (pinned.empty() || pinned == version) return {};
  return console::format("Сервисы Zorvak называют версию %s, а в ответах закреплена версия %s: "
                         "ничего не изменено",
                         {version, pinned});
}

void refusePinnedOtherVersion(const Driven& driven, std::string_view version) {
  const std::string refusal = pinnedOtherVersion(driven, version);
  if (refusal.empty()) return;
  result::finding("pinned_other_version", result::Level::stop, refusal,
                  "уберите product_version из ответов или закрепите названную версию");
  result::endStatus("blocked");
  console::stopRun(refusal);
}

namespace {

// The archive given in place of the download: named where the download would
// show its progress.
std::string givenArchive(const container::ImageArchive& archive) {
  // Prints the line and hands back the path, so that it can stand in the same expression as the
  // download.
  console::writeLine("Архив docker-контейнера дан: " + archive.path);
  return archive.path;
}

}  // namespace

VendorAnswer askVendor(const Driven& driven, std::string_view fid) {
  result::step("vendor_records");
  std::string version = console::orFail(vendor::getStatVersion(fid));
  result::productVersion(version);
  refusePinnedOtherVersion(driven, version);
  refuseArchiveOfOtherVersion(driven, version);
  return {std::move(version), customerRecords(fid)};
}

int runInstaller(Mode mode, const Driven& driven) {
  console::spinner();  // made, and its colour decided, before anything is shown
  holdWorkDirectory();
  startRunLog(driven);
  const AnswerSource& answers = driven.answers;

  greet(answers);

  result::step("docker_found");
  console::orFail(checkDockerExistence());
  result::step("host_address");
  std::string localIP = getOutboundIP(answers);

  std::string fid = askZorvakID(answers);

  const auto [version, records] = askVendor(driven, fid);

  introduceDatabaseQuestions();
  db::ConnectParams config = initParams(localIP, answers);
  result::step("database_connection");
  db::Connection db = console::orFail(connectDatabase(config));
  // One installer at a time on this database, from before the first write to
  // the end of the run: the connection holds the lock until it closes.
  console::orFail(database::takeInstallationLock(db, config.dbname));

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
