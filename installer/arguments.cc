#include "arguments.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "console/console.h"
#include "db/client.h"
#include "https/https_client.h"
#include "settings.h"

namespace {

// Each option once.
struct Option {
  std::string_view name;
  Command command;
};
constexpr Option kOptions[] = {
    {"--check", Command::check},
    {"--online", Command::online},
    {"--help", Command::help},
    {"--version", Command::version},
};

// Writes the whole text through stdio and flushes it: false when either failed,
// which the command line answers with status 1.
bool writeAndFlush(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

}  // namespace

namespace {

Command commandOf(std::string_view argument) {
  for (const Option& option : kOptions) {
    if (argument == option.name) return option.command;
  }
  return Command::refused;
}

// The command of the first `count` arguments, or refused where they do not go
// together: only --check and --online join, each once.
Command commandOfFirst(std::span<const char* const> arguments, std::size_t count) {
  Command command = Command::run;
  for (std::size_t i = 0; i < count; ++i) {
    const Command next = commandOf(arguments[i]);
    if (next == Command::refused) return Command::refused;
    if (command == Command::run) {
      command = next;
    } else if ((command == Command::check && next == Command::online) ||
               (command == Command::online && next == Command::check)) {
      command = Command::checkOnline;
    } else {
      return Command::refused;
    }
  }
  return command;
}

}  // namespace

Command parseArguments(std::span<const char* const> arguments) {
  return commandOfFirst(arguments, arguments.size());
}

std::string refusalText(std::span<const char* const> arguments) {
  // The first unknown argument; where every one is known, the first that does
  // not go with those before it.
  std::size_t refused = 0;
  while (refused < arguments.size() && commandOf(arguments[refused]) != Command::refused) {
    ++refused;
  }
  const bool known = refused == arguments.size();
  if (known) {
    refused = 0;
    while (refused < arguments.size() && commandOfFirst(arguments, refused + 1) != Command::refused) {
      ++refused;
    }
  }
  if (refused == arguments.size()) return std::string(kUsage);
  std::string name(arguments[refused]);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (!known) {
    return console::format("zorvak-installer: неизвестный аргумент «%s»\n", {name}) +
           std::string(kUsage);
  }
  const bool repeated = std::any_of(arguments.begin(), arguments.begin() + refused,
                                    [&](const char* before) { return name == before; });
  return console::format(repeated ? "zorvak-installer: аргумент «%s» повторён\n"
                                  : "zorvak-installer: лишний аргумент «%s»: допускается один\n",
                         {name}) +
         std::string(kUsage);
}

std::string helpText() {
  return console::format(
      "zorvak-installer %s — установщик локальной версии системы статистики Zorvak\n"
      "для IP-АТС Asterisk.\n"
      "\n"
      "Запущенный без аргументов, установщик спрашивает ZorvakID и параметры доступа\n"
      "к БД Asterisk, создаёт в БД таблицы, поля, индексы, триггер и view системы\n"
      "статистики, скачивает её docker-контейнер в текущий каталог, загружает его\n"
      "в docker и запускает с веб-интерфейсом на порту 8768.\n"
      "\n"
      "Что нужно на этом компьютере:\n"
      "  - docker в PATH и свободный порт 8768;\n"
      "  - пользователь БД Asterisk со всеми правами на её базу;\n"
      "  - доступ по HTTPS к сервисам ниже (к API — и через прокси из окружения);\n"
      "  - место в текущем каталоге для архива docker-контейнера.\n"
      "Сервисы, с которыми собран установщик:\n"
      "  версии:             %s\n"
      "  компании и клиенты: %s\n"
      "  загрузка:           %s\n"
      "Поддержка: %s\n"
      "Документация: man 8 zorvak-installer и README рядом с установщиком.\n"
      "  --check    проверка перед установкой: вопросы, проверки и план, без изменений\n"
      "  --online   установка без остановки АТС (вместе с --check — её проверка)\n"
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
  return std::string("zorvak-installer ") + settings::installerVersion + "\n" + libraries +
         "\nMariaDB Connector/C " + db::connectorVersion() + "\n";
}

std::optional<int> answerArguments(int argc, const char* const* argv) {
  std::span<const char* const> arguments(argv, static_cast<std::size_t>(argc));
  if (!arguments.empty()) arguments = arguments.subspan(1);  // the program's name
  switch (parseArguments(arguments)) {
    case Command::run:
    case Command::check:
    case Command::online:
    case Command::checkOnline:
      return std::nullopt;
    case Command::help:
      return writeAndFlush(stdout, helpText()) ? 0 : 1;
    case Command::version:
      return writeAndFlush(stdout, versionText()) ? 0 : 1;
    case Command::refused:
      writeAndFlush(stderr, refusalText(arguments));
      return 2;
  }
  return 2;
}
