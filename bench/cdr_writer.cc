// A PBX's call-record writer: one connection that inserts a call record into cdr
// RATE times a second, the way Asterisk's MySQL CDR backend does (a plain INSERT
// over the text protocol, one at a time, each waiting for the server's OK). Record
// i is due at start + i / RATE; a record whose predecessor is still waiting is
// sent as soon as that one is done, never skipped. Runs until SIGTERM or SIGINT.
//   bench-cdr-writer RATE LOG       (connection from db_env.h)
// LOG gets one line per record: its number, the wall clock when it was sent (ms
// since the epoch), the milliseconds from send to OK, the milliseconds from its
// due time to OK, and "ok" or the error. At the end standard output gets one line
// "sent N ok N failed N max_wait_ms W max_late_ms L".
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "db_env.h"

namespace {

volatile std::sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

double millisecondsBetween(std::chrono::steady_clock::time_point from,
                           std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

long long epochMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The record Asterisk would write for call `n` of this writer `tag`.
std::string insertFor(long n, const std::string& tag) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char calldate[32];
  std::strftime(calldate, sizeof calldate, "%Y-%m-%d %H:%M:%S", &local);
  const std::string src = std::to_string(100 + n % 900);
  const std::string dst = std::to_string(200 + n % 5000);
  const std::string uniqueid = tag + "." + std::to_string(n);
  return "INSERT INTO cdr (calldate, src, dst, duration, billsec, disposition, uniqueid, "
         "recordingfile) VALUES ('" +
         std::string(calldate) + "', '" + src + "', '" + dst + "', " + std::to_string(n % 600) +
         ", " + std::to_string(n % 550) + ", 'ANSWERED', '" + uniqueid + "', 'out-" + dst + "-" +
         src + "-" + uniqueid + ".wav')";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench-cdr-writer RATE LOG\n");
    return 2;
  }
  const long rate = std::strtol(argv[1], nullptr, 10);
  if (rate <= 0) {
    std::fprintf(stderr, "RATE must be a positive number\n");
    return 2;
  }
  std::FILE* log = std::fopen(argv[2], "w");
  if (log == nullptr) {
    std::perror(argv[2]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  db::Connection db = benchConnection();
  // The writer's records are told apart from the table's own by this prefix.
  const std::string tag = "bw" + std::to_string(epochMilliseconds() % 100000000);
  const auto period = std::chrono::nanoseconds(1000000000 / rate);
  const auto start = std::chrono::steady_clock::now();
  long sent = 0;
  long failed = 0;
  double maxWait = 0;
  double maxLate = 0;
  for (long n = 0; stopping == 0; ++n) {
    const auto due = start + n * period;
    std::this_thread::sleep_until(due);
    if (stopping != 0) break;
    const std::string sql = insertFor(n, tag);
    const long long sentAt = epochMilliseconds();
    const auto sendTime = std::chrono::steady_clock::now();
    const Status inserted = db.execute(sql);
    const auto okTime = std::chrono::steady_clock::now();
    ++sent;
    const double wait = millisecondsBetween(sendTime, okTime);
    const double late = millisecondsBetween(due, okTime);
    if (wait > maxWait) maxWait = wait;
    if (late > maxLate) maxLate = late;
    if (!inserted.ok()) ++failed;
    std::fprintf(log, "%ld %lld %.1f %.1f %s\n", n, sentAt, wait, late,
                 inserted.ok() ? "ok" : inserted.error().text.c_str());
    std::fflush(log);
  }
  std::fclose(log);
  std::printf("sent %ld ok %ld failed %ld max_wait_ms %.1f max_late_ms %.1f\n", sent, sent - failed,
              failed, maxWait, maxLate);
  return failed == 0 ? 0 : 1;
}
