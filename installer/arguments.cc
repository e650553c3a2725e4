/*
 * Turns the program's arguments into a CommandLine in two passes and answers those that need no
 * run. The first pass, options(), matches each argument to a row of kOptions and attaches its
 * value; the second, in parseCommandLine, refuses repeats and bad combinations and folds the flags
 * into one Command. A refusal travels as text with the usage line already appended, and nothing is
 * printed while parsing. answerArguments then prints the help, the versions or the refusal and
 * gives the exit status, or gives nullopt so that the run goes ahead.
 */
#include "arguments.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <variant>
#include <vector>

#include "console/console.h"
#include "db/client.h"
#include "https/https_client.h"
#include "settings.h"

namespace {

// What each option is. The run's modes join each other and the driven
// options; --help and --version stand alone.
enum class Kind {
  check, online, help, version, answers, passwordFile, passwordStdin, result, archive, upgrade,
  rollback, healthTimeout
};
struct Option {
  std::string_view name;
  Kind kind;
  bool takesFile = false;  // a value: a file's name, or for --health-timeout seconds
};
// A row's address is the option's identity: optionOf returns it and parseCommandLine compares it
// to find repeats, so each option has exactly one row. The order of rows does not matter, since a
// name must match whole.
constexpr Option kOptions[] = {
    {"--check", Kind::check},
    {"--online", Kind::online},
    {"--help", Kind::help},
    {"--version", Kind::version},
    {"--answers", Kind::answers, true},
    {"--db-password-file", Kind::passwordFile, true},
    {"--db-password-stdin", Kind::passwordStdin},
    {"--result", Kind::result, true},
    {"--archive", Kind::archive, true},
    {"--upgrade", Kind::upgrade},
    {"--rollback", Kind::rollback},
    {"--health-timeout", Kind::healthTimeout, true},
};

// Seconds from 1 to a day, in decimal digits alone.
std::optional<int> secondsOf(std::string_view text) {
  // Five digits are enough for 86400 and keep std::stoi within int, so it cannot throw. Signs,
  // blanks and `1e3` fail the digit test; `00030` passes as 30, while `000030` is too long.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  const int seconds = std::stoi(std::string(text));
  // Catches what five digits still allow, such as 0 or 99999.
  if (seconds < 1 || seconds > 86400) return std::nullopt;
  return seconds;
}

// Writes the whole text through stdio and flushes it: false when either failed,
// which the command line answers with status 1.
bool writeAndFlush(std::FILE* stream, std::string_view text) {
  // fwrite may only fill the buffer; a full disk can first show at the flush, so both results
  // count.
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

// The option an argument names, with "=FILE" after the name of one that takes a file.
const Option* optionOf(std::string_view argument) {
  for (const Option& option : kOptions) {
    if (argument == option.name) return &option;
    // The "=" must follow the name at once: `--result=/r.json` leaves `=/r.json` and matches,
    // `--answersx=a` leaves `x=a` and does not. `--check=` matches nothing, because --check takes
    // no value.
    if (option.takesFile && argument.starts_with(option.name) &&
        argument.substr(option.name.size()).starts_with("=")) {
      return &option;
    }
  }
  return nullptr;
}

// An argument as a refusal shows it: control characters as "?".
std::string shown(std::string_view argument) {
  std::string name(argument);
  for (char& c : name) {
    // Without the cast, a signed char would make the bytes of UTF-8 letters negative, and each
    // would turn into "?".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return name;
}

std::string refused(std::string_view format, std::initializer_list<std::string_view> names) {
  // The usage is joined after formatting, so it is never read as part of the format.
  return console::format(format, names) + std::string(kUsage);
}

// One option as given, with its file.
struct Given {
  const Option* option;
  // A view into the caller's argument, valid only as long as that is.
  std::string_view argument;  // as typed, for the refusal
  std::optional<std::string> file;
};

// The options in their order, or the refusal of the first argument that is
// unknown, or of an option that lacks its file.
std::variant<std::vector<Given>, std::string> options(std::span<const char* const> arguments) {
  std::vector<Given> given;
  // Held back until every argument is known, so an unknown argument wins over an earlier missing
  // value: `--bogus --answers=` and `--answers= --bogus` are both refused for `--bogus`. Of
  // several missing values the first is reported.
  std::optional<std::string> lacking;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument(arguments[i]);
    const Option* option = optionOf(argument);
    if (option == nullptr) {
      return refused("zorvak-installer: неизвестный аргумент «%s»\n", {shown(argument)});
    }
    Given each{option, argument, std::nullopt};
    if (option->takesFile) {
      // optionOf matched, so anything beyond the name starts with "="; the + 1 steps over it.
      if (argument.size() > option->name.size()) {
        each.file = std::string(argument.substr(option->name.size() + 1));
      } else if (i + 1 < arguments.size()) {
        // The next argument is consumed whatever it looks like, so `--archive --check.tgz` names a
        // file; the increment keeps it from being read as an option.
        each.file = std::string(arguments[++i]);
      }
      if ((!each.file || each.file->empty()) && !lacking) {
        lacking = refused(option->kind == Kind::healthTimeout
                              ? "zorvak-installer: аргументу «%s» нужно число секунд\n"
                              : "zorvak-installer: аргументу «%s» нужно имя файла\n",
                          {option->name});
      }
    }
    given.push_back(std::move(each));
  }
  if (lacking) return *lacking;
  return given;
}

}  // namespace

CommandLine parseCommandLine(std::span<const char* const> arguments) {
  CommandLine line;
  auto parsed = options(arguments);
  if (std::string* refusal = std::get_if<std::string>(&parsed)) {
    line.command = Command::refused;
    line.refusal = std::move(*refusal);
    // A refused command line still names where its result goes, when it does.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string_view argument(arguments[i]);
      // A refusal from options() carries no list, so the raw arguments are scanned. 9 is the
      // length of `--result=`; an empty name is passed over, and the last name found stays.
      if (argument.starts_with("--result=") && argument.size() > 9) {
        line.result = std::string(argument.substr(9));
      } else if (argument == "--result" && i + 1 < arguments.size() && *arguments[i + 1] != 0) {
        line.result = std::string(arguments[i + 1]);
      }
    }
    return line;
  }
  const std::vector<Given>& given = std::get<std::vector<Given>>(parsed);
  // Changes `line` and returns a copy, which keeps what the earlier options have already put
  // there.
  auto refuse = [&](std::string text) {
    line.command = Command::refused;
    line.refusal = std::move(text);
    return line;
  };
  bool check = false;
  bool online = false;
  bool upgrade = false;
  bool rollback = false;
  bool healthTimeout = false;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const Given& each = given[i];
    const std::string_view name = each.option->name;
    for (std::size_t before = 0; before < i; ++before) {
      // Comparing rows, not text, makes `--answers a --answers=b` a repeat. This comes before the
      // test for --help and --version, so `--version --version` is reported as repeated.
      if (given[before].option == each.option) {
        return refuse(refused("zorvak-installer: аргумент «%s» повторён\n", {name}));
      }
    }
    const bool alone = each.option->kind == Kind::help || each.option->kind == Kind::version;
    // Looks both ways: `--online --help` is refused at --help, and `--help --online` at --online.
    // The first argument alone always passes.
    if (i > 0 && (alone || given[0].option->kind == Kind::help ||
                  given[0].option->kind == Kind::version)) {
      return refuse(refused("zorvak-installer: лишний аргумент «%s»: допускается один\n",
                            {shown(each.argument)}));
    }
    switch (each.option->kind) {
      case Kind::check: check = true; break;
      case Kind::online: online = true; break;
      case Kind::help: line.command = Command::help; break;
      case Kind::version: line.command = Command::version; break;
      case Kind::answers: line.answers = each.file; break;
      case Kind::passwordFile: line.passwordFile = each.file; break;
      case Kind::passwordStdin: line.passwordStdin = true; break;
      case Kind::result: line.result = each.file; break;
      case Kind::archive: line.archive = each.file; break;
      case Kind::upgrade: upgrade = true; break;
      case Kind::rollback: rollback = true; break;
      case Kind::healthTimeout: {
        // options() has refused a missing or empty value, so the file is set here.
        std::optional<int> seconds = secondsOf(*each.file);
        if (!seconds) {
          return refuse(refused("zorvak-installer: «%s %s»: время ожидания — целое число секунд "
                                "от 1 до 86400\n",
                                {name, shown(*each.file)}));
        }
        line.healthTimeout = *seconds;
        // Recorded apart from the number, since an explicit 120 would look the same as the
        // default.
        healthTimeout = true;
        break;
      }
    }
  }
  if (line.passwordFile && line.passwordStdin) {
    return refuse(refused("zorvak-installer: «--db-password-file» и «--db-password-stdin» "
                          "вместе не допускаются: пароль берётся из одного места\n",
                          {}));
  }
  // The two sources together were refused above, so at most one is set and the message can name
  // it.
  if (!line.answers && (line.passwordFile || line.passwordStdin)) {
    return refuse(refused("zorvak-installer: «%s» допускается только вместе с --answers\n",
                          {line.passwordFile ? "--db-password-file" : "--db-password-stdin"}));
  }
  // Without this return the choice at the end would overwrite help or version with a run.
  if (line.command == Command::help || line.command == Command::version) return line;
  // Kept beside the command because an upgrade has no online command of its own: `--online
  // --upgrade` gives Command::upgrade with online true.
  line.online = online;
  if (upgrade && rollback) {
    return refuse(refused("zorvak-installer: «--upgrade» и «--rollback» вместе не допускаются\n", {}));
  }
  if (rollback && (check || online || line.archive)) {
    return refuse(refused("zorvak-installer: «%s» с --rollback не допускается: возврат ничего не "
                          "загружает и БД не меняет\n",
                          {check ? "--check" : online ? "--online" : "--archive"}));
  }
  // --check with --rollback was refused above, so `check` here rules out `--upgrade --check`.
  if (healthTimeout && (!(upgrade || rollback) || check)) {
    return refuse(refused("zorvak-installer: «--health-timeout» допускается только вместе с "
                          "--upgrade или --rollback\n",
                          {}));
  }
  if (upgrade || rollback) {
    line.command = rollback ? Command::rollback : check ? Command::checkUpgrade : Command::upgrade;
    return line;
  }
  line.command = check && online ? Command::checkOnline
                 : check         ? Command::check
                 : online        ? Command::online
                                 : Command::run;
  return line;
}

