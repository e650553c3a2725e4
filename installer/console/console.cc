#include "console/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "console/run_log.h"
#include "console/write_all.h"
#include "settings.h"

namespace console {
namespace {

std::mutex loggerMutex;  // the logger's messages on standard output
std::mutex logMutex;     // the log lines on standard error

std::string localTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

// "directory/file" of the installer source that made the call.
std::string_view sourceName(std::string_view path) {
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

void writeMessage(std::string_view tag, std::string_view tagColor,
                  const std::source_location* where, std::string_view text) {
  std::string line;
  std::string logged;
  if (where != nullptr) {
    logged.append(sourceName(where->file_name())).append(":").append(std::to_string(where->line()));
    logged.append(" ");
  }
  logged.append(text);
  run_log::write(tag.empty() ? "info" : tag == "ERROR " ? "error" : "warning", logged);
  if (!tag.empty()) {
    line.append(tagColor).append(tag).append(kDefaultColor);
  }
  if (where != nullptr) {
    line.append(kGrey)
        .append(localTime("%Y-%m-%d %H:%M:%S"))
        .append(" ")
        .append(sourceName(where->file_name()))
        .append(":")
        .append(std::to_string(where->line()))
        .append(" ->")
        .append(kDefaultColor)
        .append(" ");
  }
  line.append(kBrightCyan).append(text).append(kDefaultColor);
  // The reset written three times is the installer's own output, kept byte for byte.
  line.append(kDefaultColor).append(kDefaultColor).append("\n");
  std::lock_guard lock(loggerMutex);
  writeAllIgnoringErrors(STDOUT_FILENO, line);
}

// The line on standard error, and its entry in the run's log (`logged`, where
// the log must not hold all of the text).
void writeLog(std::string_view text, bool alwaysNewline, std::string_view kind,
              std::string_view logged) {
  run_log::write(kind, logged);
  std::string line = localTime("%Y/%m/%d %H:%M:%S ");
  line.append(text);
  if (alwaysNewline || text.empty() || text.back() != '\n') line.append("\n");
  std::lock_guard lock(logMutex);
  writeAllIgnoringErrors(STDERR_FILENO, line);
}

}  // namespace

void writeAllIgnoringErrors(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string wrapColor(std::string_view text, std::string_view color) {
  std::string wrapped(color);
  wrapped.append(text).append(kDefaultColor);
  return wrapped;
}

std::string format(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string result;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next != values.end()) {
      result.append(*next++);
      ++i;
    } else {
      result.push_back(format[i]);
    }
  }
  return result;
}

void printInfo(std::string_view text) { writeMessage({}, {}, nullptr, text); }

void printInfof(std::string_view fmt, std::initializer_list<std::string_view> values) {
  printInfo(format(fmt, values));
}

void printWarning(std::string_view text, std::source_location where) {
  writeMessage("WARNING ", kYellow, &where, text);
}

void printError(std::string_view text, std::source_location where) {
  writeMessage("ERROR ", kRed, &where, text);
}

void logLine(std::string_view text) { writeLog(text, true, "log", text); }

namespace {

Ending ending = nullptr;

[[noreturn]] void endWith(int status, std::string_view text) {
  if (Ending last = std::exchange(ending, nullptr); last != nullptr) last(status, text);
  std::_Exit(status);
}

[[noreturn]] void fatalLine(std::string_view text, std::string_view logged) {
  writeLog(text, false, "fatal", logged);
  run_log::write("run", "failed, exit status 1");
  endWith(1, logged);
}

}  // namespace

void fatal(std::string_view text) { fatalLine(text, text); }

void fatal(const Error& error) { fatalLine(error.text, error.logged()); }

std::string generalFailureMessage() {
  std::string message = "Что-то пошло не так.\nПришлите выхлоп установщика на ";
  message.append(settings::supportAddress).append("\n");
  return message;
}

// The ways a run ends on a failure. Each writes its message, then the fatal line
// with the error's text, and ends the process with status 1 at once. A message's
// header names the failing step's file and line.
namespace {

// The step's own message in its colour as a warning.
[[noreturn]] void failWarning(std::string_view message, std::string_view color, const Error& error,
                              std::source_location where) {
  printWarning(wrapColor(message, color), where);
  fatal(error);
}

// The step could not be made: the general failure message in red as a warning.
[[noreturn]] void failGeneral(const Error& error, std::source_location where) {
  failWarning(generalFailureMessage(), kRed, error, where);
}

// A command failed: the general failure message in red as an error, then the
// command's output as a log line.
[[noreturn]] void failCommand(std::string_view output, const Error& error,
                              std::source_location where) {
  printError(wrapColor(generalFailureMessage(), kRed), where);
  logLine(output);
  fatal(error);
}

// A statement failed: the general failure message in yellow as a plain line.
[[noreturn]] void failStatement(const Error& error) {
  writeLine(wrapColor(generalFailureMessage(), kYellow));
  fatal(error);
}

}  // namespace

void fail(const Error& error) {
  switch (error.shown) {
    case Shown::general:
      failGeneral(error, error.where);
    case Shown::warning:
      failWarning(error.message, error.color, error, error.where);
    case Shown::command:
      failCommand(error.output, error, error.where);
    case Shown::statement:
      failStatement(error);
  }
  failGeneral(error, error.where);
}

void stopRun(std::string_view message) {
  writeLine(wrapColor(message, kYellow));
  run_log::write("run", "stopped, exit status 1");
  endWith(1, message);
}

void refuseRun(std::string_view message) {
  std::string line = "zorvak-installer: ";
  line.append(message).append("\n");
  writeAllIgnoringErrors(STDERR_FILENO, line);
  run_log::write("run", std::string("refused: ").append(message).append(", exit status 2"));
  endWith(2, message);
}

void setEnding(Ending hook) { ending = hook; }

void writePlain(std::string_view text) { writeAllIgnoringErrors(STDOUT_FILENO, text); }

void writeLine(std::string_view text) {
  run_log::write("line", text);
  std::string line(text);
  line.push_back('\n');
  writeAllIgnoringErrors(STDOUT_FILENO, line);
}

bool spinnerColor() {
  static const bool color = [] {
    const char* term = std::getenv("TERM");
    return outputIsTerminal() && !(term != nullptr && std::string_view(term) == "dumb");
  }();
  return color;
}

bool outputIsTerminal() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

}  // namespace console
