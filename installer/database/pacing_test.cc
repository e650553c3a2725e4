// The holds of a rebuild on a server as Debian installs it, with the PBX
// writing through the rebuild.
#include "database/pacing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "console/run_log.h"
#include "database/online.h"
#include "database/prepare.h"
#include "database/seed_rows.h"
#include "support/private_server.h"
#include "support/test_db.h"

namespace database {
namespace {

using std::chrono::milliseconds;
using support::ScratchDatabase;

StatementBatch seedsOfACompany() {
  A_company company;
  company.Data.ID = "346";
  company.Data.Title = "Company";
  company.Data.DataReg = "2024-01-02 03:04:05";
  A_user user;
  user.Data.ID = "77";
  user.Data.Password = "pw";
  user.Data.CompanyID = "346";
  user.Data.DataReg = "2024-02-03 04:05:06";
  return seedRows(company, user);
}

// How full the server's redo log is, in hundredths of the most it may hold.
std::uint64_t redoFill(db::Connection& conn) {
  Result<ServerLoad> load = readServerLoad(conn);
  EXPECT_TRUE(load && load->redoMost > 0);
  return load ? load->redoUsed * 100 / std::max<std::uint64_t>(1, load->redoMost) : 100;
}

// A PBX's writer: one call record into cdr every 10 ms, each its own
// statement, from a connection of its own, until told to stop; the records it
// wrote are named pbx.1, pbx.2, ...
class CallWriter {
 public:
  explicit CallWriter(ScratchDatabase& scratch) : conn_(scratch.connect()) {
    done_ = std::async(std::launch::async, [this] {
      int written = 0;
      while (!stop_) {
        const std::string n = std::to_string(written + 1);
        Status inserted = conn_.execute(
            "INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) VALUES (NOW(), 'pbx', "
            "'100', 'pbx." +
            n + "', 'pbx" + n + ".wav')");
        if (!inserted) {
          failed_ = inserted.error().text;
          break;
        }
        ++written;
        std::this_thread::sleep_for(milliseconds(10));
      }
      return written;
    });
  }
  // Stops the writer; the records it wrote.
  int stop() {
    stop_ = true;
    return done_.get();
  }
  const std::string& failed() const { return failed_; }