Command parseArguments(std::span<const char* const> arguments) {
  return parseCommandLine(arguments).command;
}

std::string refusalText(std::span<const char* const> arguments) {
  CommandLine line = parseCommandLine(arguments);
  return line.command == Command::refused ? line.refusal : std::string(kUsage);
}

std::string helpText() {
  // The five values fill the %s marks in order. The text has 23 lines, all that its test allows,
  // so a new line needs another one removed.
  return console::format(
      "zorvak-installer %s — установщик локальной версии системы статистики Zorvak\n"
      "для IP-АТС Asterisk.\n"
      "Без аргументов спрашивает ZorvakID и доступ к БД Asterisk, создаёт в БД таблицы,\n"
      "поля, индексы, триггер и view, скачивает docker-контейнер в текущий каталог и\n"
      "запускает его с веб-интерфейсом на порту 8768. Нужны: docker в PATH, свободный\n"
      "порт 8768, пользователь БД со всеми правами на её базу, HTTPS к сервисам ниже\n"
      "(к API — и через прокси из окружения), место для архива.\n"
      "Сервисы, с которыми собран установщик:\n"
      "  версии:             %s\n"
      "  компании и клиенты: %s\n"
      "  загрузка:           %s\n"
      "Поддержка: %s\n"
      "Документация: man 8 zorvak-installer и README рядом с установщиком.\n"
      "  --check    проверка перед установкой: вопросы, проверки и план, без изменений\n"
      "  --online   установка без остановки АТС (вместе с --check — её проверка)\n"
      "  --answers ФАЙЛ  ответы из файла (ключ=значение) вместо вопросов; пароль БД из\n"
      "      --db-password-file ФАЙЛ (доступен только владельцу) или --db-password-stdin\n"
      "  --result ФАЙЛ   итог проверки или установки в JSON\n"
      "  --archive ФАЙЛ  архив docker-контейнера вместо загрузки\n"
      "  --upgrade  обновление до версии поставщика, при сбое — возврат (с --check — план;\n"
      "      --health-timeout СЕКУНДЫ, 120); --rollback — возврат к прежней версии\n"
      "  --help     эта справка\n"
      "  --version  версии установщика и библиотек в нём\n",
      {settings::installerVersion, settings::versionApiUrl, settings::companyApiUrl,
       settings::downloadSiteUrl, settings::supportAddress});
}

