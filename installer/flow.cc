#include "flow.h"

#include <string>
#include <variant>

#include "console/console.h"
#include "console/run_log.h"
#include "console/spinner.h"
#include "container/docker.h"
#include "container/download.h"
#include "database/prepare.h"
#include "database/seed_rows.h"
#include "db/client.h"
#include "opening.h"
#include "prompts.h"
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

int runInstaller() {
  console::spinner();  // made, and its colour decided, before anything is shown
  startRunLog();

  greet();

  console::orFail(checkDockerExistence());
  std::string localIP = getOutboundIP();

  std::string fid = askZorvakID();

  const std::string version = console::orFail(vendor::getStatVersion(fid));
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
  db::ConnectParams config = initParams(localIP);
  db::Connection db = console::orFail(connectDatabase(config));

  const vendor::CustomerRecords& records = std::get<vendor::CustomerRecords>(info);
  console::orFail(database::prepareDatabase(
      db, database::seedRows(records.company, records.administrator), config.dbname, fid));

  console::printInfo(
      "\nРаботы с БД завершены.\nДалее скачаем и установим docker-контейнер с системой "
      "статистики\n");
  const std::string absoluteContainerPath =
      console::orFail(container::downloadArchive(fid, version));

  const std::string path2records = console::orFail(askRecordingsPath());
  console::writeLine("");

  console::orFail(container::loadImage(absoluteContainerPath));
  console::orFail(container::startContainer(
      {.fid = fid, .localIP = localIP, .path2records = path2records, .version = version}));
  console::run_log::write("run", "complete, exit status 0");
  return 0;  // db closes the connection on the way out
}
