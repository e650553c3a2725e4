#include "flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <variant>

#include "console/console.h"
#include "console/spinner.h"
#include "container/docker.h"
#include "container/download.h"
#include "database/prepare.h"
#include "database/seed_rows.h"
#include "db_client.h"
#include "prompts.h"
#include "vendor_api/vendor_api.h"

namespace {

using console::kRed;
using console::kYellow;
using console::wrapColor;

constexpr std::string_view kDefaultRecordings = "/var/spool/asterisk/monitor";

using ConnectionParams = std::map<std::string, std::string>;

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
  return readAnswer();
}

ConnectionParams initParams(const std::string& localIP) {
  struct Question {
    const char* key;
    const char* prompt;
    std::string defaultValue;
  };
  const Question questions[] = {
      {"dbhost", "Введите IP-адрес сервера БД ", localIP},
      {"dbport", "Введите порт сервера БД ", "3306"},
      {"db", "Введите имя БД ", "asteriskcdrdb"},
      {"dbuser", "Введите имя пользователя БД ", " "},
      {"dbpassword", "Введите пароль пользователя БД ", " "},
  };
  ConnectionParams connectionParams;
  for (const Question& q : questions) {
    bool secret = std::string_view(q.key) == "dbpassword";
    connectionParams[q.key] = askWithDefault(q.prompt, q.defaultValue, secret);
  }
  return connectionParams;
}

db::Connection connectDatabase(const ConnectionParams& config) {
  Result<db::Connection> db = db::Connection::open({
      .host = config.at("dbhost"),
      .port = config.at("dbport"),
      .database = config.at("db"),
      .user = config.at("dbuser"),
      .password = config.at("dbpassword"),
  });
  if (!db.ok()) {
    console::failGeneral(db.error());
  }
  if (Status pinged = db->ping(); !pinged.ok()) {
    console::failWarning("Не удалось подключиться к БД по указанным реквизитам", kYellow,
                         pinged.error());
  }
  return std::move(db).value();
}

std::string recordingsPath(const std::string& tmppath2records) {
  if (tmppath2records != kDefaultRecordings && tmppath2records.size() > 2) return tmppath2records;
  return std::string(kDefaultRecordings);
}

}  // namespace

int runInstaller() {
  console::Spinner& spinner = console::spinner();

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
  ConnectionParams config = initParams(localIP);
  db::Connection db = connectDatabase(config);

  const CustomerRecords& records = std::get<CustomerRecords>(info);
  prepareDatabase(db, seedRows(records.company, records.administrator), config.at("db"), fid,
                  spinner);

  console::printInfo(
      "\nРаботы с БД завершены.\nДалее скачаем и установим docker-контейнер с системой "
      "статистики\n");
  std::string absoluteContainerPath = getDockerContainer(fid, version);

  console::writePlain("Введите путь к файлам записей разговоров [/var/spool/asterisk/monitor]: ");
  std::string path2records = recordingsPath(readAnswer());
  console::writeLine("");

  for (std::string_view what : {"load", "run"}) {
    loadAndRunDockerContainer(absoluteContainerPath, what, fid, localIP, path2records, version,
                              spinner);
  }
  db.close();
  return 0;
}
