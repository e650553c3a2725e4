// How the installer writes to the terminal: the logger's four message kinds on
// standard output, the log lines on standard error, colours and plain text.
#pragma once

#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace console {

inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kGrey = "\x1b[90m";
inline constexpr std::string_view kBrightCyan = "\x1b[96m";
inline constexpr std::string_view kDefaultColor = "\x1b[39m";
inline constexpr std::string_view kWhite = "\x1b[37m";
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kEraseLine = "\x1b[K";

// The colour, the text and the default-colour sequence joined.
std::string wrapColor(std::string_view text, std::string_view color);

// Fills each "%s" of the format with the next value; other bytes stay as they are.
std::string format(std::string_view format, std::initializer_list<std::string_view> values);

void printInfo(std::string_view text);
void printInfof(std::string_view format, std::initializer_list<std::string_view> values = {});
void printWarning(std::string_view text,
                  std::source_location where = std::source_location::current());
void printError(std::string_view text,
                std::source_location where = std::source_location::current());

// Log lines on standard error, behind the local date and time.
void logLine(std::string_view text);
[[noreturn]] void fatal(std::string_view text);
[[noreturn]] void fatal(const Error& error);

// "Что-то пошло не так.\nПришлите выхлоп установщика на <support address>\n".
std::string generalFailureMessage();

// A step's failure as the step said to show it (error.h's Shown): its message,
// its header naming the step's source, then the fatal line with the error's text,
// and the process ends with status 1 at once. The driver's one way to end a run
// on a failure.
[[noreturn]] void fail(const Error& error);
// The value of a step that succeeded; a failure ends the run as fail does.
template <typename T>
T orFail(Result<T> result) {
  if (!result) fail(result.error());
  return std::move(result).value();
}
inline void orFail(const Status& status) {
  if (!status) fail(status.error());
}
// The vendor has no such record: the message in yellow as a plain line, no fatal line.
[[noreturn]] void stopRun(std::string_view message);
// What the driver gives the run to refuse with status 2 after it began (an
// image archive of another version): the message on standard error, then the
// log's last entry.
[[noreturn]] void refuseRun(std::string_view message);

// Called once, just before the process ends through fail, fatal, stopRun or
// refuseRun, with the exit status and the ending's text as the log keeps it
// (never a secret); set by the driver (the result document). Null: nothing.
using Ending = void (*)(int status, std::string_view text);
void setEnding(Ending ending);

// Prompts and plain lines: straight to standard output, no colour.
void writePlain(std::string_view text);
void writeLine(std::string_view text);

// Whether the spinner draws in colour: standard output is a terminal and TERM is
// not "dumb". Decided at the first call, which the driver makes at start.
bool spinnerColor();

// Whether standard output is a terminal. Decided at the first call.
bool outputIsTerminal();

}  // namespace console
