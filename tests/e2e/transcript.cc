/*
 * Builds the coloured texts a run is expected to print and reduces captured output to the same
 * form, so the two can be compared as strings. Times and source line numbers change between runs,
 * so placeholders replace them on both sides: header() writes them into expected text,
 * withoutHeaderTimes() puts them into captured text. The two must agree byte for byte, or every
 * comparison of a warning fails.
 */
#include "e2e/transcript.h"

#include <regex>
#include <sstream>

#include "bench/test_db.h"

namespace e2e {
namespace {

// Must stay above kGreeting and the other constants that call info() or warning(): those run
// during static initialisation, in order of definition within this file.
const std::string kClose = "\x1b[39m\x1b[39m\x1b[39m\n";

std::string header(std::string_view source) {
  return "\x1b[90m<time> " + std::string(source) + ":<line> ->\x1b[39m ";
}

}  // namespace

std::string info(std::string_view text) { return "\x1b[96m" + std::string(text) + kClose; }

std::string warning(std::string_view text, std::string_view source) {
  return "\x1b[33mWARNING \x1b[39m" + header(source) + "\x1b[96m" + std::string(text) + kClose;
}

std::string error(std::string_view text, std::string_view source) {
  return "\x1b[31mERROR \x1b[39m" + header(source) + "\x1b[96m" + std::string(text) + kClose;
}

std::string yellow(std::string_view text) { return "\x1b[33m" + std::string(text) + "\x1b[39m"; }
std::string red(std::string_view text) { return "\x1b[31m" + std::string(text) + "\x1b[39m"; }

namespace {

std::string withoutHeaderTimes(const std::string& text) {
  // The source path is captured and kept, so "installer/flow.cc:42" becomes
  // "installer/flow.cc:<line>" and a message from the wrong source still shows up as a difference.
  static const std::regex headerTime(
      "\x1b\\[90m\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ([^ ]+):\\d+ ->\x1b\\[39m");
  return std::regex_replace(text, headerTime, "\x1b[90m<time> $1:<line> ->\x1b[39m");
}

}  // namespace

std::string normalised(std::string_view out) {
  return withoutHeaderTimes(bench::withoutSpinnerFrames(out));
}

std::string withoutSpinner(std::string_view out) {
  return withoutHeaderTimes(bench::withoutSpinner(out));
}

std::string firstDifference(const std::string& actual, const std::string& expected) {
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // Guards the unsigned subtraction. A difference at byte 1000 shows bytes 700 to 1199; one at
  // byte 50 shows from byte 0. Since `at` never passes the shorter text's end, substr() cannot
  // throw.
  size_t from = at > 300 ? at - 300 : 0;
  return "first difference at byte " + std::to_string(at) + "\n  actual:   ..." +
         bench::escaped(actual.substr(from, at - from + 200)) + "\n  expected: ..." +
         bench::escaped(expected.substr(from, at - from + 200));
}

std::string normalisedLog(std::string_view err) {
  static const std::regex logTime("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
  std::string result;
  std::istringstream lines{std::string(err)};
  std::string line;
  while (std::getline(lines, line)) {
    result += std::regex_replace(line, logTime, "<time> ", std::regex_constants::format_first_only);
    // getline() drops the newline and reaches end of input only on an unterminated last line, so
    // "a\nb" does not gain a newline.
    if (!lines.eof()) result += "\n";
  }
  if (!err.empty() && err.back() == '\n' && (result.empty() || result.back() != '\n')) result += "\n";
  return result;
}

const std::string kGreeting =
    info("\nВас приветствует установщик локальной версии системы статистики IP-АТС Asterisk от "
         "Zorvak\nЯ помогу настроить docker и БД Asterisk для её корректной работы.\n") +
    info(yellow("!!! Перед выполнением дальнейших действий сделайте бекап БД Asterisk !!! \n "
                "Ctrl-C - выход, Enter - продолжить"));

const std::string kIdPrompt = "Введите ваш уникальный ZorvakID: ";

const std::string kDatabaseIntro =
    info("\nДалее Вам понадобится ввести данные для доступа к БД.\nПараметры по умолчанию даны в "
         "квадратных скобках [].\nЕсли они соответствуют вашим, просто нажмите Enter. Если нет - "
         "введите актуальные данные и нажмите Enter.\n");

std::string databasePrompts(std::string_view localIP) {
  // The prompts share one line because piped answers are not echoed.
  return "Введите IP-адрес сервера БД [" + std::string(localIP) +
         "]: Введите порт сервера БД [3306]: Введите имя БД [asteriskcdrdb]: Введите имя "
         "пользователя БД [ ]: Введите пароль пользователя БД [ ]: \n";
}

const std::string kDockerMissing = warning(
    yellow(" === Не найден docker! Установите docker и запустите инсталлятор снова === "),
    "installer/flow.cc");

}  // namespace e2e
