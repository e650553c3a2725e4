#include "console/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "console/write_all.h"

namespace console::run_log {
namespace {

std::mutex logMutex;  // the log's own: no other lock of the console is taken with it
int logFd = -1;

std::string timeStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[48];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1000000);
  return text;
}

}  // namespace

void open(const char* path) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  // A FIFO or a device under the log's name would block or swallow the run's entries.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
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
  if (logFd >= 0) writeAll(logFd, line);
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
