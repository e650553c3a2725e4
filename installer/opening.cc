/*
 * Holds the steps a run opens with: starting the run's log, greeting the user, finding this
 * computer's address, asking for the ZorvakID, locking the work directory, connecting to the
 * database and fetching the customer's records. Questions go through an AnswerSource, so the same
 * code serves typed answers and those from a file, and the address and ID obtained that way are
 * logged. Failures take two routes: connectDatabase() returns them to its caller, while
 * holdWorkDirectory() and customerRecords() pass them to console::orFail().
 */
#include "opening.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <variant>

#include "console/console.h"
#include "console/spinner.h"
#include "container/work_directory.h"
#include "flow.h"
#include "console/run_log.h"
#include "prompts.h"
#include "result.h"
#include "settings.h"
#include "vendor_api/vendor_api.h"

// Opens the log before writing the header, then notes what was given on the command line instead
// of being asked for, so that a reader of the log can tell a driven run from a typed one.
void startRunLog(const Driven& driven) {
  console::run_log::open();
  console::run_log::header(settings::installerVersion,
                           {std::string("version service ") + settings::versionApiUrl,
                            std::string("company and user service ") + settings::companyApiUrl,
                            std::string("download site ") + settings::downloadSiteUrl,
                            std::string("support ") + settings::supportAddress});
  if (!driven.answers.typed()) {
    console::run_log::write("run", "answers given in " + driven.answers.origin() + ", none asked");
  }
  if (driven.archive) {
    std::string images;
    // Each name brings its own leading blank, so two images a and b give " a b" and the entry
    // reads ", images a b"; an empty string means the archive names none.
    for (const std::string& image : driven.archive->images) images += " " + image;
    console::run_log::write("run", "image archive given: " + driven.archive->path +
                                       (images.empty() ? ", naming no image" : ", images" + images));
  }
  // A run ended by Ctrl-C or kill says so as the log's last entry, and leaves
  // its result document.
  if (console::run_log::isOpen() || result::requested()) console::run_log::endRunOnSignals();
}

// The pause at the end comes after the backup warning, so a user at the keyboard can still leave
// with Ctrl-C at this point.
void greet(const AnswerSource& source) {
  console::printInfof(
      "\nВас приветствует установщик локальной версии системы статистики IP-АТС Asterisk от "
      "Zorvak\nЯ помогу настроить docker и БД Asterisk для её корректной работы.\n");
  console::printInfo(console::wrapColor(
      "!!! Перед выполнением дальнейших действий сделайте бекап БД Asterisk !!! \n Ctrl-C - "
      "выход, Enter - продолжить",
      console::kYellow));
  waitForEnter(source);
}

// Connecting a UDP socket sends nothing.
std::string getOutboundIP(const AnswerSource& source) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    // Each call needs the result of the one before, and && stops at the first failure. A host
    // without a route fails in connect() and falls through to the question below.
    bool found = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
                 getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                 inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr;
    // Closed before the result is examined, so the descriptor is released on both paths.
    close(fd);
    if (found) return text;
  }
  console::printInfo("Не удалось определить IP-адрес этого компьютера\nВведите IP-адрес: ");
  // The answer is returned as it was given; this function does not check that it is an IPv4
  // address.
  std::string address = source.answer(&Answers::address);
  console::run_log::answer("IP-адрес", address);
  return address;
}

std::string askZorvakID(const AnswerSource& source) {
  console::writePlain("Введите ваш уникальный ZorvakID: ");
  std::string fid = source.answer(&Answers::fid);
  console::run_log::answer("ZorvakID", fid);
  return fid;
}

void introduceDatabaseQuestions() {
  console::printInfo(
      "\nДалее Вам понадобится ввести данные для доступа к БД.\nПараметры по умолчанию даны в "
      "квадратных скобках [].\nЕсли они соответствуют вашим, просто нажмите Enter. Если нет - "
      "введите актуальные данные и нажмите Enter.\n");
}

void holdWorkDirectory() {
  // With an error_code, current_path() reports a failure instead of throwing. When the current
  // directory cannot be determined, for example because it was deleted, no lock is attempted and
  // the run goes on.
  std::error_code noDirectory;
  const std::filesystem::path workDirectory = std::filesystem::current_path(noDirectory);
  if (!noDirectory) console::orFail(container::lockWorkDirectory(workDirectory.string()));
}

// Opens the connection, sets up progress reports where they can be shown, and pings the server
// before handing the connection over. Each failure goes through stepFailed() with where, which
// ties it to the place the caller passed in.
Result<db::Connection> connectDatabase(const db::ConnectParams& config, std::source_location where) {
  Result<db::Connection> db = db::Connection::open(config);
  if (!db.ok()) return stepFailed(db.error(), where);
  // Only a terminal that shows the spinner in colour shows the server's progress;
  // otherwise the server is not even asked for it.
  if (console::spinnerColor()) {
    // The callback captures nothing and fetches the spinner on each call, so it stays valid after
    // this function has returned and the connection has moved to the caller.
    Status asked = db->reportProgress([](const db::Progress& progress) {
      console::spinner().showProgress(progress.stage, progress.stages, progress.percent);
    });
    if (!asked.ok()) return stepFailed(asked.error(), where);
  }
  if (Status pinged = db->ping(); !pinged.ok()) {
    return stepFailed(pinged.error(), "Не удалось подключиться к БД по указанным реквизитам",
                      std::string(console::kYellow), where);
  }
  return db;
}

// The customer's records, or the run's ending where the vendor has none.
vendor::CustomerRecords customerRecords(std::string_view fid) {
  // A failed request and a missing record are kept apart: the first goes to orFail() as an error,
  // the second is a successful answer that holds one of the two "no record" alternatives.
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
  // Relies on the two branches above having ended the run: std::get throws std::bad_variant_access
  // when the variant holds another alternative, so a new one added to InfoFromAPI needs its own
  // branch here.
  return std::get<vendor::CustomerRecords>(info);
}
