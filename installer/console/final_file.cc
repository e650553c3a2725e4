/*
 * Replaces a file by filling a temporary one beside it and renaming that over the name. target()
 * has to come first: it opens the directory and stores both names, which the later writes use.
 * write() and writePrepared() both end in writePieces, the former with the caller's bytes, the
 * latter with pieces that prepare() published earlier through an atomic pointer. Without a target,
 * write() returns an error and writePrepared() does nothing.
 */
#include "console/final_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "console/run_log.h"

namespace console::final_file {
namespace {

// The directory, the name in it and the temporary name, fixed by target():
// the signal handler builds nothing.
std::atomic<int> directoryFd = -1;
char finalName[256];
char temporaryName[300];

// The prepared pieces: the current ones behind an atomic pointer, every
// earlier one kept alive (a handler on another thread may still read it).
struct Prepared {
  std::vector<std::string> pieces;
  // Seconds east of UTC, taken in prepare() because a signal handler may not call localtime_r.
  long utcOffset = 0;
};
std::atomic<const Prepared*> prepared = nullptr;
std::mutex keptMutex;
// Holds pointers, not the objects themselves, so that growth of the vector never moves a Prepared
// that a handler is reading.
std::vector<std::unique_ptr<Prepared>> kept;

// A short write goes on from where it stopped: 4 of 10 bytes written leaves 6 for the next turn. A
// result of 0 counts as a failure, or the loop might never end.
bool writeAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The pieces of bytes, for a write made in one place.
struct Piece {
  const char* bytes;
  size_t size;
};

// Async-signal-safe: openat, write, fchmod, fsync, renameat, unlinkat, close.
// errno of the failure, 0 on success.
int writePieces(const Piece* pieces, size_t count) {
  const int directory = directoryFd.load();
  if (directory < 0) return EBADF;
  // A temporary file of an earlier run of this process id, or one planted
  // there: removed when it may be (never written through), else the open fails.
  ::unlinkat(directory, temporaryName, 0);
  // O_EXCL refuses a name that still exists, a link included, so the bytes go only into a file
  // created here.
  const int fd = ::openat(directory, temporaryName,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return errno;
  // The umask can take bits away from the mode given to openat; fchmod sets exactly 0600.
  bool written = ::fchmod(fd, 0600) == 0;
  for (size_t i = 0; written && i < count; ++i) {
    written = writeAll(fd, pieces[i].bytes, pieces[i].size);
  }
  // Synced before the rename, so that the final name is not given to contents that have yet to
  // reach the disk.
  written = written && ::fsync(fd) == 0;
  // Kept before close, which may change errno. EIO stands in when errno is 0, since 0 would mean
  // success to the caller.
  const int error = written ? 0 : (errno != 0 ? errno : EIO);
  ::close(fd);
  if (!written || ::renameat(directory, temporaryName, directory, finalName) != 0) {
    // Read before the unlinkat below can overwrite the errno of the failed rename.
    const int failed = written ? errno : error;
    ::unlinkat(directory, temporaryName, 0);
    return failed;
  }
  ::fsync(directory);
  return 0;
}

// Writes no terminating NUL: the returned count goes into a Piece as its size.
size_t copy(char* to, const char* from) {
  size_t n = 0;
  while (from[n] != '\0') {
    to[n] = from[n];
    ++n;
  }
  return n;
}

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

}  // namespace

Status target(const std::string& path) {
  // "/a/b.json" splits into "/a" and "b.json", "/b.json" into "/" and "b.json", and a bare
  // "b.json" belongs to ".".
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // In the same directory, because a rename cannot cross file systems. For result.json and process
  // 42 it is ".result.json.42.tmp".
  const std::string temporary = "." + name + "." + std::to_string(::getpid()) + ".tmp";
  if (name.empty() || name == "." || name == ".." || temporary.size() >= sizeof temporaryName) {
    return Error{"cannot write a file named " + path};
  }
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + directory + ": " + std::strerror(errno)};
  std::memcpy(finalName, name.c_str(), name.size() + 1);
  std::memcpy(temporaryName, temporary.c_str(), temporary.size() + 1);
  // Stored after the names are filled in, so that on the first call a handler finds either no
  // directory or complete names.
  const int before = directoryFd.exchange(fd);
  if (before >= 0) ::close(before);
  return {};
}

bool targeted() { return directoryFd.load() >= 0; }

Status write(std::string_view bytes) {
  const Piece piece{bytes.data(), bytes.size()};
  if (const int error = writePieces(&piece, 1); error != 0) {
    return Error{std::string("write ") + finalName + ": " + std::strerror(error)};
  }
  return {};
}

void prepare(std::vector<std::string> pieces) {
  auto next = std::make_unique<Prepared>();
  next->pieces = std::move(pieces);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  next->utcOffset = local.tm_gmtoff;
  std::lock_guard lock(keptMutex);
  // The address is taken before the move below empties next. The lock only orders callers of
  // prepare(); the handler never takes it.
  prepared.store(next.get());
  kept.push_back(std::move(next));
}

void signalSafeIsoStamp(char* text, long long seconds, long utcOffset) {
  // "2026-12-16 11:29:22.123" from the log's stamp, then the offset.
  char stamp[32];
  run_log::signalSafeStamp(stamp, static_cast<std::time_t>(seconds), 0, utcOffset);
  // The first 19 bytes are the date and time; the milliseconds are dropped. The blank at index 10
  // then becomes the "T".
  for (int i = 0; i < 19; ++i) text[i] = stamp[i];
  text[10] = 'T';
  const long offset = utcOffset < 0 ? -utcOffset : utcOffset;
  text[19] = utcOffset < 0 ? '-' : '+';
  // Digits of hours and minutes from the offset without its sign: 19800 seconds gives 0 and 5,
  // then 33 % 6 = 3 and 330 % 10 = 0, so "05:30".
  text[20] = static_cast<char>('0' + offset / 36000 % 10);
  text[21] = static_cast<char>('0' + offset / 3600 % 10);
  text[22] = ':';
  text[23] = static_cast<char>('0' + offset / 600 % 6);
  text[24] = static_cast<char>('0' + offset / 60 % 10);
}

void writePrepared(int signo) {
  const Prepared* bytes = prepared.load();
  if (bytes == nullptr || directoryFd.load() < 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char moment[25];
  signalSafeIsoStamp(moment, now.tv_sec, bytes->utcOffset);
  char status[8];
  int status_size = 0;
  // Decimal digits from the highest down, without leading zeros: SIGTERM is 15, so 143 gives 1, 4
  // and 3.
  for (int value = 128 + signo, divisor = 100; divisor > 0; divisor /= 10) {
    if (value >= divisor || status_size > 0 || divisor == 1) {
      status[status_size++] = static_cast<char>('0' + value / divisor % 10);
    }
  }
  char name[16];
  const size_t name_size = copy(name, signalName(signo));
  // The order is part of the contract with prepare(): hole i follows piece i.
  const Piece holes[] = {{moment, sizeof moment}, {status, static_cast<size_t>(status_size)},
                         {name, name_size}};
  Piece pieces[16];
  size_t count = 0;
  // A turn can add two entries, hence the room for two. The first three turns can add a hole as
  // well, so at most twelve prepared pieces fit.
  for (size_t i = 0; i < bytes->pieces.size() && count + 2 <= std::size(pieces); ++i) {
    pieces[count++] = {bytes->pieces[i].data(), bytes->pieces[i].size()};
    // A hole goes only between two pieces; four pieces take all three, and a single piece takes
    // none.
    if (i < std::size(holes) && i + 1 < bytes->pieces.size()) pieces[count++] = holes[i];
  }
  writePieces(pieces, count);
}

}  // namespace console::final_file
