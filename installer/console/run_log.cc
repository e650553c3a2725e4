#include "console/run_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "console/write_all.h"

namespace console::run_log {
namespace {

std::mutex logMutex;  // the log's own: no other lock of the console is taken with it
// Atomic, not only under the lock: the signal handler reads it too.
std::atomic<int> logFd = -1;
// The local time's offset from UTC in seconds, as of the latest entry: a signal
// handler may not ask the C library for the local time.
std::atomic<long> utcOffset = 0;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long>::is_always_lock_free);
// Set by the first ending signal: a second one, on another thread, writes no second entry.
std::atomic_flag ending = ATOMIC_FLAG_INIT;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::atomic<void (*)(int)> signalEnding = nullptr;

std::string timeStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  utcOffset.store(local.tm_gmtoff);
  char text[48];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1000000);
  return text;
}

// The log is written only when it is the effective user's own regular file with
// no other name: in a shared directory (/tmp) another user could otherwise have
// made the installer append to a file of theirs, or through a second hard link
// to a file they cannot write themselves.
bool isOwnLog(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

// A text that a signal handler builds: fixed room, no allocation.
struct SignalSafeText {
  char bytes[128];
  size_t size = 0;

  void append(const char* text) {
    while (*text != '\0' && size < sizeof bytes) bytes[size++] = *text++;
  }
  void appendNumber(long value, int width) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < static_cast<int>(sizeof digits));
    while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
    while (n > 0 && size < sizeof bytes) bytes[size++] = digits[--n];
  }
};

const char* signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "?";
  }
}

void endOnSignal(int signo) { endBySignal(signo); }

}  // namespace

void open(const char* path) {
  // O_NONBLOCK: a FIFO under the log's name fails at once instead of waiting for a reader.
  int fd = ::open(
      path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return;
  // Whatever stands under the name is looked at through the descriptor, never
  // by the name again, and nothing is written to a log that is refused.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !isOwnLog(info) ||
      ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return;
  }
  timeStamp();  // the local time's offset, for an ending signal before the first entry
  std::lock_guard lock(logMutex);
  if (logFd >= 0) ::close(logFd);
  logFd = fd;
}

bool isOpen() {
  std::lock_guard lock(logMutex);
  return logFd >= 0;
}

void close() {
  std::lock_guard lock(logMutex);
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
}

size_t signalSafeStamp(char* text, std::time_t seconds, long nanoseconds, long offset) {
  // The civil date of a day count, after Howard Hinnant's civil_from_days:
  // plain arithmetic, which a signal handler may do.
  long long local = static_cast<long long>(seconds) + offset;
  long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  long secondOfDay = static_cast<long>(local - days * 86400);
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long dayOfEra = static_cast<long>(days - era * 146097);
  const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long shiftedMonth = (5 * dayOfYear + 2) / 153;
  const long day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const long month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  const long year = static_cast<long>(yearOfEra + era * 400) + (month <= 2 ? 1 : 0);

  SignalSafeText stamp;
  stamp.appendNumber(year, 4);
  stamp.append("-");
  stamp.appendNumber(month, 2);
  stamp.append("-");
  stamp.appendNumber(day, 2);
  stamp.append(" ");
  stamp.appendNumber(secondOfDay / 3600, 2);
  stamp.append(":");
  stamp.appendNumber(secondOfDay / 60 % 60, 2);
  stamp.append(":");
  stamp.appendNumber(secondOfDay % 60, 2);
  stamp.append(".");
  stamp.appendNumber(nanoseconds / 1000000, 3);
  for (size_t i = 0; i < stamp.size; ++i) text[i] = stamp.bytes[i];
  return stamp.size;
}

void endRunOnSignals() {
  for (int signo : kEndingSignals) {
    struct sigaction now {};
    // A signal the installer was started with ignored (nohup) stays ignored.
    if (::sigaction(signo, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    struct sigaction ending {};
    ending.sa_handler = endOnSignal;
    sigemptyset(&ending.sa_mask);
    ::sigaction(signo, &ending, nullptr);
  }
}

void endBySignal(int signo) {
  const int fd = logFd.load();
  if (fd >= 0 && !ending.test_and_set()) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    SignalSafeText line;
    line.size = signalSafeStamp(line.bytes, now.tv_sec, now.tv_nsec, utcOffset.load());
    line.append(" run interrupted by signal ");
    line.appendNumber(signo, 1);
    line.append(" (");
    line.append(signalName(signo));
    line.append(")\n");
    // One write: an O_APPEND log takes it whole, after whatever entry came before.
    while (::write(fd, line.bytes, line.size) < 0 && errno == EINTR) {
    }
  }
  if (void (*ending)(int) = signalEnding.load(); ending != nullptr) ending(signo);
  // The signal's own default action ends the process, as it would have without
  // the log: the shell sees the signal, SIGQUIT still dumps core.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(signo, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  ::raise(signo);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signo);  // not reached: the signal was delivered on unblocking
}

void setSignalEnding(void (*ending)(int signo)) { signalEnding.store(ending); }

std::string withoutColour(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // A control sequence: parameters and intermediates up to its final byte.
      size_t end = i + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7e)) ++end;
      i = end;
      continue;
    }
    plain.push_back(text[i]);
  }
  return plain;
}

