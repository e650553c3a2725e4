#include "flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "console/console.h"
#include "console/run_log.h"
#include "console/spinner.h"
#include "container/docker.h"
#include "container/download.h"
#include "database/prepare.h"
#include "database/seed_rows.h"
#include "db_client.h"
#include "prompts.h"
#include "settings.h"
#include "vendor_api/vendor_api.h"

namespace {

using console::kYellow;
using console::wrapColor;

void checkDockerExistence() {
  Result<std::string> docker = findDocker();
  if (docker.ok()) return;
  console::failWarning(
      " === Не найден docker! Установите docker и запустите инсталлятор снова === ", kYellow,
      docker.error());
}

// The local address of the default route: connecting a UDP socket sends nothing.
std::string getOutboundIP() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    bool found = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
                 getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                 inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr;
    close(fd);
    if (found) return text;
  }
  console::printInfo("Не удалось определить IP-адрес этого компьютера\nВведите IP-адрес: ");
  std::string address = readAnswer();
  console::run_log::answer("IP-адрес", address);
  return address;
}

db::Connection connectDatabase(const db::ConnectParams& config) {
  Result<db::Connection> db = db::Connection::open(config);
  if (!db.ok()) {
    console::failGeneral(db.error());
  }
  // Only a terminal that shows the spinner in colour shows the server's progress;
  // otherwise the server is not even asked for it.
  if (console::spinnerColor()) {
    Status asked = db->reportProgress([](const db::Progress& progress) {
      console::spinner().showProgress(progress.stage, progress.stages, progress.percent);
    });
    if (!asked.ok()) console::failGeneral(asked.error());
  }
  if (Status pinged = db->ping(); !pinged.ok()) {
    console::failWarning("Не удалось подключиться к БД по указанным реквизитам", kYellow,
                         pinged.error());
  }
  return std::move(db).value();
}

// The log's header: what was run, with which settings, on which host.
void startRunLog() {
  console::run_log::open();
  console::run_log::header(settings::installerVersion,
                           {std::string("version service ") + settings::versionApiUrl,
                            std::string("company and user service ") + settings::companyApiUrl,
                            std::string("download site ") + settings::downloadSiteUrl,
                            std::string("support ") + settings::supportAddress});
}

}  // namespace

int runInstaller() {
  console::spinner();  // made, and its colour decided, before anything is shown
  startRunLog();

  console::printInfof(
      "\nВас приветствует установщик локальной версии системы статистики IP-АТС Asterisk от "
      "Zorvak\nЯ помогу настроить docker и БД Asterisk для её корректной работы.\n");
  console::printInfo(wrapColor(
      "!!! Перед выполнением дальнейших действий сделайте бекап БД Asterisk !!! \n Ctrl-C - "
      "выход, Enter - продолжить",
      kYellow));
  waitForEnter();

  checkDockerExistence();
  std::string localIP = getOutboundIP();

  console::writePlain("Введите ваш уникальный ZorvakID: ");
  std::string fid = readAnswer();
  console::run_log::answer("ZorvakID", fid);

  std::string version = getStatVersion(fid);
  InfoFromAPI info = getInfoFromAPI(fid);
  if (std::holds_alternative<NoCompanyRecord>(info)) {
    console::stopRun(
        "Что-то пошло не так.\nНе удалось получить данные вашей компании по указанному ZorvakID!");
  }
  if (std::holds_alternative<NoAdministratorRecord>(info)) {
    console::stopRun(
        "Что-то пошло не так.\nНе удалось получить данные учетной записи администратора "
        "компании по указанному ZorvakID!");
  }

  console::printInfo(
      "\nДалее Вам понадобится ввести данные для доступа к БД.\nПараметры по умолчанию даны в "
      "квадратных скобках [].\nЕсли они соответствуют вашим, просто нажмите Enter. Если нет - "
      "введите актуальные данные и нажмите Enter.\n");
  db::ConnectParams config = initParams(localIP);
  db::Connection db = connectDatabase(config);

  const CustomerRecords& records = std::get<CustomerRecords>(info);
  prepareDatabase(db, seedRows(records.company, records.administrator), config.database, fid);

  console::printInfo(
      "\nРаботы с БД завершены.\nДалее скачаем и установим docker-контейнер с системой "
      "статистики\n");
  std::string absoluteContainerPath = downloadArchive(fid, version);

  std::string path2records = askRecordingsPath();
  console::writeLine("");

  loadImage(absoluteContainerPath);
  startContainer(fid, localIP, path2records, version);
  console::run_log::write("run", "complete, exit status 0");
  return 0;  // db closes the connection on the way out
}
