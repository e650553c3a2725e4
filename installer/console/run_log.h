// The run's log for support: zorvak-installer.log in the working directory,
// appended to by every run. It holds what the console showed (without colours)
// and what the run did under the surface: the statements sent to the server,
// the vendor requests, the download and the docker commands. It never holds an
// access token, a password or a value bound to a statement. A log that cannot
// be opened or written changes nothing in the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace console::run_log {

inline constexpr const char* kFileName = "zorvak-installer.log";

// Opens the log for appending. A new log is created with mode 0600. The log is
// written only when it is a regular file of the effective user with one link
// (no second name); an existing log with another mode gets 0600 before anything
// is written. A symbolic link, a directory, another user's file, a file with a
// hard link, or any failure: nothing is written to it, the log stays closed and
// every call below writes nothing.
void open(const char* path = kFileName);
bool isOpen();
// Closes the log (for the tests; a run keeps it open to its end).
void close();

// One entry: "<date> <time.milliseconds> <kind> <text>\n", the text without
// colour sequences, each of its further lines indented by four blanks.
void write(std::string_view kind, std::string_view text);

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT (but one the run was started
// with ignored) end the run as before, by the signal's default action, after a
// last entry "<date> <time> run interrupted by signal 2 (SIGINT)".
void endRunOnSignals();
// That ending, for a signal handler: the entry, when the log is open, then
// what the driver asked to be done at such an ending (setSignalEnding), then
// the signal's default action. Async-signal-safe: one write(2), no allocation,
// no lock.
[[noreturn]] void endBySignal(int signo);
// What endBySignal does before the signal's default action (the result
// document's last write); async-signal-safe itself. Null: nothing.
void setSignalEnding(void (*ending)(int signo));
// The entry's time stamp for the given moment and offset of the local time
// from UTC, "2026-12-16 11:29:22.123", built by arithmetic alone (a signal
// handler may not call localtime_r): 23 bytes into text, their count returned.
size_t signalSafeStamp(char* text, std::time_t seconds, long nanoseconds, long utcOffset);

// The entry as write makes it, for the given time stamp.
std::string entry(std::string_view time, std::string_view kind, std::string_view text);
// The text with the terminal's colour and erase sequences ("\x1b[...m", "\x1b[K") removed.
std::string withoutColour(std::string_view text);
// "12.345 ms"
std::string durationText(std::chrono::nanoseconds duration);
// "123.4 MiB/s" for bytes over a duration.
std::string throughputText(std::uint64_t bytes, std::chrono::nanoseconds duration);

// The time an operation takes, from construction.
class Stopwatch {
 public:
  std::chrono::nanoseconds elapsed() const { return std::chrono::steady_clock::now() - start_; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The run's header: installer version, the settings' URLs, host name and kernel.
void header(std::string_view installerVersion, const std::vector<std::string>& settings);
// An answer to a prompt; a secret one is logged as withheld.
void answer(std::string_view prompt, std::string_view value, bool secret = false);
// A statement sent to the server, as its text (placeholders, never the bound
// values), with its duration and outcome ("2 rows affected, 0 warnings", the error).
void statement(std::string_view sql, std::chrono::nanoseconds took, std::string_view outcome);
// An HTTPS request: its method and URL (never its body), the reply's status
// line or the error, the body's size and the duration.
void request(std::string_view method, std::string_view url, std::string_view outcome,
             std::uint64_t bytes, std::chrono::nanoseconds took);
// The archive download: URL, status line, bytes, duration and throughput.
void download(std::string_view url, std::string_view statusLine, std::uint64_t bytes,
              std::chrono::nanoseconds took);
// A command with its arguments, its output and how it ended.
void command(const std::vector<std::string>& argv, std::string_view output,
             std::string_view outcome, std::chrono::nanoseconds took);

}  // namespace console::run_log