 private:
  db::Connection conn_;
  std::atomic<bool> stop_ = false;
  std::string failed_;
  std::future<int> done_;
};

// The run's log lines of the holds ("copy of cdr held back 3 times, ...").
std::string holdLines(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  std::string lines;
  while (std::getline(in, line)) {
    if (line.find(" online ") != std::string::npos &&
        line.find(" held back ") != std::string::npos) {
      lines += line + "\n";
    }
  }
  return lines;
}

struct DefaultsCase {
  const char* name;
  const char* logFileSize;  // the redo log's
  int calls;                // the call records kept
  const char* lwm = "0";    // innodb_max_dirty_pages_pct_lwm
};

void PrintTo(const DefaultsCase& each, std::ostream* out) { *out << each.name; }

class HoldsOnAServerAtItsDefaults : public ::testing::TestWithParam<DefaultsCase> {};

// On a server as Debian installs it (innodb_max_dirty_pages_pct_lwm = 0: it
// writes no changed page out before its redo log reaches its own flush point,
// seven eighths of the most it may hold, and from there on only at the pace
// of its innodb_io_capacity until the log's end; here a small redo log, quick
// to fill), with the redo log filled past half by other work and the PBX
// writing call records through the whole rebuild, --online waits for no
// flushing of the server: nothing is held for the redo log, short of the
// flush point or past it, no hold lasts to its end (kMostHeldBack), and every
// record the PBX wrote is in the table once. Waiting while the log was over
// half full held the copy's first statement to its end, and every one after
// it, for as long as the PBX took to fill the log to the flush point; waiting
// past it, while the server emptied the log, held each statement for its
// slow flushing.
TEST_P(HoldsOnAServerAtItsDefaults, NoneForTheRedoLogWithAWriterAndTheLogOverHalf) {
  const DefaultsCase& c = GetParam();
  support::PrivateServer server({std::string("--innodb-log-file-size=") + c.logFileSize,
                                 std::string("--innodb-max-dirty-pages-pct-lwm=") + c.lwm,
                                 "--innodb-buffer-pool-size=128M"});
  ASSERT_TRUE(server.started()) << server.startLog();
  ScratchDatabase online(server.params());
  online.execFixture("asterisk_cdr.sql");
  online.exec(
      "INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) "
      "SELECT '2024-03-01' + INTERVAL seq SECOND, seq % 50, seq % 70, CONCAT('u.', seq), "
      "IF(seq % 4 = 0, '', CONCAT('r', seq, '.wav')) FROM seq_1_to_" +
      std::to_string(c.calls));
  online.exec(
      "CREATE TABLE other_work (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(250)) "
      "ENGINE=InnoDB");
  db::Connection watch = online.connect();
  // Other work fills the redo log past half, short of the server's own flush
  // point; the server, idle or not, empties none of it.
  for (int round = 0; round < 800 && redoFill(watch) < 65; ++round) {
    online.exec(
        "INSERT INTO other_work (v) SELECT REPEAT(CHAR(65 + seq % 26), 250) FROM "
        "seq_1_to_500");
  }
  const std::uint64_t before = redoFill(watch);
  ASSERT_GT(before, 50u);
  ASSERT_LT(before, 87u);

  const std::string log = (std::filesystem::temp_directory_path() /
                           ("zorvak-holds-" + std::to_string(::getpid()) + ".log"))
                              .string();
  std::filesystem::remove(log);
  console::run_log::open(log.c_str());
  CallWriter pbx(online);
  // How full the redo log was as the copy of cdr began.
  std::uint64_t atTheCopy = 0;
  RebuildReport report;
  report.stage = [&](std::string_view table, Stage stage) {
    if (table == "cdr" && stage == Stage::copying) atTheCopy = redoFill(watch);
  };
  const HoldSum heldBefore = heldInAll();
  const auto started = std::chrono::steady_clock::now();
  // In this process, beside the writer's thread, where its holds are summed.
  db::Connection conn = online.connect();
  Status done = prepareDatabaseOnline(conn, seedsOfACompany(), online.name(), "F1", report);
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  const int written = pbx.stop();
  console::run_log::close();
  const std::string holds = holdLines(log);
  std::filesystem::remove(log);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(pbx.failed(), "");
  EXPECT_GT(written, 0);

  const HoldSum heldAfter = heldInAll();
  const milliseconds held = heldAfter.total - heldBefore.total;
  const std::string told = "held " + std::to_string(held.count()) + " ms in " +
                           std::to_string(heldAfter.count - heldBefore.count) +
                           " holds of a rebuild of " + std::to_string(took.count()) +
                           " ms, the redo log " + std::to_string(before) + "% full before it, " +
                           std::to_string(atTheCopy) + "% as the copy began; the run's log:\n" +
                           holds;
  // The copy began with the redo log still past half.
  EXPECT_GT(atTheCopy, 50u) << told;
  EXPECT_LT(heldAfter.longest, milliseconds(kMostHeldBack)) << told;
  // Nothing is held for the redo log at all (the holds' share of the
  // rebuild's time, which an insert of the PBX slowed by a loaded machine
  // could hold back for a moment, is the bench's figure).
  EXPECT_EQ(holds.find("(the redo log"), std::string::npos) << told;

  EXPECT_EQ(online.column("SELECT CONCAT(COUNT(*), ' ', COUNT(DISTINCT uniqueid), ' ', "
                          "SUM(filename = recordingfile)) FROM cdr WHERE uniqueid LIKE 'pbx.%'"),
            std::vector<std::string>{std::to_string(written) + " " + std::to_string(written) + " " +
                                     std::to_string(written)});
  EXPECT_EQ(online.column("SELECT COUNT(*) FROM cdr WHERE uniqueid LIKE 'u.%'"),
            std::vector<std::string>{std::to_string(c.calls)});
  EXPECT_EQ(online.column("SELECT stage FROM zorvak_online_rebuilds WHERE table_name = 'cdr'"),
            std::vector<std::string>{"finished"});
}

INSTANTIATE_TEST_SUITE_P(
    RedoLogs, HoldsOnAServerAtItsDefaults,
    ::testing::Values(
        // The rebuild's own redo stays short of the server's flush point.
        DefaultsCase{.name = "shortOfTheFlushPoint", .logFileSize = "32M", .calls = 12000},
        // It takes the log past the flush point, where the server flushes,
        // slowly, whoever waits, and on to the log's end.
        DefaultsCase{.name = "pastTheFlushPoint", .logFileSize = "16M", .calls = 24000},
        // The README's setting: the server flushes ahead, and is not waited
        // for either.
        DefaultsCase{
            .name = "flushingAhead", .logFileSize = "16M", .calls = 24000, .lwm = "10"}),
    [](const ::testing::TestParamInfo<DefaultsCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace database