std::string versionText() {
  std::string libraries;
  for (const std::string& version : https::libraryVersions()) {
    libraries += (libraries.empty() ? "" : " ") + version;
  }
  std::string text = std::string("zorvak-installer ") + settings::installerVersion + "\n" + libraries +
                     "\nMariaDB Connector/C " + db::connectorVersion() + "\n";
  // A static build names where each library linked into it comes from.
  std::string_view linked = settings::linkedLibraries;
  if (!linked.empty()) {
    text += "Собран с библиотеками из пакетов Debian (версия; исходный пакет и его версия):\n";
    while (!linked.empty()) {
      std::size_t end = linked.find('\n');
      text += "  " + std::string(linked.substr(0, end)) + "\n";
      // The last line may lack a line end: find then gives npos, substr takes the rest and the
      // view is emptied. npos + 1 would wrap to 0, remove nothing and loop for ever.
      linked.remove_prefix(end == std::string_view::npos ? linked.size() : end + 1);
    }
  }
  return text;
}

std::optional<int> answerArguments(const CommandLine& line) {
  switch (line.command) {
    case Command::run:
    case Command::check:
    case Command::online:
    case Command::checkOnline:
    case Command::upgrade:
    case Command::checkUpgrade:
    case Command::rollback:
      return std::nullopt;
    case Command::help:
      return writeAndFlush(stdout, helpText()) ? 0 : 1;
    case Command::version:
      return writeAndFlush(stdout, versionText()) ? 0 : 1;
    case Command::refused:
      // The status is 2 whether or not the refusal could be written.
      writeAndFlush(stderr, line.refusal);
      return 2;
  }
  return 2;
}
