/*
 * Builds the coloured byte sequences a test expects on the terminal and strips captured output of
 * what varies between runs, so that the two can be compared for equality. The builders write the
 * placeholders <time> and <line> where real output has a date and a number; the normalising
 * functions put the same placeholders into captured text, so an expected warning or error only
 * matches output that went through them. Spinner drawing is removed in a pass of its own before
 * the headers are rewritten. Further helpers check raw failure lines or show where two texts part.
 */
#include "support/transcript.h"

#include <regex>
#include <sstream>
#include <vector>

#include "console/console.h"
#include "support/capture.h"

namespace support {
namespace {

// Must stay above the text constants further down: they call info() and warning() while they are
// initialised, and within one source file that happens in order of definition.
const std::string kClose = "\x1b[39m\x1b[39m\x1b[39m\n";

// Must produce the same bytes as the replacement in withoutHeaderTimes(), plus the blank after the
// colour reset, which that pattern leaves alone. Change both together.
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

// The red text brings its own reset, so four resets stand before the line feed: one from red() and
// three from kClose.
std::string generalFailureWarning(std::string_view source) {
  return warning(red(console::generalFailureMessage()), source);
}

std::string generalFailureError(std::string_view source) {
  return error(red(console::generalFailureMessage()), source);
}

std::string generalFailureLine() { return yellow(console::generalFailureMessage()) + "\n"; }

// Frames vanish without output, so erases with nothing but frames between them become neighbours
// and merge: "\r| ", erase, "\r/ ", erase leaves one erase. Ordinary text between two erases keeps
// both.
std::string withoutSpinnerFrames(std::string_view out) {
  static const std::string kErase = "\r\x1b[K";
  static const std::vector<std::string> kFrames = [] {
    std::vector<std::string> frames;
    for (std::string glyph : {"|", "/", "-", "\\"}) {
      frames.push_back("\r" + glyph + " ");
      frames.push_back("\r\x1b[37m" + glyph + "\x1b[0m ");
    }
    return frames;
  }();
  std::string result;
  size_t i = 0;
  while (i < out.size()) {
    bool skipped = false;
    for (const auto& frame : kFrames) {
      // Near the end substr() returns fewer bytes, so a frame that was cut off does not match and
      // is kept as text.
      if (out.substr(i, frame.size()) == frame) {
        i += frame.size();
        skipped = true;
        break;
      }
    }
    if (skipped) continue;
    if (out.substr(i, kErase.size()) == kErase) {
      i += kErase.size();
      if (result.size() < kErase.size() ||
          result.compare(result.size() - kErase.size(), kErase.size(), kErase) != 0) {
        result += kErase;
      }
      continue;
    }
    result.push_back(out[i++]);
  }
  return result;
}

std::string withoutSpinnerTraces(std::string_view out) {
  std::string normalised = withoutSpinnerFrames(out);
  std::string result;
  for (size_t i = 0; i < normalised.size();) {
    if (normalised.compare(i, kSpinnerErase.size(), kSpinnerErase) == 0) {
      i += kSpinnerErase.size();
    } else {
      result.push_back(normalised[i++]);
    }
  }
  return result;
}

std::string withoutHeaderTimes(std::string_view out) {
  // The source name is captured and put back, so a message from the wrong file still shows as a
  // difference. A name with a blank in it would not match, and its header would stay as it is.
  static const std::regex headerTime(
      "\x1b\\[90m\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ([^ ]+):\\d+ ->\x1b\\[39m");
  return std::regex_replace(std::string(out), headerTime, "\x1b[90m<time> $1:<line> ->\x1b[39m");
}

std::string normalised(std::string_view out) {
  return withoutHeaderTimes(withoutSpinnerFrames(out));
}

std::string withoutSpinner(std::string_view out) {
  return withoutHeaderTimes(withoutSpinnerTraces(out));
}

// Works line by line so that ^ means the start of a log line; a date further along, or a line
// without a stamp, is left unchanged.
std::string normalisedLog(std::string_view err) {
  static const std::regex logTime("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
  std::string result;
  std::istringstream lines{std::string(err)};
  std::string line;
  while (std::getline(lines, line)) {
    result += std::regex_replace(line, logTime, "<time> ", std::regex_constants::format_first_only);
    // getline() reaches the end of input only on a last line without a line feed, so "a\nb" does
    // not gain one.
    if (!lines.eof()) result += "\n";
  }
  if (!err.empty() && err.back() == '\n' && (result.empty() || result.back() != '\n'))
    result += "\n";
  return result;
}

// Meant for texts already known to differ: equal ones are still reported, at their common length.
// If one text is the beginning of the other, the position is the shorter one's length.
std::string firstDifference(const std::string& actual, const std::string& expected) {
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // Up to 300 bytes before the difference and 200 from it on are shown: at 1000, bytes 700 to
  // 1199; at 50, bytes 0 to 249.
  size_t from = at > 300 ? at - 300 : 0;
  return "first difference at byte " + std::to_string(at) + "\n  actual:   ..." +
         escaped(actual.substr(from, at - from + 200)) + "\n  expected: ..." +
         escaped(expected.substr(from, at - from + 200));
}

std::string mismatchRedFailureLine(std::string_view line, std::string_view sourceFile) {
  const std::string prefix = "\x1b[33mWARNING \x1b[39m\x1b[90m";
  const std::string suffix = "->\x1b[39m \x1b[96m" +
                             console::wrapColor(console::generalFailureMessage(), console::kRed) +
                             "\x1b[39m\x1b[39m\x1b[39m\n";
  if (line.substr(0, prefix.size()) != prefix) return "the tag and header colour are missing";
  // The size test comes first because the subtraction is unsigned and would wrap on a short line.
  if (line.size() < suffix.size() || line.substr(line.size() - suffix.size()) != suffix) {
    return "the red general failure message does not end the line";
  }
  std::string header(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
  // The final blank belongs to the header, since the suffix cut off above starts at the arrow.
  std::regex shape("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*):[0-9]+ ");
  std::smatch match;
  if (!std::regex_match(header, match, shape))
    return "header \"" + header + "\" has the wrong shape";
  if (match[1].str() != sourceFile)
    return "header names " + match[1].str() + ", not " + std::string(sourceFile);
  return "";
}

bool isFatalLine(std::string_view err, std::string_view text) {
  static const std::regex stamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  // The stamp is 20 bytes: 10 for the date, a blank, 8 for the time and a blank.
  if (err.size() < 20) return false;
  std::string head(err.substr(0, 20));
  if (!std::regex_match(head, stamp)) return false;
  std::string rest(err.substr(20));
  std::string expected(text);
  // A text given with or without its final line feed is treated alike; anything after that one
  // message makes the result false.
  if (expected.empty() || expected.back() != '\n') expected.push_back('\n');
  return rest == expected;
}

const std::string kGreeting =
    info(
        "\nВас приветствует установщик локальной версии системы статистики IP-АТС Asterisk от "
        "Zorvak\nЯ помогу настроить docker и БД Asterisk для её корректной работы.\n") +
    info(yellow("!!! Перед выполнением дальнейших действий сделайте бекап БД Asterisk !!! \n "
                "Ctrl-C - выход, Enter - продолжить"));

const std::string kIdPrompt = "Введите ваш уникальный ZorvakID: ";

const std::string kDatabaseIntro = info(
    "\nДалее Вам понадобится ввести данные для доступа к БД.\nПараметры по умолчанию даны в "
    "квадратных скобках [].\nЕсли они соответствуют вашим, просто нажмите Enter. Если нет - "
    "введите актуальные данные и нажмите Enter.\n");

// The prompts follow one another without line feeds, and the only one comes after the password
// prompt. Just the first default varies, taken from the argument.
std::string databasePrompts(std::string_view localIP) {
  return "Введите IP-адрес сервера БД [" + std::string(localIP) +
         "]: Введите порт сервера БД [3306]: Введите имя БД [asteriskcdrdb]: Введите имя "
         "пользователя БД [ ]: Введите пароль пользователя БД [ ]: \n";
}

const std::string kDockerMissing =
    warning(yellow(" === Не найден docker! Установите docker и запустите инсталлятор снова === "),
            "installer/flow.cc");

}  // namespace support