std::string entry(std::string_view time, std::string_view kind, std::string_view text) {
  std::string plain = withoutColour(text);
  while (!plain.empty() && plain.back() == '\n') plain.pop_back();
  std::string line(time);
  line.append(" ").append(kind).append(" ");
  for (char c : plain) {
    line.push_back(c);
    if (c == '\n') line.append("    ");
  }
  line.push_back('\n');
  return line;
}

void write(std::string_view kind, std::string_view text) {
  if (!isOpen()) return;
  std::string line = entry(timeStamp(), kind, text);
  std::lock_guard lock(logMutex);
  // The whole entry at once; a failed write leaves the log as it is and the run goes on.
  if (logFd >= 0) writeAllIgnoringErrors(logFd, line);
}

std::string durationText(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(duration.count()) / 1e6);
  return text;
}

std::string throughputText(std::uint64_t bytes, std::chrono::nanoseconds duration) {
  char text[32];
  double seconds = static_cast<double>(duration.count()) / 1e9;
  double perSecond = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  std::snprintf(text, sizeof text, "%.1f MiB/s", perSecond / (1024.0 * 1024.0));
  return text;
}

void header(std::string_view installerVersion, const std::vector<std::string>& settings) {
  if (!isOpen()) return;
  std::string text = "installer run, version ";
  text.append(installerVersion);
  for (const std::string& setting : settings) text.append("\n").append(setting);
  // uname, not the resolver: the host's own name, with no network and no NSS module.
  struct utsname names {};
  if (::uname(&names) == 0) {
    text.append("\nhost ").append(names.nodename);
    text.append("\nkernel ")
        .append(names.sysname)
        .append(" ")
        .append(names.release)
        .append(" ")
        .append(names.version)
        .append(" ")
        .append(names.machine);
  }
  write("run", text);
}

void answer(std::string_view prompt, std::string_view value, bool secret) {
  std::string text(withoutColour(prompt));
  while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.pop_back();
  text.append(": ");
  if (secret) {
    text.append(value.empty() ? "(empty, not logged)" : "(given, not logged)");
  } else {
    text.append("\"").append(value).append("\"");
  }
  write("answer", text);
}

void statement(std::string_view sql, std::chrono::nanoseconds took, std::string_view outcome) {
  if (!isOpen()) return;
  std::string text(sql);
  text.append("\n-> ").append(outcome).append(", ").append(durationText(took));
  write("sql", text);
}

void request(std::string_view method, std::string_view url, std::string_view outcome,
             std::uint64_t bytes, std::chrono::nanoseconds took) {
  if (!isOpen()) return;
  std::string text(method);
  text.append(" ")
      .append(url)
      .append(" -> ")
      .append(outcome)
      .append(", ")
      .append(std::to_string(bytes))
      .append(" bytes, ")
      .append(durationText(took));
  write("https", text);
}

void download(std::string_view url, std::string_view statusLine, std::uint64_t bytes,
              std::chrono::nanoseconds took) {
  if (!isOpen()) return;
  std::string text(url);
  text.append(" -> ")
      .append(statusLine)
      .append(", ")
      .append(std::to_string(bytes))
      .append(" bytes in ")
      .append(durationText(took))
      .append(", ")
      .append(throughputText(bytes, took));
  write("download", text);
}

void command(const std::vector<std::string>& argv, std::string_view output,
             std::string_view outcome, std::chrono::nanoseconds took) {
  if (!isOpen()) return;
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text.push_back(' ');
    text.append(arg);
  }
  text.append("\n-> ").append(outcome).append(", ").append(durationText(took));
  if (!output.empty()) text.append("\noutput:\n").append(output);
  write("command", text);
}

}  // namespace console::run_log
