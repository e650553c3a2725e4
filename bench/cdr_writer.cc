// A PBX's writer of call records: one connection that inserts a record into cdr,
// cel or queue_log RATE times a second, the way Asterisk's MySQL backends do (a
// plain INSERT over the text protocol, one at a time, each waiting for the
// server's OK). Record i is due at start + i / RATE; a record whose predecessor
// is still waiting is sent as soon as that one is done, never skipped. Runs until
// SIGTERM or SIGINT. A busy PBX has one such writer per table, or several.
//   bench-cdr-writer RATE LOG [TABLE]   (TABLE cdr, the default, cel or queue_log;
//                                        RATE may have decimals; connection from db_env.h)
// Every record carries the writer's tag, "bw" and digits, in the column that
// names a call (cdr and cel: uniqueid; queue_log: callid), followed by "." and
// its number: the writers' records are found by the prefix "bw" afterwards.
// LOG gets one line per record: its number, the wall clock when it was sent (ms
// since the epoch), the milliseconds from send to OK, the milliseconds from its
// due time to OK, and "ok" or the error. At the end standard output gets one line
// "sent N ok N failed N max_wait_ms W max_late_ms L".
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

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

// A local time as Asterisk writes it into a datetime column.
std::string localDatetime(std::time_t at) {
  std::tm local{};
  localtime_r(&at, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The record Asterisk would write into cdr for call `n` of this writer `tag`.
std::string cdrInsertFor(long n, const std::string& tag) {
  const std::string calldate = localDatetime(std::time(nullptr));
  const std::string src = std::to_string(100 + n % 900);
  const std::string dst = std::to_string(200 + n % 5000);
  const std::string uniqueid = tag + "." + std::to_string(n);
  return "INSERT INTO cdr (calldate, src, dst, duration, billsec, disposition, uniqueid, "
         "recordingfile) VALUES ('" +
         calldate + "', '" + src + "', '" + dst + "', " + std::to_string(n % 600) + ", " +
         std::to_string(n % 550) + ", 'ANSWERED', '" + uniqueid + "', 'out-" + dst + "-" + src +
         "-" + uniqueid + ".wav')";
}

// INSERT INTO `table` with each column's value as quoted text (the server
// takes '3' for a number as Asterisk's backends send it); the values are the
// writer's own and hold no quote.
std::string insertInto(std::string_view table,
                       std::initializer_list<std::pair<std::string_view, std::string>> row) {
  std::string columns;
  std::string values;
  for (const auto& [column, value] : row) {
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += column;
    values += "'" + value + "'";
  }
  return "INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + values + ")";
}

// An Asterisk channel name: technology/peer-sequence, the sequence in 8 hex digits.
std::string channelName(const std::string& peer, long n) {
  char sequence[16];
  std::snprintf(sequence, sizeof sequence, "%08lx", n % 0x100000000L);
  return "SIP/" + peer + "-" + sequence;
}

// The channel events of an answered call from an extension, in the order the
// caller's channel has them.
constexpr std::string_view kChannelEvents[] = {"CHAN_START",   "APP_START",   "ANSWER",
                                               "BRIDGE_ENTER", "BRIDGE_EXIT", "HANGUP",
                                               "CHAN_END",     "LINKEDID_END"};

// The record Asterisk's CEL backend would write into cel for event `n` of this
// writer `tag`: every column of Asterisk's own cel table, none of those that only
// the statistics system adds, so that the same insert goes on working once the
// installer has changed the table.
std::string celInsertFor(long n, const std::string& tag) {
  const std::string_view event = kChannelEvents[n % std::size(kChannelEvents)];
  const std::string src = std::to_string(100 + n % 900);
  const std::string dst = std::to_string(200 + n % 5000);
  const std::string uniqueid = tag + "." + std::to_string(n);
  const bool inDial = event != "CHAN_START" && event != "CHAN_END" && event != "LINKEDID_END";
  const bool bridged = event == "BRIDGE_ENTER" || event == "BRIDGE_EXIT";
  const std::string extra = event == "HANGUP" ? R"({"hangupcause":16,"hangupsource":"SIP/)" + dst +
                                                    R"(","dialstatus":"ANSWER"})"
                                              : "";
  return insertInto("cel", {{"eventtype", std::string(event)},
                            {"eventtime", localDatetime(std::time(nullptr))},
                            {"userdeftype", ""},
                            {"cid_name", "Abonent " + src},
                            {"cid_num", src},
                            {"cid_ani", src},
                            {"cid_rdnis", ""},
                            {"cid_dnid", dst},
                            {"exten", dst},
                            {"context", "from-internal"},
                            {"channame", channelName(src, n)},
                            {"appname", inDial ? "Dial" : ""},
                            {"appdata", inDial ? "SIP/" + dst + ",60,tT" : ""},
                            {"amaflags", "3"},
                            {"accountcode", ""},
                            {"peeraccount", ""},
                            {"uniqueid", uniqueid},
                            {"linkedid", uniqueid},
                            {"peer", bridged ? channelName(dst, n + 1) : ""},
                            {"extra", extra}});
}

// The queue's events of a call that an agent answers, with data1 to data3 as
// Asterisk fills them: URL (none), caller id and position at entry; hold time,
// the unique id of the agent's channel and ring time; hold time, talk time and
// position at entry.
struct QueueRecord {
  std::string_view event;
  std::string data1;
  std::string data2;
  std::string data3;
};

QueueRecord queueRecordFor(long n) {
  switch (n % 3) {
    case 0:
      return {"ENTERQUEUE", "", std::to_string(100 + n % 900), "1"};
    case 1:
      return {"CONNECT", std::to_string(n % 40),
              std::to_string(1704067200 + n) + "." + std::to_string(n + 1), std::to_string(n % 15)};
    default:
      return {"COMPLETECALLER", std::to_string(n % 40), std::to_string(n % 600), "1"};
  }
}

// The record Asterisk's realtime queue log would write into queue_log for event
// `n` of this writer `tag`: the time with microseconds, as Asterisk writes it.
std::string queueLogInsertFor(long n, const std::string& tag) {
  const auto now = std::chrono::system_clock::now();
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
  const std::string when = localDatetime(std::chrono::system_clock::to_time_t(now)) + fraction;
  const QueueRecord queued = queueRecordFor(n);
  return insertInto("queue_log", {{"time", when},
                                  {"callid", tag + "." + std::to_string(n)},
                                  {"queuename", std::to_string(500 + n % 4)},
                                  {"agent", "SIP/" + std::to_string(200 + n % 50)},
                                  {"event", std::string(queued.event)},
                                  {"data1", queued.data1},
                                  {"data2", queued.data2},
                                  {"data3", queued.data3},
                                  {"data4", ""},
                                  {"data5", ""}});
}

// The tables that a writer writes, each with the record that Asterisk writes into it.
struct PbxTable {
  std::string_view name;
  std::string (*insertFor)(long n, const std::string& tag);
};

constexpr PbxTable kTables[] = {
    {"cdr", cdrInsertFor}, {"cel", celInsertFor}, {"queue_log", queueLogInsertFor}};

const PbxTable* tableNamed(std::string_view name) {
  for (const PbxTable& table : kTables) {
    if (table.name == name) return &table;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: bench-cdr-writer RATE LOG [cdr|cel|queue_log]\n");
    return 2;
  }
  char* rateEnd = nullptr;
  const double rate = std::strtod(argv[1], &rateEnd);
  if (rateEnd == argv[1] || *rateEnd != '\0' || !std::isfinite(rate) || rate <= 0) {
    std::fprintf(stderr, "RATE must be a positive number\n");
    return 2;
  }
  const PbxTable* table = tableNamed(argc == 4 ? argv[3] : "cdr");
  if (table == nullptr) {
    std::fprintf(stderr, "TABLE must be cdr, cel or queue_log\n");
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
  const auto period = std::chrono::nanoseconds(std::llround(1e9 / rate));
  const auto start = std::chrono::steady_clock::now();
  long sent = 0;
  long failed = 0;
  double maxWait = 0;
  double maxLate = 0;
  for (long n = 0; stopping == 0; ++n) {
    const auto due = start + n * period;
    std::this_thread::sleep_until(due);
    if (stopping != 0) break;
    const std::string sql = table->insertFor(n, tag);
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
