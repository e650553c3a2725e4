// Rebuilding a telephony table beside the live one: the table built beside is
// the one the run leaves, without its rows, on each database the tests know.
#include "database/online.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <atomic>
#include <functional>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "database/installation_lock.h"
#include "database/pacing.h"
#include "database/prepare.h"
#include "database/readiness.h"
#include "database/identifier.h"
#include "database/seed_rows.h"
#include "database/telephony_tables.h"
#include "database/trigger_views.h"
#include "support/capture.h"
#include "support/private_server.h"
#include "support/test_db.h"

namespace {

using namespace database;

using support::ScratchDatabase;

TEST(Retargeted, MakesTheStepsChangesOfATableChangesOfAnother) {
  struct Case {
    const char* sql;
    const char* made;  // empty: refused
  };
  const Case cases[] = {
      {"ALTER TABLE `cdr` ADD `realsrc` VARCHAR(80) NOT NULL DEFAULT ''",
       "ALTER TABLE `zorvak_new_cdr` ADD `realsrc` VARCHAR(80) NOT NULL DEFAULT ''"},
      {"ALTER TABLE `cdr` ADD INDEX(clid)", "ALTER TABLE `zorvak_new_cdr` ADD INDEX(clid)"},
      {"ALTER TABLE cdr ENGINE=InnoDB", "ALTER TABLE `zorvak_new_cdr` ENGINE=InnoDB"},
      {"ALTER TABLE cdr CONVERT TO CHARACTER SET utf8 COLLATE utf8_general_ci",
       "ALTER TABLE `zorvak_new_cdr` CONVERT TO CHARACTER SET utf8 COLLATE utf8_general_ci"},
      {"ALTER TABLE `cdrx` ADD INDEX(clid)", ""},
      {"ALTER TABLE cdrx ENGINE=InnoDB", ""},
      {"UPDATE cdr SET filename=recordingfile", ""},
      {"DROP TABLE cdr", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Result<Statement> made = retargeted({.sql = c.sql}, "cdr", "zorvak_new_cdr");
    if (*c.made == '\0') {
      EXPECT_FALSE(made);
    } else {
      ASSERT_TRUE(made) << made.error().text;
      EXPECT_EQ(made->sql, c.made);
    }
  }
}

TEST(TableRebuilds, AreTheAlteredTablesThatThePlanDoesNotCreate) {
  Plan plan;
  auto entry = [](Change change, const char* table, const char* sql) {
    return PlannedStatement{.change = change, .table = table, .line = "", .statement = {sql}};
  };
  plan.statements = {
      entry(Change::productTable, "a_company", "CREATE TABLE a_company (id INT)"),
      entry(Change::telephonyTable, "queue_log", "CREATE TABLE queue_log (id INT)"),
      entry(Change::column, "cel", "ALTER TABLE `cel` ADD `peer` VARCHAR(80) NOT NULL"),
      entry(Change::column, "cdr", "ALTER TABLE `cdr` ADD `realsrc` VARCHAR(80)"),
      entry(Change::index, "queue_log", "ALTER TABLE `queue_log` ADD INDEX(time)"),
      entry(Change::index, "cel", "ALTER TABLE `cel` ADD INDEX(exten)"),
      entry(Change::engine, "cdr", "ALTER TABLE cdr ENGINE=InnoDB"),
      entry(Change::trigger, "cdr", "CREATE TRIGGER before_insert_cdr BEFORE INSERT ON cdr"),
      entry(Change::backfill, "cdr", "UPDATE cdr SET filename=recordingfile"),
      entry(Change::view, "F1_cdr", "CREATE OR REPLACE VIEW `F1_cdr` AS SELECT 1"),
  };
  plan.createdTables = {"queue_log"};
  const std::vector<TableRebuild> rebuilds = tableRebuilds(plan);
  ASSERT_EQ(rebuilds.size(), 2u);
  EXPECT_EQ(rebuilds[0].table, "cel");
  ASSERT_EQ(rebuilds[0].changes.size(), 2u);
  EXPECT_EQ(rebuilds[0].changes[1].sql, "ALTER TABLE `cel` ADD INDEX(exten)");
  EXPECT_EQ(rebuilds[1].table, "cdr");
  ASSERT_EQ(rebuilds[1].changes.size(), 2u);
  EXPECT_EQ(rebuilds[1].changes[0].sql, "ALTER TABLE `cdr` ADD `realsrc` VARCHAR(80)");
  EXPECT_EQ(rebuilds[1].changes[1].sql, "ALTER TABLE cdr ENGINE=InnoDB");
}

StatementBatch testSeedRows() {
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

// The run's database steps on `scratch`, in a child process as the run makes them.
support::Captured prepared(ScratchDatabase& scratch, const StatementBatch& seeds) {
  return support::runCaptured([&] {
    db::Connection conn = scratch.connect();
    console::orFail(prepareDatabase(conn, seeds, scratch.name(), "F1"));
  });
}

// --online's, likewise, `report` hearing its rebuilds.
support::Captured preparedOnline(ScratchDatabase& scratch, const StatementBatch& seeds,
                                 const RebuildReport& report = {}) {
  return support::runCaptured([&] {
    db::Connection conn = scratch.connect();
    console::orFail(prepareDatabaseOnline(conn, seeds, scratch.name(), "F1", report));
  });
}

// SHOW CREATE TABLE of a table, under `name`, its AUTO_INCREMENT counter aside.
std::string schemaOf(ScratchDatabase& scratch, const std::string& table, const std::string& name) {
  std::string created = scratch.showCreateTable(table);
  created = std::regex_replace(created, std::regex(" AUTO_INCREMENT=[0-9]+"), "");
  const std::string quoted = "CREATE TABLE `" + table + "`";
  EXPECT_TRUE(created.starts_with(quoted)) << created;
  return "CREATE TABLE `" + name + "`" + created.substr(quoted.size());
}

struct Database {
  const char* name;
  std::vector<std::string> setUp;
  const char* fixture = nullptr;
  std::vector<std::string> rebuilt;  // the tables rebuilt beside, in order
};

void PrintTo(const Database& each, std::ostream* out) { *out << each.name; }

class BuiltBeside : public ::testing::TestWithParam<Database> {
 protected:
  void setUp(ScratchDatabase& scratch) {
    if (GetParam().fixture != nullptr) scratch.execFixture(GetParam().fixture);
    scratch.execAll(GetParam().setUp);
  }
};

TEST_P(BuiltBeside, IsTheTableTheRunLeavesWithoutItsRows) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase ran;
  setUp(ran);
  support::Captured run = prepared(ran, seeds);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  ScratchDatabase beside;
  setUp(beside);
  std::map<std::string, std::string> live;
  for (const auto& [table, statement] : telephonyTables()) {
    if (!beside.column("SHOW TABLES LIKE '" + table + "'").empty()) {
      live[table] = beside.showCreateTable(table);
    }
  }
  db::Connection conn = beside.connect();
  Result<Plan> plan = planDatabase(conn, seeds, beside.name(), "F1");
  ASSERT_TRUE(plan) << plan.error().text;
  std::vector<std::string> rebuilt;
  for (const TableRebuild& rebuild : tableRebuilds(*plan)) {
    rebuilt.push_back(rebuild.table);
    // Twice: what an earlier attempt left beside is made anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Status built = buildBeside(conn, rebuild);
      ASSERT_TRUE(built) << built.error().text;
    }
  }
  EXPECT_EQ(rebuilt, GetParam().rebuilt);

  for (const std::string& table : rebuilt) {
    SCOPED_TRACE(table);
    // Built with its primary key alone; the indexes set aside, in order, make
    // it the run's table.
    EXPECT_EQ(beside.column("SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE "
                            "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" + besideName(table) +
                            "'"),
              std::vector<std::string>{"PRIMARY"});
    std::string add;
    for (const std::string& definition :
         beside.column("SELECT `definition` FROM zorvak_online_indexes WHERE `table_name` = '" +
                       table + "' ORDER BY `position`")) {
      add += std::string(add.empty() ? " ADD " : ", ADD ") + definition;
    }
    if (!add.empty()) beside.exec("ALTER TABLE `" + besideName(table) + "`" + add);
    EXPECT_EQ(schemaOf(beside, besideName(table), table), schemaOf(ran, table, table));
    EXPECT_EQ(beside.column("SELECT COUNT(*) FROM `" + besideName(table) + "`"),
              std::vector<std::string>{"0"});
  }
  for (const auto& [table, created] : live) {
    EXPECT_EQ(beside.showCreateTable(table), created) << "the live table changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Databases, BuiltBeside,
    ::testing::Values(
        Database{.name = "empty", .setUp = {}, .rebuilt = {}},
        Database{.name = "asterisk",
                 .setUp = {},
                 .fixture = "asterisk_cdr.sql",
                 .rebuilt = {"cdr"}},
        Database{.name = "distributionMyISAMUtf8mb4",
                 .setUp = {"INSERT INTO cdr (calldate, src, dst, recordingfile) VALUES "
                           "('2024-01-01 10:00:00', '101', '102', 'a.wav')",
                           "CREATE TABLE queue_log (id INT PRIMARY KEY, time DATETIME) "
                           "ENGINE=MyISAM DEFAULT CHARSET=utf8mb4",
                           "ALTER TABLE cdr ENGINE=MyISAM, CONVERT TO CHARACTER SET utf8mb4"},
                 .fixture = "asterisk_cdr.sql",
                 .rebuilt = {"cdr", "queue_log"}},
        Database{.name = "triggerAndViewsThere",
                 .setUp = {"CREATE TRIGGER before_insert_cdr BEFORE INSERT ON cdr FOR EACH ROW "
                           "SET NEW.userfield = NEW.recordingfile",
                           "CREATE VIEW `F1_cel` AS SELECT 1 AS one"},
                 .fixture = "asterisk_cdr.sql",
                 .rebuilt = {"cdr"}}),
    [](const ::testing::TestParamInfo<Database>& info) { return std::string(info.param.name); });

// A query that reads `table` for `seconds` on a connection of its own, as a
// report does on a PBX: holds the table until it ends.
class LongRead {
 public:
  LongRead(ScratchDatabase& scratch, const std::string& table, int seconds)
      : conn_(scratch.connect()) {
    done_ = std::async(std::launch::async, [this, table, seconds] {
      Result<db::RowSet> rows = conn_.query("SELECT SLEEP(" + std::to_string(seconds) +
                                            ") FROM `" + table + "` LIMIT 1");
      ended_ = true;
      return rows.ok();
    });
    // Reading: the server lists the query as running.
    const std::string sessions = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                                 "INFO LIKE 'SELECT SLEEP(%' AND DB = '" + scratch.name() + "'";
    while (scratch.column(sessions) == std::vector<std::string>{"0"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool ended() const { return ended_; }
  bool finish() { return done_.get(); }

 private:
  db::Connection conn_;
  std::atomic<bool> ended_ = false;
  std::future<bool> done_;
};

class SwapIn : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.execAll({"CREATE TABLE cdr (id INT AUTO_INCREMENT PRIMARY KEY, src VARCHAR(80)) "
                      "ENGINE=InnoDB",
                      "INSERT INTO cdr (src) VALUES ('before')",
                      "CREATE TABLE zorvak_new_cdr LIKE cdr",
                      "ALTER TABLE zorvak_new_cdr ADD realsrc VARCHAR(80) NOT NULL DEFAULT ''"});
  }
  std::vector<std::string> liveColumns() { return scratch_.columns("cdr"); }

  ScratchDatabase scratch_;
};

TEST_F(SwapIn, PutsTheTableBuiltBesideInPlaceAndKeepsTheLiveOne) {
  db::Connection conn = scratch_.connect();
  Status swapped = swapIn(conn, "cdr");
  ASSERT_TRUE(swapped) << swapped.error().text;
  EXPECT_EQ(liveColumns(), (std::vector<std::string>{"id", "src", "realsrc"}));
  EXPECT_EQ(scratch_.column("SELECT COUNT(*) FROM cdr"), std::vector<std::string>{"0"});
  EXPECT_EQ(scratch_.column("SELECT src FROM zorvak_old_cdr"), std::vector<std::string>{"before"});
  EXPECT_EQ(scratch_.column("SHOW TABLES LIKE 'zorvak_new_cdr'"), std::vector<std::string>{});
}

// While a report reads the table, the PBX's inserts go on at once: the swap
// that waits for the report never stands in front of them.
TEST_F(SwapIn, WhileAReportHoldsTheTableTheInsertsDoNotQueueBehindTheSwap) {
  LongRead report(scratch_, "cdr", 3);
  db::Connection swapper = scratch_.connect();
  auto swapped = std::async(std::launch::async, [&] {
    return swapIn(swapper, "cdr", {.attempts = 1000, .pause = std::chrono::milliseconds(10)});
  });
  // The swap has tried, and been refused, a few times by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  db::Connection pbx = scratch_.connect();
  Status inserted = pbx.execute("INSERT INTO cdr (src) VALUES ('during')");
  EXPECT_FALSE(report.ended()) << "the insert waited for the report to end";
  ASSERT_TRUE(inserted) << inserted.error().text;
  EXPECT_TRUE(report.finish());
  Status done = swapped.get();
  ASSERT_TRUE(done) << done.error().text;
  // The insert came before the swap: the kept table holds it.
  EXPECT_EQ(scratch_.column("SELECT src FROM zorvak_old_cdr ORDER BY id"),
            (std::vector<std::string>{"before", "during"}));
  EXPECT_EQ(liveColumns(), (std::vector<std::string>{"id", "src", "realsrc"}));
}

TEST_F(SwapIn, GivesUpWithTheServersRefusalAndChangesNothing) {
  LongRead report(scratch_, "cdr", 2);
  db::Connection swapper = scratch_.connect();
  Status swapped =
      swapIn(swapper, "cdr", {.attempts = 3, .pause = std::chrono::milliseconds(10)});
  EXPECT_FALSE(report.ended());
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().code, 1205u) << swapped.error().text;
  EXPECT_TRUE(report.finish());
  EXPECT_EQ(liveColumns(), (std::vector<std::string>{"id", "src"}));
  EXPECT_EQ(scratch_.column("SHOW TABLES LIKE 'zorvak_%'"),
            std::vector<std::string>{"zorvak_new_cdr"});
}

// One table's SHOW CREATE TABLE and its rows, sorted.
std::string everythingOf(ScratchDatabase& scratch, const std::string& table) {
  std::string all = scratch.showCreateTable(table) + "\n";
  std::vector<std::string> rows;
  for (const auto& row : scratch.rows("SELECT * FROM `" + table + "`")) {
    std::string line;
    for (const auto& cell : row) line += (cell ? "'" + *cell + "'" : "NULL") + " ";
    rows.push_back(line);
  }
  std::sort(rows.begin(), rows.end());
  for (const std::string& row : rows) all += "  " + row + "\n";
  return all;
}

// Everything a database holds but the kept tables and the record of the
// rebuilds: each table's and view's SHOW CREATE (the AUTO_INCREMENT counter
// aside), each table's rows sorted, and each trigger's name, table, statement
// and the sql_mode it was made under.
std::string everything(ScratchDatabase& scratch) {
  std::string all;
  for (const std::string& table : scratch.tables()) {
    if (table.starts_with("zorvak_old_") || table == kRebuildBook) continue;
    const bool view =
        !scratch.column("SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = "
                        "DATABASE() AND TABLE_NAME = '" + table + "'")
             .empty();
    all += std::regex_replace(view ? scratch.showCreateTable(table) + "\n"
                                   : everythingOf(scratch, table),
                              std::regex(" AUTO_INCREMENT=[0-9]+"), "");
  }
  for (const auto& row : scratch.rows("SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_STATEMENT, "
                                      "SQL_MODE FROM information_schema.TRIGGERS WHERE "
                                      "TRIGGER_SCHEMA = DATABASE() ORDER BY TRIGGER_NAME")) {
    all += "trigger " + *row[0] + " on " + *row[1] + ": " + *row[2] + " (" + *row[3] + ")\n";
  }
  return all;
}

// Call records as a PBX leaves them: text in the table's own character set,
// recordings named, and holes that deleted rows left (where MyISAM puts later
// rows, so that the table's order is not the order of insertion).
const std::vector<std::string> kCallRecords = {
    "INSERT INTO cdr (calldate, clid, src, dst, uniqueid, disposition, recordingfile) "
    "SELECT '2024-03-01 09:00:00' + INTERVAL seq MINUTE, CONCAT('\"Müller\" <', seq, '>'), "
    "100 + seq % 7, 200 + seq % 5, CONCAT('1709283600.', seq), 'ANSWERED', "
    "IF(seq % 3 = 0, '', CONCAT('rec-', seq, '.wav')) FROM seq_1_to_60",
    "DELETE FROM cdr WHERE uniqueid IN ('1709283600.5', '1709283600.17', '1709283600.40')",
    "INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) VALUES "
    "('2024-03-02 10:00:00', '101', '102', 'late.1', 'late-1.wav'), "
    "('2024-03-02 10:01:00', '103', '104', 'late.2', '')",
};

struct OnlineCase {
  const char* name;
  std::vector<std::string> setUp;
  const char* fixture = nullptr;
  std::vector<std::string> kept = {};  // the tables rebuilt beside, sorted
};

void PrintTo(const OnlineCase& each, std::ostream* out) { *out << each.name; }

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

class Online : public ::testing::TestWithParam<OnlineCase> {
 protected:
  void setUp(ScratchDatabase& scratch) {
    if (GetParam().fixture != nullptr) scratch.execFixture(GetParam().fixture);
    scratch.execAll(GetParam().setUp);
  }
};

// The database that --online leaves is the run's, on a copy of the same
// database: every table, view, trigger and row, the ids of the rows included.
TEST_P(Online, LeavesTheDatabaseThatTheRunLeaves) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase ran;
  setUp(ran);
  support::Captured run = prepared(ran, seeds);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  ScratchDatabase online;
  setUp(online);
  std::vector<std::string> tablesBefore = online.tables();
  std::map<std::string, std::string> before;
  for (const std::string& table : tablesBefore) before[table] = everythingOf(online, table);
  support::Captured onlineRun = preparedOnline(online, seeds);
  ASSERT_EQ(onlineRun.exitStatus, 0) << onlineRun.out << onlineRun.err;

  EXPECT_EQ(everything(online), everything(ran));
  std::vector<std::string> kept;
  for (const std::string& table : online.tables()) {
    if (table.starts_with("zorvak_old_")) kept.push_back(table.substr(11));
  }
  EXPECT_EQ(kept, GetParam().kept);
  // A rebuilt table's schema is not changed again: no table copy after the swap.
  for (const std::string& table : kept) {
    EXPECT_EQ(onlineRun.out.find("Конвертирую таблицу " + table), std::string::npos);
    EXPECT_EQ(onlineRun.out.find("в таблице " + table), std::string::npos);
  }
  // Each rebuilt table's original stays as it was, under the kept name.
  for (const auto& [table, was] : before) {
    const std::string kept = "zorvak_old_" + table;
    if (online.column("SHOW TABLES LIKE '" + kept + "'").empty()) continue;
    std::string now = everythingOf(online, kept);
    now.replace(now.find(kept), kept.size(), table);
    EXPECT_EQ(now, was) << kept;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Databases, Online,
    ::testing::Values(
        OnlineCase{.name = "empty", .setUp = {}},
        OnlineCase{.name = "asterisk",
                   .setUp = kCallRecords,
                   .fixture = "asterisk_cdr.sql",
                   .kept = {"cdr"}},
        OnlineCase{
            .name = "distributionMyISAMUtf8mb4",
            .setUp = joined({"ALTER TABLE cdr CONVERT TO CHARACTER SET utf8mb4",
                             "CREATE TABLE queue_log (id INT PRIMARY KEY, time DATETIME, "
                             "callid VARCHAR(32)) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4",
                             "INSERT INTO queue_log SELECT seq * 3, '2024-03-01' + INTERVAL seq "
                             "HOUR, CONCAT('звонок-', seq) FROM seq_1_to_40"},
                            kCallRecords),
            .fixture = "asterisk_cdr.sql",
            .kept = {"cdr", "queue_log"}},
        OnlineCase{.name = "triggerAndViewsThere",
                   .setUp = joined({"ALTER TABLE cdr ADD filename VARCHAR(255) DEFAULT 'none'",
                                    filenameTrigger().sql,
                                    "CREATE VIEW `F1_cel` AS SELECT 1 AS one"},
                                   kCallRecords),
                   .fixture = "asterisk_cdr.sql",
                   .kept = {"cdr"}},
        // A cel with a few of Asterisk's columns: the run adds the others NOT
        // NULL without a default, which gives the rows there the value of
        // each column's type; the copy into the table beside gives the same.
        OnlineCase{.name = "aCelWithSomeOfItsColumns",
                   .setUp = joined({"CREATE TABLE cel (id int(11) NOT NULL AUTO_INCREMENT, "
                                    "eventtype varchar(30) NOT NULL, eventtime datetime NOT NULL, "
                                    "cid_name varchar(80) NOT NULL, uniqueid varchar(150) NOT "
                                    "NULL, PRIMARY KEY (id)) ENGINE=MyISAM DEFAULT CHARSET=latin1",
                                    "INSERT INTO cel (eventtype, eventtime, cid_name, uniqueid) "
                                    "SELECT 'CHAN_START', '2025-03-01 08:00:00' + INTERVAL seq "
                                    "MINUTE, 'Caller', CONCAT('1740000000.', seq) FROM "
                                    "seq_1_to_50"},
                                   kCallRecords),
                   .fixture = "asterisk_cdr.sql",
                   .kept = {"cdr", "cel"}},
        // A before_insert_cdr of the administrator's: the run leaves it as it
        // is, and so does --online, which the swap takes it away from.
        OnlineCase{.name = "aTriggerOfTheirOwn",
                   .setUp = joined({"CREATE TRIGGER before_insert_cdr BEFORE INSERT ON cdr FOR "
                                    "EACH ROW SET NEW.userfield = CONCAT('pbx:', NEW.src)"},
                                   kCallRecords),
                   .fixture = "asterisk_cdr.sql",
                   .kept = {"cdr"}}),
    [](const ::testing::TestParamInfo<OnlineCase>& info) { return std::string(info.param.name); });

// A run without --online that stopped half-way, at a column in another letter
// case that the administrator has since put right, or that went through the
// database and stopped later (at the download, at docker run): --online
// finishes it, its seed rows taken as that run's work.
TEST(OnlineAfterAPlainRun, FinishesWhatTheRunLeftHalfDone) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase ran;
  ran.execFixture("asterisk_cdr.sql");
  ran.execAll(kCallRecords);
  support::Captured run = prepared(ran, seeds);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  for (bool stoppedAtAColumn : {true, false}) {
    SCOPED_TRACE(stoppedAtAColumn ? "stopped at a column" : "stopped after the database");
    ScratchDatabase online;
    online.execFixture("asterisk_cdr.sql");
    online.execAll(kCallRecords);
    if (stoppedAtAColumn) online.exec("ALTER TABLE cdr ADD RealSrc VARCHAR(80) NOT NULL DEFAULT ''");
    support::Captured first = prepared(online, seeds);
    ASSERT_EQ(first.exitStatus, stoppedAtAColumn ? 1 : 0) << first.out << first.err;
    if (stoppedAtAColumn) online.exec("ALTER TABLE cdr DROP COLUMN RealSrc");

    support::Captured again = preparedOnline(online, seeds);
    ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
    EXPECT_EQ(everything(online), everything(ran));
  }
}

TEST(SeedRowsNotStored, LeavesOutOnlyARowEqualToItsSeedRow) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase scratch;
  auto notStored = [&] {
    db::Connection conn = scratch.connect();
    Result<StatementBatch> missing = seedRowsNotStored(conn, seeds);
    EXPECT_TRUE(missing) << missing.error().text;
    std::vector<std::string> tables;
    for (const auto& [table, statement] : *missing) tables.push_back(table);
    return tables;
  };
  const std::vector<std::string> both = {"a_company", "a_user"};
  EXPECT_EQ(notStored(), both) << "no product table yet";
  support::Captured stored = prepared(scratch, seeds);
  ASSERT_EQ(stored.exitStatus, 0) << stored.out << stored.err;
  EXPECT_EQ(notStored(), std::vector<std::string>{});
  // The administrator's password in another letter case is another row.
  scratch.exec("UPDATE a_user SET password = UPPER(password)");
  EXPECT_EQ(notStored(), std::vector<std::string>{"a_user"});
  scratch.exec("UPDATE a_user SET password = LOWER(password)");
  scratch.exec("UPDATE a_company SET logo = 'logo.png'");
  EXPECT_EQ(notStored(), std::vector<std::string>{"a_company"});
}

// A table that a rebuild beside it would change in what it does, or could not
// finish once it has swapped the live table, is refused before anything is
// written, with what to do; the run's own trigger is not such a thing.
TEST(OnlineRefusal, WhatTheRebuildCannotCarryStopsTheRunBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> setUp;
    const char* why;  // empty: rebuilt
  };
  const std::string callRecordsInnoDB = "ALTER TABLE cdr ENGINE=InnoDB, ADD id INT NOT NULL "
                                        "AUTO_INCREMENT PRIMARY KEY";
  const Case cases[] = {
      {"a key that points to cdr",
       {callRecordsInnoDB, "CREATE TABLE billing (call_id INT, FOREIGN KEY (call_id) REFERENCES "
                           "cdr (id)) ENGINE=InnoDB"},
       "у таблицы cdr есть внешние ключи.\nУстановите без --online в нерабочее время.\n"},
      {"a key of cdr's own",
       {callRecordsInnoDB, "CREATE TABLE trunks (id INT PRIMARY KEY) ENGINE=InnoDB",
        "ALTER TABLE cdr ADD trunk INT, ADD FOREIGN KEY (trunk) REFERENCES trunks (id)"},
       "у таблицы cdr есть внешние ключи.\nУстановите без --online в нерабочее время.\n"},
      {"a trigger of the administrator's",
       {"CREATE TRIGGER cdr_audit AFTER INSERT ON cdr FOR EACH ROW SET @calls = 1"},
       "у таблицы cdr есть свои триггеры.\nУстановите без --online в нерабочее время.\n"},
      {"the run's own trigger",
       {"ALTER TABLE cdr ADD filename VARCHAR(255) DEFAULT 'none'", filenameTrigger().sql},
       ""},
      // The index built again on the new table, after the first swap, would
      // fail on every run (1846), leaving the PBX on a table without its records.
      {"a FULLTEXT index",
       {"ALTER TABLE cdr ADD FULLTEXT INDEX ft_clid (clid)"},
       "у таблицы cdr есть индекс FULLTEXT (ft_clid): сервер не строит такой индекс, не "
       "останавливая запись в таблицу (ошибка 1846), и после первой подмены таблица осталась бы "
       "без прежних записей.\nУдалите индекс до установки (ALTER TABLE `cdr` DROP INDEX "
       "`ft_clid`) и создайте его снова после неё, или установите без --online в нерабочее время.\n"},
      {"a SPATIAL index",
       {"ALTER TABLE cdr ADD place POINT NOT NULL DEFAULT (POINT(0, 0)), "
        "ADD SPATIAL INDEX sp_place (place)"},
       "у таблицы cdr есть индекс SPATIAL (sp_place)"},
      // From the first swap until the second it would match none of the
      // kept records, which would come back.
      {"a retention event of the server's scheduler",
       {"CREATE EVENT purge_cdr ON SCHEDULE EVERY 1 DAY DO DELETE FROM cdr WHERE calldate < "
        "NOW() - INTERVAL 1 YEAR"},
       "события планировщика сервера (<db>.purge_cdr) удаляют или меняют записи таблицы cdr: пока --online копирует прежние записи, их нет в "
       "cdr, и такое событие их не найдёт — удалённое вернётся, исправленное пропадёт.\nНа время "
       "установки отключите эти события (ALTER EVENT "},
      // The copy would fail on every run (1906) after the first swap.
      {"a generated column",
       {"ALTER TABLE cdr ADD minutes INT AS (duration DIV 60) VIRTUAL"},
       "в таблице cdr есть вычисляемые поля (minutes): копия не может записать в них значения "
       "(ошибка 1906)"},
  };
  const StatementBatch seeds = testSeedRows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase online;
    online.execFixture("asterisk_cdr.sql");
    online.execAll(kCallRecords);
    online.execAll(c.setUp);
    const std::vector<std::string> tables = online.tables();
    const std::string before = everything(online);
    support::Captured run = preparedOnline(online, seeds);
    if (*c.why == '\0') {
      EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
      continue;
    }
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    std::string why = c.why;
    if (const std::size_t at = why.find("<db>"); at != std::string::npos) {
      why.replace(at, 4, online.name());
    }
    EXPECT_NE(run.out.find("Таблицу cdr нельзя перестроить без остановки: " + why),
              std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(online.tables(), tables);
    EXPECT_EQ(everything(online), before);
  }
}

// A value that the rebuilt table cannot hold (a four-byte character in a
// utf8mb4 cdr that the run converts to utf8) would stop the copy after the
// first swap (1366), on every run: the kept rows are read before it, and the
// run is refused with what to do before it writes anything.
TEST(OnlineRefusal, AValueTheNewTableCannotHoldStopsTheRunBeforeAnyWrite) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase online;
  online.execFixture("asterisk_cdr.sql");
  online.execAll(kCallRecords);
  online.execAll({"ALTER TABLE cdr CONVERT TO CHARACTER SET utf8mb4",
                  "INSERT INTO cdr (calldate, clid, src, uniqueid) VALUES "
                  "('2024-03-02', 'Иван \xF0\x9F\x93\x9E', 'emoji', 'emoji.1')"});
  const std::vector<std::string> tables = online.tables();
  const std::string before = everything(online);
  support::Captured run = preparedOnline(online, seeds);
  EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("Таблицу cdr нельзя перестроить: в поле clid строк с символами вне utf8 "
                         "(четыре байта, например эмодзи): 1; новая таблица в utf8 их не примет, "
                         "и копия остановилась бы после подмены таблиц.\nЧто делать: исправьте "
                         "или удалите эти строки (их найдёт SELECT * FROM `cdr` WHERE "
                         "HEX(`clid`) REGEXP '^(..)*F[0-4]') и запустите установку снова.\n"),
            std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(online.tables(), tables);
  EXPECT_EQ(everything(online), before);

  // Mended as it says, the same run goes through.
  online.exec("UPDATE cdr SET clid = 'Иван' WHERE uniqueid = 'emoji.1'");
  support::Captured again = preparedOnline(online, seeds);
  EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
}

// An UPDATE or a DELETE of an old record that reaches the table between the
// swap and the copy of that record finds no row: its sender hears 0 rows
// affected, and the record is copied as it was.
TEST(OnlineCopy, AnUpdateOrDeleteOfARecordNotYetCopiedChangesNothingAndSaysSo) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase online;
  online.execFixture("asterisk_cdr.sql");
  online.execAll(kCallRecords);
  RebuildReport report;
  report.progress = [&](std::string_view, std::uint64_t copied, std::uint64_t) {
    if (copied != 0) return;
    db::Connection other = online.connect();
    for (const char* change : {"UPDATE cdr SET dst = 'changed' WHERE uniqueid = 'late.1'",
                               "DELETE FROM cdr WHERE uniqueid = 'late.2'"}) {
      if (!other.execute(change)) _exit(3);
      Result<db::RowSet> affected = other.query("SELECT ROW_COUNT()");
      if (!affected || !affected->next() || affected->text(0).value() != "0") _exit(4);
    }
  };
  support::Captured run = preparedOnline(online, seeds, report);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_EQ(online.column("SELECT dst FROM cdr WHERE uniqueid = 'late.1'"),
            std::vector<std::string>{"102"});
  EXPECT_EQ(online.column("SELECT dst FROM cdr WHERE uniqueid = 'late.2'"),
            std::vector<std::string>{"104"});
}

// Call records enough for three of the copy's statements, the recording
// named on three in four.
const std::string kTwelveThousandCalls =
    "INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) "
    "SELECT '2024-03-01' + INTERVAL seq SECOND, seq % 50, seq % 70, CONCAT('u.', seq), "
    "IF(seq % 4 = 0, '', CONCAT('r', seq, '.wav')) FROM seq_1_to_12000";

// The Asterisk call records table of the fixture, with `setUp` run on it.
void fillCallRecords(ScratchDatabase& scratch, const std::vector<std::string>& setUp) {
  scratch.execFixture("asterisk_cdr.sql");
  scratch.execAll(setUp);
}

// The PBX goes on inserting call records through the whole rebuild: before the
// kept rows are numbered, during their copy, before the second swap and right
// after it. Every record is in the final table, once, with the filename that
// the trigger gives; the old records are the run's.
TEST(OnlineCopy, RecordsInsertedAtEveryStageAreAllThereOnce) {
  const StatementBatch seeds = testSeedRows();
  const std::vector<std::string> setUp = {
      "INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) "
      "SELECT '2024-03-01' + INTERVAL seq SECOND, seq % 50, seq % 70, CONCAT('u.', seq), "
      "CONCAT('r', seq, '.wav') FROM seq_1_to_12000"};
  ScratchDatabase ran;
  fillCallRecords(ran, setUp);
  support::Captured run = prepared(ran, seeds);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  ScratchDatabase online;
  fillCallRecords(online, setUp);
  int inserted = 0;
  auto insertRecord = [&] {
    db::Connection pbx = online.connect();
    const std::string n = std::to_string(++inserted);
    if (!pbx.execute("INSERT INTO cdr (calldate, src, uniqueid, recordingfile) VALUES "
                     "('2024-06-01', 'pbx', 'pbx." + n + "', 'pbx-" + n + ".wav')")) {
      _exit(3);
    }
  };
  RebuildReport report;
  report.progress = [&](std::string_view, std::uint64_t, std::uint64_t) { insertRecord(); };
  report.line = [&](std::string_view line) {
    if (line.starts_with("Ставлю") || line.starts_with("Переношу")) insertRecord();
  };
  support::Captured onlineRun = preparedOnline(online, seeds, report);
  ASSERT_EQ(onlineRun.exitStatus, 0) << onlineRun.out << onlineRun.err;

  // The child inserted one record at each report: 2 before and between the
  // copy's statements (12,000 rows, 5000 a statement: 3 statements, more where
  // the copy slowed its pace on a busy machine), so 5 or more in all, then one
  // before and one after the second swap.
  const std::vector<std::vector<std::optional<std::string>>> pbx =
      online.rows("SELECT COUNT(*), COUNT(DISTINCT uniqueid), SUM(filename = recordingfile) "
                  "FROM cdr WHERE src = 'pbx'");
  ASSERT_EQ(pbx.size(), 1u);
  EXPECT_GE(std::stoi(pbx[0][0].value_or("0")), 7);
  EXPECT_EQ(pbx[0][1], pbx[0][0]) << "a record is there twice";
  EXPECT_EQ(pbx[0][2], pbx[0][0]) << "a record without its filename";
  online.exec("DELETE FROM cdr WHERE src = 'pbx'");
  const std::regex counter(" AUTO_INCREMENT=[0-9]+");
  EXPECT_EQ(std::regex_replace(everythingOf(online, "cdr"), counter, ""),
            std::regex_replace(everythingOf(ran, "cdr"), counter, ""));
  EXPECT_EQ(online.column("SHOW TABLES LIKE 'zorvak_mid_%'"), std::vector<std::string>{});
  EXPECT_EQ(online.column("SHOW TABLES LIKE 'zorvak_rows_%'"), std::vector<std::string>{});
  EXPECT_EQ(online.column("SHOW TABLES LIKE 'zorvak_new_%'"), std::vector<std::string>{});
}

// Where a run is killed: the rebuild's report says how far it has come.
struct KillPoint {
  const char* name;
  // Whether to die on this report: a line, or the copy's rows so far.
  std::function<bool(std::string_view line)> onLine = [](std::string_view) { return false; };
  std::function<bool(std::uint64_t copied, std::uint64_t total)> onProgress =
      [](std::uint64_t, std::uint64_t) { return false; };
  // Or the stage that the rebuild of cdr has just recorded, before its work.
  std::optional<Stage> atStage = std::nullopt;
};

void PrintTo(const KillPoint& each, std::ostream* out) { *out << each.name; }

class KilledOnline : public ::testing::TestWithParam<KillPoint> {};

// Killed anywhere in the rebuild, the run loses no row, and run again it
// finishes the job: the same database as the run's, nothing copied twice.
TEST_P(KilledOnline, RunAgainFinishesTheJob) {
  const StatementBatch seeds = testSeedRows();
  const std::vector<std::string> setUp = {
      kTwelveThousandCalls,
      "DELETE FROM cdr WHERE src = '7'",
      "INSERT INTO cdr (calldate, src, uniqueid, recordingfile) VALUES "
      "('2024-03-05', 'late', 'late.1', 'late.wav')"};
  ScratchDatabase ran;
  fillCallRecords(ran, setUp);
  support::Captured run = prepared(ran, seeds);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  ScratchDatabase online;
  fillCallRecords(online, setUp);
  const std::string original = everythingOf(online, "cdr");
  RebuildReport report;
  report.line = [&](std::string_view line) {
    if (GetParam().onLine(line)) raise(SIGKILL);
  };
  report.progress = [&](std::string_view, std::uint64_t copied, std::uint64_t total) {
    if (GetParam().onProgress(copied, total)) raise(SIGKILL);
  };
  report.stage = [&](std::string_view table, Stage stage) {
    if (table == "cdr" && GetParam().atStage == stage) raise(SIGKILL);
  };
  support::Captured killed = preparedOnline(online, seeds, report);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
  // Every original row is in one table or the other, untouched.
  if (!online.column("SHOW TABLES LIKE 'zorvak_old_cdr'").empty()) {
    std::string kept = everythingOf(online, "zorvak_old_cdr");
    kept.replace(kept.find("zorvak_old_cdr"), 14, "cdr");
    EXPECT_EQ(kept, original);
  } else {
    EXPECT_EQ(everythingOf(online, "cdr"), original);
  }

  support::Captured again = preparedOnline(online, seeds);
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_EQ(everything(online), everything(ran));
}

// The server stops dead (a crash, a power cut) in the middle of the copy, or
// right after the second swap: nothing is lost, and once the server is back,
// --online run again finishes the job.
TEST(OnlineAfterACrash, NothingIsLostAndTheNextRunFinishes) {
  const StatementBatch seeds = testSeedRows();
  const std::vector<std::string> setUp = {
      kTwelveThousandCalls};
  ScratchDatabase ran;
  fillCallRecords(ran, setUp);
  support::Captured run = prepared(ran, seeds);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  for (const bool midCopy : {true, false}) {
    SCOPED_TRACE(midCopy ? "in the middle of the copy" : "right after the second swap");
    support::PrivateServer server;
    ASSERT_TRUE(server.started()) << server.startLog();
    ScratchDatabase online(server.params());
    fillCallRecords(online, setUp);
    const std::string original = everythingOf(online, "cdr");
    auto crash = [&] { kill(server.pid(), SIGKILL); };
    RebuildReport report;
    report.progress = [&](std::string_view, std::uint64_t copied, std::uint64_t total) {
      if (midCopy && copied >= total / 2 && copied < total) crash();
    };
    report.line = [&](std::string_view line) {
      if (!midCopy && line.starts_with("Переношу")) crash();
    };
    support::Captured crashed = preparedOnline(online, seeds, report);
    EXPECT_EQ(crashed.exitStatus, 1) << crashed.out << crashed.err;
    ASSERT_TRUE(server.restart()) << server.startLog();
    online.reconnect();
    std::string kept = everythingOf(online, "zorvak_old_cdr");
    kept.replace(kept.find("zorvak_old_cdr"), 14, "cdr");
    EXPECT_EQ(kept, original);

    support::Captured again = preparedOnline(online, seeds);
    ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
    EXPECT_EQ(everything(online), everything(ran));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledOnline,
    ::testing::Values(
        KillPoint{.name = "beforeTheSwap",
                  .onLine = [](std::string_view line) { return line.starts_with("Перестраиваю"); }},
        KillPoint{.name = "rightAfterTheSwap",
                  .onProgress = [](std::uint64_t copied, std::uint64_t) { return copied == 0; }},
        // The copy hears of no row twice before its first statement: once
        // before the kept rows are numbered, once after.
        KillPoint{.name = "afterTheKeptRowsAreNumbered",
                  .onProgress =
                      [](std::uint64_t copied, std::uint64_t) {
                        static int beforeTheFirstRow = 0;
                        return copied == 0 && ++beforeTheFirstRow == 2;
                      }},
        KillPoint{.name = "inTheMiddleOfTheCopy",
                  .onProgress = [](std::uint64_t copied,
                                   std::uint64_t total) { return copied >= total / 2; }},
        KillPoint{.name = "afterTheCopyBeforeTheTrigger",
                  .onProgress = [](std::uint64_t copied,
                                   std::uint64_t total) { return copied == total; }},
        KillPoint{.name = "beforeTheIndexes",
                  .onLine = [](std::string_view line) { return line.starts_with("Строю индексы"); }},
        KillPoint{.name = "beforeTheSecondSwap",
                  .onLine = [](std::string_view line) { return line.starts_with("Ставлю"); }},
        KillPoint{.name = "rightAfterTheSecondSwap",
                  .onLine = [](std::string_view line) { return line.starts_with("Переношу"); }},
        // The trigger dropped on the kept table and not yet made on the live one.
        KillPoint{.name = "betweenDropTriggerAndCreateTrigger",
                  .onLine =
                      [](std::string_view line) {
                        return line.starts_with("Создаю триггер before_insert_cdr");
                      }},
        KillPoint{.name = "afterTheRebuild",
                  .onLine = [](std::string_view line) { return line.starts_with("Таблица"); }},
        // Right after each stage is recorded, before its work.
        KillPoint{.name = "atBuilding", .atStage = Stage::building},
        KillPoint{.name = "atSwapping", .atStage = Stage::swapping},
        KillPoint{.name = "atCopying", .atStage = Stage::copying},
        KillPoint{.name = "atIndexing", .atStage = Stage::indexing},
        KillPoint{.name = "atSecondSwap", .atStage = Stage::secondSwap},
        KillPoint{.name = "atMoving", .atStage = Stage::moving},
        KillPoint{.name = "atTrigger", .atStage = Stage::trigger},
        KillPoint{.name = "atFilling", .atStage = Stage::filling},
        KillPoint{.name = "atVerifying", .atStage = Stage::verifying}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

// A finished rebuild is recorded finished. The next --online (which the
// README advises after a run that stopped at docker) never copies the kept
// table again, whatever the PBX's housekeeping did meanwhile: the records a
// retention job deleted stay deleted, a corrected record stays corrected.
TEST(OnlineRecord, AFinishedRebuildIsNeverCopiedAgain) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase online;
  fillCallRecords(online, {kTwelveThousandCalls});
  support::Captured first = preparedOnline(online, seeds);
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  EXPECT_EQ(online.column("SELECT stage FROM zorvak_online_rebuilds WHERE table_name = 'cdr'"),
            std::vector<std::string>{"finished"});
  online.exec("DELETE FROM cdr ORDER BY id LIMIT 499");
  online.exec("UPDATE cdr SET dst = 'corrected' WHERE uniqueid = 'u.1000'");
  const std::string housekept = everything(online);

  support::Captured again = preparedOnline(online, seeds);
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("перестройку"), std::string::npos) << again.out;
  EXPECT_EQ(online.column("SELECT COUNT(*) FROM cdr"), std::vector<std::string>{"11501"});
  EXPECT_EQ(online.column("SELECT dst FROM cdr WHERE uniqueid = 'u.1000'"),
            std::vector<std::string>{"corrected"});
  EXPECT_EQ(everything(online), housekept);
}

// The database as the run leaves it but for the filename trigger, which an
// administrator dropped (or a run stopped before it made), and filename empty:
// cdr needs no rebuild, and --online makes the trigger and the back-fill on
// the live table. `ran`: the same database as the run left it.
void installedWithoutTheTrigger(ScratchDatabase& ran, ScratchDatabase& online,
                                const StatementBatch& seeds) {
  for (ScratchDatabase* each : {&ran, &online}) {
    fillCallRecords(*each, {kTwelveThousandCalls});
    support::Captured run = prepared(*each, seeds);
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  }
  online.execAll({"DROP TRIGGER before_insert_cdr", "UPDATE cdr SET filename = ''"});
}

// On a cdr that is not rebuilt, the trigger is made without ever standing in
// front of the PBX's inserts while a report reads the table, and filename is
// back-filled by id range: the PBX's insert goes through at once, and the
// database is the run's.
TEST(OnlineTrigger, OnATableNotRebuiltTheInsertsNeverQueueBehindIt) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase ran;
  ScratchDatabase online;
  installedWithoutTheTrigger(ran, online, seeds);
  if (HasFatalFailure()) return;

  LongRead report(online, "cdr", 3);
  // In this process: a child forked beside the report's thread could hang.
  auto run = std::async(std::launch::async, [&] {
    db::Connection conn = online.connect();
    return prepareDatabaseOnline(conn, seeds, online.name(), "F1", {});
  });
  // The run has recorded the trigger it is about to make (at most 2 s looked for).
  for (int tries = 0; tries < 200; ++tries) {
    if (!online.column("SHOW TABLES LIKE 'zorvak_online_rebuilds'").empty() &&
        !online.column("SELECT 1 FROM zorvak_online_rebuilds").empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  db::Connection pbx = online.connect();
  Status inserted = pbx.execute("INSERT INTO cdr (calldate, src, uniqueid, recordingfile) VALUES "
                                "('2024-03-05', 'pbx', 'pbx.1', 'pbx.wav')");
  EXPECT_FALSE(report.ended()) << "the insert waited for the report to end";
  ASSERT_TRUE(inserted) << inserted.error().text;
  EXPECT_TRUE(report.finish());
  Status done = run.get();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(online.column("SELECT filename FROM cdr WHERE uniqueid = 'pbx.1'"),
            std::vector<std::string>{"pbx.wav"});
  online.exec("DELETE FROM cdr WHERE uniqueid = 'pbx.1'");
  EXPECT_EQ(everything(online), everything(ran));
  EXPECT_EQ(online.column("SELECT stage FROM zorvak_online_rebuilds WHERE table_name = 'cdr'"),
            std::vector<std::string>{"finished"});
  EXPECT_EQ(online.column("SHOW TABLES LIKE 'zorvak_old_%'"), std::vector<std::string>{});
}

// Stopped once the trigger is made, before the back-fill ends: the steps would
// find the trigger and never fill filename. The record says where it stands:
// the run without --online stops on it, and the next --online fills the rest.
TEST(OnlineTrigger, AStopBeforeTheBackfillEndsIsFinishedByTheNextRun) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase ran;
  ScratchDatabase online;
  installedWithoutTheTrigger(ran, online, seeds);
  if (HasFatalFailure()) return;
  {
    db::Connection conn = online.connect();
    Status made = makeTriggerOnline(conn, "cdr");
    ASSERT_TRUE(made) << made.error().text;
  }
  EXPECT_EQ(online.column("SELECT stage FROM zorvak_online_rebuilds WHERE table_name = 'cdr'"),
            std::vector<std::string>{"filling"});

  support::Captured plain = prepared(online, seeds);
  EXPECT_EQ(plain.exitStatus, 1) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("Установка остановлена, в БД ничего не изменено: заполнение поля "
                           "filename таблицы cdr, начатое установкой с --online, не закончено "
                           "(этап filling).\nЧто делать: запустите установку с --online ещё раз: "
                           "она заполнит поле до конца.\n"),
            std::string::npos)
      << plain.out;

  support::Captured again = preparedOnline(online, seeds);
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_EQ(everything(online), everything(ran));
  EXPECT_EQ(online.column("SELECT stage FROM zorvak_online_rebuilds WHERE table_name = 'cdr'"),
            std::vector<std::string>{"finished"});
}

// The fixture's twelve thousand calls, prepared by the run in ran_, and as
// they were in online_, for --online to rebuild and be stopped on the way.
class TwelveThousandCallsRanAndOnline : public ::testing::Test {
 protected:
  void SetUp() override {
    fillCallRecords(ran_, {kTwelveThousandCalls});
    support::Captured run = prepared(ran_, seeds_);
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    fillCallRecords(online_, {kTwelveThousandCalls});
  }

  // The room that the copy sees: below the PBX's reserve once `full` says so.
  static std::function<std::optional<FreeRoom>()> roomUntil(std::function<bool()> full) {
    return [full]() -> std::optional<FreeRoom> {
      return FreeRoom{.directory = "/var/lib/mysql/",
                      .free = full() ? kRoomReserve - 1 : kRoomReserve * 10};
    };
  }

  const StatementBatch seeds_ = testSeedRows();
  ScratchDatabase ran_;
  ScratchDatabase online_;
};

// --online while the room on the server's disk runs out.
class OnlineRoomWatch : public TwelveThousandCallsRanAndOnline {};

// The copy watches the room on the server's disk: once less than the PBX's
// reserve is left, it stops where it stands, says what to do, and the next
// --online goes on from there; nothing is copied twice.
TEST_F(OnlineRoomWatch, TheCopyStopsOnAFillingDiskAndTheNextRunGoesOn) {
  std::uint64_t copied = 0;
  RebuildReport report;
  report.progress = [&](std::string_view, std::uint64_t rows, std::uint64_t) { copied = rows; };
  report.freeRoom = roomUntil([&] { return copied >= 5000; });
  support::Captured stopped = preparedOnline(online_, seeds_, report);
  EXPECT_EQ(stopped.exitStatus, 1) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("Копирование строк таблицы cdr остановлено: на диске сервера БД "
                             "(/var/lib/mysql/) свободно "),
            std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find("Что делать: освободите место и запустите установку с --online ещё "
                             "раз: она продолжит копирование с того места, где оно остановлено.\n"),
            std::string::npos)
      << stopped.out;
  const std::vector<std::string> stage =
      online_.column("SELECT CONCAT(stage, ' ', copied_rows) FROM zorvak_online_rebuilds");
  EXPECT_EQ(stage, std::vector<std::string>{"copying 5000"});

  support::Captured again = preparedOnline(online_, seeds_);
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_EQ(everything(online_), everything(ran_));
}

// A kept table without id is numbered a piece at a time, each piece its own
// transaction, held to the room watch as the copy is: stopped after its first
// piece, the next run goes on after the last numbered row, with pieces that
// fall elsewhere, and every row gets the id that the run's ADD id gives it.
TEST_F(OnlineRoomWatch, TheNumberingStopsBetweenPiecesAndTheNextRunGoesOn) {
  int asked = 0;
  RebuildReport report;
  report.numberingRows = 5000;
  report.freeRoom = roomUntil([&] { return ++asked > 1; });
  support::Captured stopped = preparedOnline(online_, seeds_, report);
  EXPECT_EQ(stopped.exitStatus, 1) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("Копирование строк таблицы cdr остановлено: на диске сервера БД "),
            std::string::npos)
      << stopped.out;
  EXPECT_EQ(online_.column("SELECT CONCAT(stage, ' ', copied_rows) FROM zorvak_online_rebuilds"),
            std::vector<std::string>{"copying 0"});
  EXPECT_EQ(online_.column("SELECT CONCAT(COUNT(*), ' ', MIN(zorvak_row), ' ', MAX(zorvak_row)) "
                           "FROM zorvak_rows_cdr"),
            std::vector<std::string>{"5000 1 5000"});

  RebuildReport again;
  again.numberingRows = 3000;
  support::Captured finished = preparedOnline(online_, seeds_, again);
  ASSERT_EQ(finished.exitStatus, 0) << finished.out << finished.err;
  EXPECT_EQ(everything(online_), everything(ran_));
}

// Killed while its swap waits for a report to let go of the table, a rebuild
// is recorded at its swap with the live table not renamed yet: the next run
// reads the rows it keeps from the live table, makes the swap and finishes.
class OnlineSwapStop : public TwelveThousandCallsRanAndOnline {};

TEST_F(OnlineSwapStop, BeforeTheRenameIsFinishedByTheNextRun) {
  db::Connection report = online_.connect();
  ASSERT_TRUE(report.execute("LOCK TABLES cdr READ"));
  support::Captured killed = support::runCaptured([&] {
    db::Connection conn = online_.connect();
    itimerval timer{};
    timer.it_value.tv_sec = 2;
    setitimer(ITIMER_REAL, &timer, nullptr);
    console::orFail(prepareDatabaseOnline(conn, seeds_, online_.name(), "F1", RebuildReport{}));
  });
  ASSERT_TRUE(report.execute("UNLOCK TABLES"));
  ASSERT_EQ(killed.signal, SIGALRM) << killed.out << killed.err;
  EXPECT_EQ(online_.column("SELECT stage FROM zorvak_online_rebuilds WHERE table_name = 'cdr'"),
            std::vector<std::string>{"swapping"});
  EXPECT_EQ(online_.column("SHOW TABLES LIKE 'zorvak_old_%'"), std::vector<std::string>{});

  support::Captured again = preparedOnline(online_, seeds_);
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_EQ(everything(online_), everything(ran_));
}

// At either swap the server's statistics thread may hold the rows of the new
// table's statistics (it writes them after a copy): the swap waits for them
// as InnoDB waits for any row, and is not refused, since a refused swap of two
// pairs the server may leave half made. Half made all the same (the live table
// renamed away, nothing in its place, as a run killed there would leave it),
// the live table is renamed back first and the swap made again. Either way,
// nothing is lost and the database is the run's.
TEST(OnlineSwapHalfMade, TheLiveTableIsPutBackAtOnceAndTheSwapMadeAgain) {
  struct Case {
    Stage at;
    const char* halfMade;  // the RENAME of the swap's first pair alone; none: statistics held
  };
  const Case cases[] = {
      {Stage::swapping, nullptr},
      {Stage::secondSwap, nullptr},
      {Stage::swapping, "RENAME TABLE cdr TO zorvak_old_cdr"},
      {Stage::secondSwap, "RENAME TABLE cdr TO zorvak_mid_cdr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(stageName(c.at)) + " " + (c.halfMade ? c.halfMade : "statistics"));
    const StatementBatch seeds = testSeedRows();
    ScratchDatabase ran;
    ScratchDatabase online;
    for (ScratchDatabase* each : {&ran, &online}) {
      each->execFixture("asterisk_cdr.sql");
      each->execAll(kCallRecords);
    }
    support::Captured run = prepared(ran, seeds);
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

    RebuildReport report;
    std::optional<db::Connection> statistics;
    std::thread release;
    report.stage = [&](std::string_view table, Stage stage) {
      if (table != "cdr" || stage != c.at) return;
      statistics.emplace(online.connect());
      if (c.halfMade != nullptr) {
        if (!statistics->execute(c.halfMade)) std::abort();
        return;
      }
      for (const char* sql : {"START TRANSACTION",
                              "SELECT * FROM mysql.innodb_table_stats WHERE database_name = "
                              "DATABASE() AND table_name LIKE '%cdr' FOR UPDATE",
                              "SELECT * FROM mysql.innodb_index_stats WHERE database_name = "
                              "DATABASE() AND table_name LIKE '%cdr' FOR UPDATE"}) {
        if (!statistics->execute(sql)) std::abort();
      }
      release = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        (void)statistics->execute("COMMIT");
      });
    };
    support::Captured onlineRun = support::runCaptured([&] {
      db::Connection conn = online.connect();
      Status done = prepareDatabaseOnline(conn, seeds, online.name(), "F1", report);
      if (release.joinable()) release.join();
      console::orFail(std::move(done));
    });
    ASSERT_EQ(onlineRun.exitStatus, 0) << onlineRun.out << onlineRun.err;
    EXPECT_EQ(everything(online), everything(ran));
  }
}

// Stopped at its swap, before the rename, and the PBX goes on meanwhile: it
// takes ids up to and past those the table beside was to count from, or its
// own upgrade adds a column. The next run swaps in nothing stale: the table
// beside counts from above the ids taken, or is built anew with the column,
// and every record is there once, the column's values with it.
TEST(StoppedAtTheSwap, WhatThePBXChangedMeanwhileIsNotLostAtTheSwap) {
  struct Case {
    const char* name;
    std::vector<std::string> meanwhile;  // <first> stands for the record's first_new_id
    const char* expectedRows;            // of the records src = 'pbx'
    std::vector<std::string> after;      // what the PBX sends after the run, each must work
  };
  const Case cases[] = {
      {"ids taken past the first new one",
       {"INSERT INTO cdr (id, calldate, src, uniqueid, recordingfile) VALUES "
        "(<first> + 5, '2024-06-01', 'pbx', 'pbx.1', 'pbx-1.wav')",
        "INSERT INTO cdr (calldate, src, uniqueid, recordingfile) VALUES "
        "('2024-06-01', 'pbx', 'pbx.2', 'pbx-2.wav')"},
       "2",
       {"INSERT INTO cdr (calldate, src, uniqueid, recordingfile) VALUES "
        "('2024-06-02', 'pbx', 'pbx.3', 'pbx-3.wav')"}},
      {"a column added by the PBX's upgrade",
       {"ALTER TABLE cdr ADD pbx_tag VARCHAR(20) NULL",
        "INSERT INTO cdr (calldate, src, uniqueid, recordingfile, pbx_tag) VALUES "
        "('2024-06-01', 'pbx', 'pbx.1', 'pbx-1.wav', 'tagged')"},
       "1",
       {"INSERT INTO cdr (calldate, src, uniqueid, recordingfile, pbx_tag) VALUES "
        "('2024-06-02', 'pbx', 'pbx.2', 'pbx-2.wav', 'tagged')"}},
  };
  const StatementBatch seeds = testSeedRows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase online;
    fillCallRecords(online, {kTwelveThousandCalls,
                             "ALTER TABLE cdr ADD id INT NOT NULL AUTO_INCREMENT PRIMARY KEY"});
    RebuildReport report;
    report.stage = [&](std::string_view table, Stage stage) {
      if (table == "cdr" && stage == Stage::swapping) raise(SIGKILL);
    };
    support::Captured killed = preparedOnline(online, seeds, report);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
    const std::string first =
        online.column("SELECT first_new_id FROM zorvak_online_rebuilds WHERE table_name = 'cdr'")[0];
    for (std::string statement : c.meanwhile) {
      if (const size_t at = statement.find("<first>"); at != std::string::npos) {
        statement.replace(at, 7, first);
      }
      online.exec(statement);
    }

    support::Captured again = preparedOnline(online, seeds);
    ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
    EXPECT_EQ(online.column("SELECT COUNT(*), COUNT(DISTINCT id) FROM cdr WHERE uniqueid LIKE 'u.%'"),
              std::vector<std::string>{"12000"});
    EXPECT_EQ(online.column("SELECT COUNT(*) FROM cdr WHERE src = 'pbx'"),
              std::vector<std::string>{c.expectedRows});
    EXPECT_EQ(online.column("SELECT COUNT(*) FROM cdr WHERE src = 'pbx' AND filename = recordingfile"),
              std::vector<std::string>{c.expectedRows});
    if (std::string(c.name).starts_with("a column")) {
      EXPECT_EQ(online.column("SELECT pbx_tag FROM cdr WHERE src = 'pbx'"),
                std::vector<std::string>{"tagged"});
    }
    for (const std::string& statement : c.after) online.exec(statement);
    EXPECT_EQ(online.column("SELECT COUNT(*) = COUNT(DISTINCT id) FROM cdr"),
              std::vector<std::string>{"1"});
  }
}

// An index that an administrator adds to the live table while --online
// waits at either swap goes with the table swapped in: the table the run
// leaves has it, next to every index the run's own table has.
TEST(OnlineIndexGained, AnIndexAddedBeforeEitherSwapIsOnTheTableTheRunLeaves) {
  const StatementBatch seeds = testSeedRows();
  for (const Stage at : {Stage::swapping, Stage::secondSwap}) {
    SCOPED_TRACE(stageName(at));
    ScratchDatabase ran;
    ScratchDatabase online;
    fillCallRecords(ran, {kTwelveThousandCalls});
    fillCallRecords(online, {kTwelveThousandCalls});
    support::Captured run = prepared(ran, seeds);
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    RebuildReport report;
    report.stage = [&](std::string_view table, Stage stage) {
      if (table != "cdr" || stage != at) return;
      db::Connection administrator = online.connect();
      if (!administrator.execute("ALTER TABLE cdr ADD INDEX by_dst_src (dst, src)")) std::abort();
    };
    support::Captured onlineRun = preparedOnline(online, seeds, report);
    ASSERT_EQ(onlineRun.exitStatus, 0) << onlineRun.out << onlineRun.err;
    std::map<std::string, std::vector<std::string>> expected = ran.indexes("cdr");
    expected["by_dst_src"] = {"dst", "src"};
    EXPECT_EQ(online.indexes("cdr"), expected);
  }
}

// A table that must be rebuilt again while the kept table of its earlier
// rebuild is there: --online refuses before it writes anything, and says to
// drop the kept table first.
TEST(OnlineRecord, ASecondRebuildWaitsForTheKeptTableOfTheFirstToGo) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase online;
  fillCallRecords(online, {kTwelveThousandCalls});
  support::Captured first = preparedOnline(online, seeds);
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  online.exec("ALTER TABLE cdr DROP COLUMN realsrc");
  const std::vector<std::string> tables = online.tables();
  const std::string before = everything(online);

  support::Captured again = preparedOnline(online, seeds);
  EXPECT_EQ(again.exitStatus, 1) << again.out << again.err;
  EXPECT_NE(again.out.find("Таблицу cdr нельзя перестроить без остановки: рядом ещё есть "
                           "zorvak_old_cdr от прежней перестройки."),
            std::string::npos)
      << again.out;
  EXPECT_EQ(online.tables(), tables);
  EXPECT_EQ(everything(online), before);
}

// Where a stopped --online is found by the run without it: the working table
// that must be there, and where --online was killed.
struct Stopped {
  const char* name;
  const char* leftOver;
  KillPoint killed;
};

void PrintTo(const Stopped& each, std::ostream* out) { *out << each.name; }

class StoppedOnline : public ::testing::TestWithParam<Stopped> {};

// What a stopped --online left stops the run without --online before it
// writes anything, with what to do; --online run again then finishes it.
TEST_P(StoppedOnline, StopsTheRunWithoutOnlineBeforeAnyWrite) {
  const StatementBatch seeds = testSeedRows();
  const std::vector<std::string> setUp = {kTwelveThousandCalls};
  ScratchDatabase ran;
  fillCallRecords(ran, setUp);
  support::Captured run = prepared(ran, seeds);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  ScratchDatabase online;
  fillCallRecords(online, setUp);
  RebuildReport report;
  const KillPoint& point = GetParam().killed;
  report.line = [&](std::string_view line) {
    if (point.onLine(line)) raise(SIGKILL);
  };
  report.progress = [&](std::string_view, std::uint64_t copied, std::uint64_t total) {
    if (point.onProgress(copied, total)) raise(SIGKILL);
  };
  support::Captured killed = preparedOnline(online, seeds, report);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;

  {
    db::Connection conn = online.connect();
    Result<std::vector<UnfinishedRebuild>> unfinished = unfinishedRebuilds(conn);
    ASSERT_TRUE(unfinished) << unfinished.error().text;
    ASSERT_EQ(unfinished->size(), 1u);
    EXPECT_EQ(unfinished->front().table, "cdr");
    EXPECT_TRUE(unfinished->front().stage.has_value());
    const std::vector<std::string>& leftOver = unfinished->front().leftOver;
    EXPECT_NE(std::find(leftOver.begin(), leftOver.end(), GetParam().leftOver), leftOver.end());
  }
  const std::vector<std::string> tables = online.tables();
  std::string before;
  for (const std::string& table : tables) before += everythingOf(online, table);

  support::Captured plain = prepared(online, seeds);
  EXPECT_EQ(plain.exitStatus, 1) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("Установка остановлена, в БД ничего не изменено: перестройка таблицы "
                           "cdr, начатая установкой с --online, не закончена"),
            std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("Что делать: запустите установку с --online ещё раз: она закончит "
                           "перестройку.\n"),
            std::string::npos)
      << plain.out;
  EXPECT_EQ(online.tables(), tables);
  std::string after;
  for (const std::string& table : online.tables()) after += everythingOf(online, table);
  EXPECT_EQ(after, before);

  support::Captured again = preparedOnline(online, seeds);
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_EQ(everything(online), everything(ran));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, StoppedOnline,
    ::testing::Values(
        Stopped{.name = "kept",
                .leftOver = "zorvak_old_cdr",
                .killed = {.name = "rightAfterTheSwap",
                           .onProgress = [](std::uint64_t copied,
                                            std::uint64_t) { return copied == 0; }}},
        Stopped{.name = "numbered",
                .leftOver = "zorvak_rows_cdr",
                .killed = {.name = "inTheMiddleOfTheCopy",
                           .onProgress = [](std::uint64_t copied,
                                            std::uint64_t total) { return copied >= total / 2; }}},
        Stopped{.name = "mid",
                .leftOver = "zorvak_mid_cdr",
                .killed = {.name = "rightAfterTheSecondSwap",
                           .onLine =
                               [](std::string_view line) { return line.starts_with("Переношу"); }}}),
    [](const ::testing::TestParamInfo<Stopped>& info) { return std::string(info.param.name); });

// --online killed right after its second swap, with one record of the PBX's
// ('pbx', written during the copy) set aside in zorvak_mid_cdr, not yet moved.
void stopWithARecordSetAside(ScratchDatabase& online, const StatementBatch& seeds) {
  fillCallRecords(online, {kTwelveThousandCalls});
  RebuildReport report;
  bool written = false;
  report.progress = [&](std::string_view, std::uint64_t copied, std::uint64_t) {
    if (copied == 0 || written) return;
    written = true;
    db::Connection pbx = online.connect();
    if (!pbx.execute("INSERT INTO cdr (calldate, src, uniqueid, recordingfile) VALUES "
                     "('2024-06-01', 'pbx', 'pbx.1', 'pbx-1.wav')")) {
      _exit(3);
    }
  };
  report.line = [&](std::string_view line) {
    if (line.starts_with("Переношу")) raise(SIGKILL);
  };
  support::Captured killed = preparedOnline(online, seeds, report);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
}

// A record that the PBX wrote during the copy and that cannot be placed in
// the live table (its id taken there meanwhile) stops the run with what to
// do; the table that holds it is not dropped. Put right, --online finishes.
TEST(OnlineMove, ARecordThatCannotBePlacedStopsTheRunAndNothingIsDropped) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase online;
  ASSERT_NO_FATAL_FAILURE(stopWithARecordSetAside(online, seeds));
  const std::vector<std::string> id = online.column("SELECT id FROM zorvak_mid_cdr");
  ASSERT_EQ(id.size(), 1u);
  online.exec("INSERT INTO cdr (id, calldate, src, uniqueid) VALUES (" + id[0] +
              ", '2024-07-01', 'other', 'other.1')");
  const std::string setAside = everythingOf(online, "zorvak_mid_cdr");

  support::Captured stopped = preparedOnline(online, seeds);
  EXPECT_EQ(stopped.exitStatus, 1) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("не встаёт в таблицу cdr: там уже есть запись с тем же ключом. "
                             "Ничего не удалено."),
            std::string::npos)
      << stopped.out;
  EXPECT_EQ(everythingOf(online, "zorvak_mid_cdr"), setAside);

  online.exec("DELETE FROM cdr WHERE uniqueid = 'other.1'");
  support::Captured again = preparedOnline(online, seeds);
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_EQ(online.column("SELECT CONCAT_WS(' ', COUNT(*), SUM(filename = recordingfile)) FROM "
                          "cdr WHERE src = 'pbx'"),
            std::vector<std::string>{"1 1"});
  EXPECT_EQ(online.column("SHOW TABLES LIKE 'zorvak_mid_%'"), std::vector<std::string>{});
}

// The records set aside go over column by column, by name: an invisible column
// keeps its value, and a column that the live table lacks (added to the table
// set aside while the run was stopped) stops the run with what to do before
// anything is moved or dropped; once the live table has it, the next run moves
// the record with its value.
TEST(OnlineMove, EachColumnGoesOverByNameAndOneTheLiveTableLacksStopsTheRun) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase online;
  ASSERT_NO_FATAL_FAILURE(stopWithARecordSetAside(online, seeds));
  online.exec("ALTER TABLE zorvak_mid_cdr ADD COLUMN pbx_note VARCHAR(20) INVISIBLE");
  online.exec("UPDATE zorvak_mid_cdr SET pbx_note = 'kept'");

  support::Captured stopped = preparedOnline(online, seeds);
  EXPECT_EQ(stopped.exitStatus, 1) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("В таблице zorvak_mid_cdr есть поле pbx_note, которого нет в cdr: её "
                             "записи не перенести без потерь. Ничего не удалено.\nДобавьте поле "
                             "pbx_note в cdr и запустите установку с --online ещё раз.\n"),
            std::string::npos)
      << stopped.out;
  EXPECT_EQ(online.column("SELECT CONCAT_WS(' ', src, pbx_note) FROM zorvak_mid_cdr"),
            std::vector<std::string>{"pbx kept"});
  EXPECT_EQ(online.column("SELECT COUNT(*) FROM cdr WHERE src = 'pbx'"),
            std::vector<std::string>{"0"});

  online.exec("ALTER TABLE cdr ADD COLUMN pbx_note VARCHAR(20) INVISIBLE");
  support::Captured again = preparedOnline(online, seeds);
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_EQ(online.column("SELECT CONCAT_WS(' ', pbx_note, filename = recordingfile) FROM cdr "
                          "WHERE src = 'pbx'"),
            std::vector<std::string>{"kept 1"});
  EXPECT_EQ(online.column("SHOW TABLES LIKE 'zorvak_mid_%'"), std::vector<std::string>{});
}

std::string firstDifferentLine(const std::string& got, const std::string& expected);

// A UNIQUE key of the live table is on the table that takes the PBX's records
// from the first swap on: a writer that counts on it finds it there, and a
// duplicate is refused as before. The database is then the run's.
TEST(OnlineCopy, AUniqueKeyStaysOnTheTableThePBXWrites) {
  const StatementBatch seeds = testSeedRows();
  const std::vector<std::string> setUp = {kTwelveThousandCalls,
                                          "ALTER TABLE cdr ADD UNIQUE KEY `one_call` (uniqueid)"};
  ScratchDatabase ran;
  fillCallRecords(ran, setUp);
  support::Captured run = prepared(ran, seeds);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  ScratchDatabase online;
  fillCallRecords(online, setUp);
  RebuildReport report;
  bool tried = false;
  report.progress = [&](std::string_view, std::uint64_t copied, std::uint64_t) {
    if (copied != 0 || tried) return;
    tried = true;
    db::Connection pbx = online.connect();
    if (!pbx.execute("INSERT INTO cdr (calldate, src, uniqueid) VALUES ('2024-06-01', 'pbx', "
                     "'twice')")) {
      _exit(3);
    }
    Status again = pbx.execute("INSERT INTO cdr (calldate, src, uniqueid) VALUES ('2024-06-01', "
                               "'pbx', 'twice')");
    if (again || again.error().code != 1062) _exit(4);
  };
  support::Captured onlineRun = preparedOnline(online, seeds, report);
  ASSERT_EQ(onlineRun.exitStatus, 0) << onlineRun.out << onlineRun.err;
  EXPECT_EQ(online.column("SELECT COUNT(*) FROM cdr WHERE uniqueid = 'twice'"),
            std::vector<std::string>{"1"});
  online.exec("DELETE FROM cdr WHERE src = 'pbx'");
  EXPECT_EQ(firstDifferentLine(everything(online), everything(ran)), "");
}

// The verification looks at every value the copy wrote: a copied row changed
// in one byte, two numbered rows whose ids were swapped, a filename not filled
// from its recordingfile each stop the run at the verification.
// The checksums read a table 100,000 rows of its key at a time: over more
// rows than that, equal tables agree, every row is counted once, and a value
// changed on either side of a piece's bound is found. Rows above the kept ones
// (written after the swap) are not compared.
TEST(OnlineVerification, ReadsATableInPiecesAndMissesNoRow) {
  ScratchDatabase scratch;
  scratch.execAll({"CREATE TABLE zorvak_old_cdr (id INT PRIMARY KEY, src VARCHAR(80)) ENGINE=InnoDB",
                   "INSERT INTO zorvak_old_cdr SELECT seq * 2, CONCAT('s', seq) FROM "
                   "seq_1_to_250000",
                   "CREATE TABLE zorvak_new_cdr LIKE zorvak_old_cdr",
                   "INSERT INTO zorvak_new_cdr SELECT * FROM zorvak_old_cdr",
                   "INSERT INTO zorvak_new_cdr VALUES (600000, 'above the kept ids')"});
  const RowCopy copy{.table = "cdr",
                     .into = "zorvak_new_cdr",
                     .columns = {"id", "src"},
                     .zeroed = {},
                     .numbered = false,
                     .fillsFilename = false,
                     .keptRows = 250000,
                     .keptTopId = 500000};
  db::Connection conn = scratch.connect();
  Status same = verifyCopy(conn, copy);
  ASSERT_TRUE(same) << same.error().text;
  // The 100,000th row (id 200,000) ends the first piece; the next one begins the second.
  for (const char* id : {"200000", "200002", "500000"}) {
    SCOPED_TRACE(id);
    scratch.exec(std::string("UPDATE zorvak_new_cdr SET src = 'changed' WHERE id = ") + id);
    Status found = verifyCopy(conn, copy);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().text.find("differs (values): 250000 rows, checksums "),
              std::string::npos)
        << found.error().text;
    EXPECT_NE(found.error().text.find(" kept, 250000 rows, checksums "), std::string::npos)
        << found.error().text;
    scratch.exec(std::string("UPDATE zorvak_old_cdr o JOIN zorvak_new_cdr c USING (id) SET "
                             "c.src = o.src WHERE id = ") + id);
  }
}

// The copy is verified before it is swapped in, while nobody else writes
// it: a copy that differs from the kept rows stops the run with what to do,
// the live table untouched, and is thrown away; the next run copies anew and
// finishes.
TEST(OnlineVerification, FindsAChangedValueANumberingAndAFilename) {
  struct Case {
    const char* name;
    std::vector<std::string> tamper;  // on the copy, before its indexes are built
    const char* found;
  };
  const Case cases[] = {
      {"a value", {"UPDATE zorvak_new_cdr SET uniqueid = 'U.100' WHERE uniqueid = 'u.100'"},
       "differs (values)"},
      {"the numbering",
       {"UPDATE zorvak_new_cdr SET id = 99999 WHERE id = 10",
        "UPDATE zorvak_new_cdr SET id = 10 WHERE id = 11",
        "UPDATE zorvak_new_cdr SET id = 11 WHERE id = 99999"},
       "differs (numbering)"},
      {"a filename", {"UPDATE zorvak_new_cdr SET filename = '' WHERE uniqueid = 'u.101'"},
       "differs (values)"},
  };
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase ran;
  fillCallRecords(ran, {kTwelveThousandCalls});
  support::Captured run = prepared(ran, seeds);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase online;
    fillCallRecords(online, {kTwelveThousandCalls});
    RebuildReport report;
    report.stage = [&](std::string_view, Stage stage) {
      if (stage == Stage::indexing) raise(SIGKILL);
    };
    support::Captured killed = preparedOnline(online, seeds, report);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
    online.exec("SET SESSION sql_mode = ''");
    online.execAll(c.tamper);
    support::Captured again = preparedOnline(online, seeds);
    EXPECT_EQ(again.exitStatus, 1) << again.out << again.err;
    EXPECT_NE(again.out.find("Что делать: запустите установку с --online ещё раз: она скопирует "
                             "строки zorvak_old_cdr заново."),
              std::string::npos)
        << again.out << again.err;
    EXPECT_EQ(again.out.find("differs"), std::string::npos) << again.out;
    EXPECT_NE(again.err.find(c.found), std::string::npos) << again.err;
    EXPECT_EQ(online.column("SELECT stage FROM zorvak_online_rebuilds"),
              std::vector<std::string>{"copying"});
    support::Captured last = preparedOnline(online, seeds);
    ASSERT_EQ(last.exitStatus, 0) << last.out << last.err;
    EXPECT_EQ(firstDifferentLine(everything(online), everything(ran)), "");
  }
}

// The copy holds back for an insert of the PBX that runs longer than 100 ms,
// never for the redo log, however full, on a server that flushes ahead or not.
TEST(HeldBackBy, ASlowInsertAndNeverTheRedoLog) {
  using std::chrono::milliseconds;
  struct Case {
    ServerLoad load;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {{.redoUsed = 100, .redoMost = 1000, .longestInsert = milliseconds(3)}, std::nullopt},
      {{.redoUsed = 501, .redoMost = 1000}, std::nullopt},
      {{.redoUsed = 875, .redoMost = 1000}, std::nullopt},
      {{.redoUsed = 990, .redoMost = 1000}, std::nullopt},
      {{.redoUsed = 900, .redoMost = 0}, std::nullopt},
      {{.longestInsert = milliseconds(100)}, std::nullopt},
      {{.longestInsert = milliseconds(101)}, "an insert has run for 101 ms"},
      {{.redoUsed = 990, .redoMost = 1000, .longestInsert = milliseconds(250)},
       "an insert has run for 250 ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(heldBackBy(c.load), c.reason);
}

// The numbering of a kept table without id reads each kept row once, however
// many pieces it takes: the server's count of the session's row reads grows
// with the rows, at either size and for either engine, and every row gets the
// number of its place in the order in which the server reads the table.
TEST(NumberingReads, EachKeptRowOnceAtEitherSize) {
  for (const char* engine : {"MyISAM", "InnoDB"}) {
    std::vector<std::uint64_t> reads;
    for (std::uint64_t rows : {4000u, 16000u}) {
      ScratchDatabase scratch;
      scratch.exec(std::string("CREATE TABLE zorvak_old_cdr (calldate DATETIME, src VARCHAR(80), "
                               "f TEXT CHARACTER SET latin1, t TIMESTAMP NULL) ENGINE=") + engine);
      scratch.exec("INSERT INTO zorvak_old_cdr SELECT '2024-05-01' + INTERVAL seq MINUTE, "
                   "IF(seq % 7 = 0, NULL, CONCAT('s', seq)), CONCAT(CHAR(233), seq), "
                   "IF(seq % 3 = 0, NULL, '2024-10-27 01:30:00') FROM seq_1_to_" +
                   std::to_string(rows) + " ORDER BY seq % 13, seq");
      db::Connection conn = scratch.connect();
      const RowCopy copy{.table = "cdr", .into = "zorvak_new_cdr", .columns = {}, .zeroed = {},
                         .numbered = true,
                         .fillsFilename = false, .keptRows = rows,
                         .keptTopId = static_cast<std::int64_t>(rows)};
      auto readsSoFar = [&] {
        Result<db::RowSet> status = conn.query(
            "SELECT SUM(VARIABLE_VALUE) FROM information_schema.SESSION_STATUS WHERE "
            "VARIABLE_NAME LIKE 'HANDLER\\_READ\\_%'");
        EXPECT_TRUE(status && status->next());
        return std::stoull(status->text(0).value());
      };
      const std::uint64_t before = readsSoFar();
      std::uint64_t heard = 0;
      Result<CopySource> source =
          copySource(conn, copy, {"calldate", "src", "f", "t"}, [] { return Status{}; }, 500,
                     [&](std::uint64_t numbered) { heard = numbered; });
      ASSERT_TRUE(source) << source.error().text;
      reads.push_back(readsSoFar() - before);
      // Twice the rows at most: the waits for the server between pieces read
      // the server's process list, a row a connection, which other tests fill;
      // a walk that read the rows before each piece again would read 32 times
      // the table's half at 16,000 rows.
      EXPECT_LE(reads.back(), 2 * rows) << engine << " " << rows;
      EXPECT_EQ(heard, rows);
      EXPECT_EQ(source->table, "zorvak_rows_cdr");
      EXPECT_EQ(scratch.column("SELECT CONCAT(COUNT(*), ' ', SUM(CRC32(CONCAT_WS('/', "
                               "zorvak_row, calldate, IFNULL(src, 'N'), HEX(f), IFNULL(t, "
                               "'N'))))) FROM zorvak_rows_cdr"),
                scratch.column("SELECT CONCAT(COUNT(*), ' ', SUM(CRC32(CONCAT_WS('/', n, "
                               "calldate, IFNULL(src, 'N'), HEX(f), IFNULL(t, 'N'))))) FROM "
                               "(SELECT @n := @n + 1 AS n, k.* FROM zorvak_old_cdr k, (SELECT "
                               "@n := 0) z) AS numbered"))
          << engine << " " << rows;
    }
    ASSERT_EQ(reads.size(), 2u);
    // Four times the rows, about four times the reads (the reads of the
    // server's load before each piece among them): reading the table up to
    // each piece's start again would take over ten times as many here.
    EXPECT_LE(reads[1], reads[0] * 9 / 2) << engine << ": " << reads[0] << " then " << reads[1];
    EXPECT_GE(reads[1], reads[0] * 3) << engine << ": " << reads[0] << " then " << reads[1];
  }
}

// On a server as Debian installs it (innodb_max_dirty_pages_pct_lwm = 0: it
// flushes no page before its redo log nears its own flush point) with its
// redo log already over half full from other work, the rebuild does not wait
// for a flushing that will not come: its holds are under a tenth of its time,
// and it leaves what the run leaves.
TEST(OnlineOnAServerAtItsDefaults, HoldsUnderATenthWithTheRedoLogOverHalf) {
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase ran;
  fillCallRecords(ran, {kTwelveThousandCalls});
  support::Captured run = prepared(ran, seeds);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  support::PrivateServer server(
      {"--innodb-log-file-size=16M", "--innodb-max-dirty-pages-pct-lwm=0"});
  ASSERT_TRUE(server.started()) << server.startLog();
  ScratchDatabase online(server.params());
  fillCallRecords(online, {kTwelveThousandCalls});
  // Other work fills the redo log past half, short of the server's own flush point.
  online.exec("CREATE TABLE other_work (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(250)) "
              "ENGINE=InnoDB");
  db::Connection conn = online.connect();
  auto fill = [&]() -> std::uint64_t {
    Result<ServerLoad> load = readServerLoad(conn);
    EXPECT_TRUE(load && load->redoMost > 0);
    return load ? load->redoUsed * 100 / std::max<std::uint64_t>(1, load->redoMost) : 100;
  };
  for (int round = 0; round < 400 && fill() < 60; ++round) {
    online.exec("INSERT INTO other_work (v) SELECT REPEAT(CHAR(65 + seq % 26), 250) FROM "
                "seq_1_to_500");
  }
  const std::uint64_t before = fill();
  ASSERT_GT(before, 50u);
  ASSERT_LT(before, 87u);

  // In this process, so that its holds are summed where the test reads them.
  const HoldSum heldBefore = heldInAll();
  const auto started = std::chrono::steady_clock::now();
  Status again;
  {
    db::Connection rebuilding = online.connect();
    again = prepareDatabaseOnline(rebuilding, seeds, online.name(), "F1", {});
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(again) << again.error().text;
  const HoldSum heldAfter = heldInAll();
  const std::chrono::milliseconds held = heldAfter.total - heldBefore.total;
  EXPECT_LE(held * 10, took) << "held " << held.count() << " ms in " << heldAfter.count - heldBefore.count
                             << " holds of a rebuild of " << took.count()
                             << " ms, the redo log " << before << "% full before it; the longest: "
                             << heldAfter.longestWhy;
  online.exec("DROP TABLE other_work");
  EXPECT_EQ(everything(online), everything(ran));
}

// Each piece of the numbering writes no more than an eighth of the redo log,
// by what the last piece wrote a row; within 1,000 rows and the most asked.
TEST(NextNumberingRows, AnEighthOfTheRedoLogByTheLastPiece) {
  struct Case {
    std::uint64_t redoMost, written, rows;
    std::size_t most, next;
  };
  const Case cases[] = {
      {96'000'000, 30'000'000, 100'000, 100'000, 40'000},  // 300 bytes a row
      {96'000'000, 6'000'000, 100'000, 100'000, 100'000},  // 60 a row: all the most asked
      {8'000'000, 800'000'000, 100'000, 100'000, 1000},    // 8000 a row: 125, made 1000
      {96'000'000, 30'000'000, 100'000, 500, 500},         // never above the most asked
      {0, 30'000'000, 100'000, 100'000, 100'000},          // no redo log told
      {96'000'000, 0, 100'000, 100'000, 100'000},          // nothing written
  };
  for (const Case& c : cases) {
    const ServerLoad load{.redoUsed = 0, .redoMost = c.redoMost};
    EXPECT_EQ(nextNumberingRows(load, c.written, c.rows, c.most), c.next)
        << c.redoMost << " " << c.written << " " << c.rows << " " << c.most;
  }
}

// The server's own figures are read: the redo log's on InnoDB, and an insert
// that another session of the database has kept running (held by a lock).
TEST(ServerLoadRead, TellsTheRedoLogAndTheLongestInsert) {
  ScratchDatabase scratch;
  scratch.exec("CREATE TABLE cdr (id INT PRIMARY KEY) ENGINE=InnoDB");
  db::Connection holder = scratch.connect();
  ASSERT_TRUE(holder.execute("LOCK TABLES cdr WRITE"));
  db::Connection pbx = scratch.connect();
  auto inserted = std::async(std::launch::async, [&] {
    return pbx.execute("INSERT INTO cdr VALUES (1)");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  db::Connection conn = scratch.connect();
  Result<ServerLoad> load = readServerLoad(conn);
  ASSERT_TRUE(holder.execute("UNLOCK TABLES"));
  EXPECT_TRUE(inserted.get());
  ASSERT_TRUE(load) << load.error().text;
  EXPECT_GT(load->redoMost, 0u);
  EXPECT_GT(load->redoWritten, 0u);
  EXPECT_GE(load->longestInsert, std::chrono::milliseconds(300));
  EXPECT_NE(heldBackBy(*load), std::nullopt);
}

TEST(CopyPace, HalvesOverTheTargetAndGrowsBackUnderIt) {
  using std::chrono::milliseconds;
  CopyPace pace{.rows = 5000, .most = 5000};
  pace.after("cdr", milliseconds(300));
  EXPECT_EQ(pace.rows, 5000u);
  pace.after("cdr", milliseconds(600));
  EXPECT_EQ(pace.rows, 2500u);
  pace.after("cdr", milliseconds(900));
  EXPECT_EQ(pace.rows, 1250u);
  pace.after("cdr", milliseconds(200));
  EXPECT_EQ(pace.rows, 1250u);
  pace.after("cdr", milliseconds(50));
  EXPECT_EQ(pace.rows, 2500u);
  pace.after("cdr", milliseconds(50));
  pace.after("cdr", milliseconds(50));
  EXPECT_EQ(pace.rows, 5000u);
  CopyPace slowest{.rows = 150, .most = 5000};
  slowest.after("cdr", milliseconds(510));
  EXPECT_EQ(slowest.rows, 100u);
}

// The first line where two texts differ, with its neighbours, or nothing.
std::string firstDifferentLine(const std::string& got, const std::string& expected) {
  std::istringstream a(got);
  std::istringstream b(expected);
  std::string lineA;
  std::string lineB;
  for (int number = 1;; ++number) {
    const bool moreA = static_cast<bool>(std::getline(a, lineA));
    const bool moreB = static_cast<bool>(std::getline(b, lineB));
    if (!moreA && !moreB) return "";
    if (moreA != moreB || lineA != lineB) {
      return "line " + std::to_string(number) + ":\n got:      " + (moreA ? lineA : "(end)") +
             "\n expected: " + (moreB ? lineB : "(end)");
    }
  }
}

// What the soak's child kills when its timer fires: itself, as an operator's
// kill -9 would, or the database server, as a crash would. Set before the
// child starts, read by its signal handler.
volatile sig_atomic_t soakServerPid = 0;

void killAtRandomMoment(int) {
  if (soakServerPid != 0) {
    kill(soakServerPid, SIGKILL);
  } else {
    raise(SIGKILL);
  }
}

// A PBX of its own process, writing a call record every 10 ms the whole time,
// whatever the installer is doing or whether it runs at all: from the first
// swap on (records written before it would be numbered with the kept rows, as
// the run numbers them, and shift the ids after them). Each record the server
// acknowledged is named in `writtenFile`; a server gone meanwhile is tried
// again. Stopped with SIGKILL.
pid_t startPbxWriter(const ScratchDatabase& online, const std::string& writtenFile) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const std::string swapped = "SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                              "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'zorvak_old_cdr'";
  bool writing = false;
  for (int written = 0;; usleep(20'000)) {
    std::optional<db::Connection> pbx;
    try {
      pbx.emplace(online.connect());
    } catch (const std::exception&) {
      continue;
    }
    while (!writing) {
      Result<db::RowSet> rows = pbx->query(swapped);
      if (!rows || !rows->next()) break;
      Result<std::string> count = rows->text(0);
      if (!count) break;
      writing = *count != "0";
      if (!writing) usleep(5'000);
    }
    while (writing) {
      const std::string id = "pbxw." + std::to_string(++written);
      if (!pbx->execute("INSERT INTO cdr (calldate, src, uniqueid, recordingfile) VALUES "
                        "('2024-06-01', 'pbx', '" + id + "', '" + id + ".wav')")) {
        break;
      }
      std::ofstream(writtenFile, std::ios::app) << id << "\n";
      usleep(10'000);
    }
  }
}

TEST(TriggerRetargeted, PutsTheTriggerOnAnotherTableAndKeepsTheRestOfItsText) {
  struct Case {
    const char* statement;
    std::optional<std::string_view> name;
    const char* expected;  // empty: refused
  };
  const Case cases[] = {
      {"CREATE DEFINER=`root`@`localhost` TRIGGER before_insert_cdr BEFORE INSERT ON cdr FOR "
       "EACH ROW SET NEW.a = 'ON cdr'",
       std::nullopt,
       "CREATE DEFINER=`root`@`localhost` TRIGGER before_insert_cdr BEFORE INSERT ON "
       "`zorvak_new_cdr` FOR EACH ROW SET NEW.a = 'ON cdr'"},
      {"CREATE DEFINER=`a b`@`%` TRIGGER `asterisk`.`before_insert_cdr` before insert on "
       "`asterisk`.`cdr`\n  FOR EACH ROW BEGIN SET NEW.filename=NEW.recordingfile; END",
       kInterimTrigger,
       "CREATE DEFINER=`a b`@`%` TRIGGER `zorvak_mid_before_insert_cdr` before insert on "
       "`zorvak_new_cdr`\n  FOR EACH ROW BEGIN SET NEW.filename=NEW.recordingfile; END"},
      {filenameTrigger().sql.c_str(), std::nullopt,
       "\n\t\t\t\t\tCREATE TRIGGER before_insert_cdr BEFORE INSERT ON `zorvak_new_cdr`  FOR EACH "
       "ROW \n\t\t\t\t\tBEGIN \n\t\t\t\t\tSET NEW.filename=NEW.recordingfile; \n\t\t\t\t\tEND "},
      {"CREATE OR REPLACE DEFINER='x'@'h' /* note */ TRIGGER IF NOT EXISTS t AFTER UPDATE ON "
       "cdr FOR EACH ROW SET @a = 1",
       std::nullopt,
       "CREATE OR REPLACE DEFINER='x'@'h' /* note */ TRIGGER IF NOT EXISTS t AFTER UPDATE ON "
       "`zorvak_new_cdr` FOR EACH ROW SET @a = 1"},
      {"CREATE VIEW v AS SELECT 1", std::nullopt, ""},
      {"CREATE TRIGGER t ON cdr", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    Result<std::string> made = triggerRetargeted(c.statement, c.name, "zorvak_new_cdr");
    if (std::string_view(c.expected).empty()) {
      EXPECT_FALSE(made);
      continue;
    }
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(*made, c.expected);
  }
}

// SHOW CREATE TRIGGER of before_insert_cdr: its sql_mode, its statement with
// the table it stands on written `cdr` (and one blank after it: the server's
// RENAME TABLE writes the table's name so), its client character set and its
// connection collation.
std::vector<std::string> triggerAsShown(ScratchDatabase& scratch) {
  if (scratch.column("SELECT 1 FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() "
                     "AND TRIGGER_NAME = 'before_insert_cdr'").empty()) {
    return {"no trigger"};
  }
  const auto rows = scratch.rows("SHOW CREATE TRIGGER before_insert_cdr");
  if (rows.size() != 1) return {"no trigger"};
  const std::string statement = std::regex_replace(
      rows[0][2].value_or(""), std::regex(" ON `?(zorvak_new_)?cdr`? +"), " ON `cdr` ");
  return {rows[0][1].value_or(""), statement, rows[0][3].value_or(""), rows[0][4].value_or("")};
}

// The trigger a cdr has when --online rebuilds it.
struct TriggerKind {
  const char* name;
  std::vector<std::string> setUp;  // after the call records; run on a latin1 connection
  // Every record the PBX writes shows the trigger's effect, once.
  const char* effect;
};
void PrintTo(const TriggerKind& each, std::ostream* out) { *out << each.name; }

// A cdr as an earlier installation left it: with id and filename, filled.
const std::vector<std::string> kInstalledBefore = {
    "ALTER TABLE cdr ADD id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, ADD filename VARCHAR(255) "
    "NOT NULL DEFAULT ''",
    "UPDATE cdr SET filename = recordingfile"};

std::vector<std::string> withInstalledBefore(std::vector<std::string> more) {
  std::vector<std::string> all = kInstalledBefore;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

const TriggerKind kTriggerKinds[] = {
    {"none: the run makes its own",
     {"ALTER TABLE cdr ADD id INT NOT NULL AUTO_INCREMENT PRIMARY KEY"},
     "filename = recordingfile"},
    {"the run's own, from an earlier installation",
     withInstalledBefore({filenameTrigger().sql}),
     "filename = recordingfile"},
    // Another definer, a sql_mode in which || joins texts, a client in latin1
    // and a text the trigger adds to, so that a second pass shows.
    {"an administrator's",
     withInstalledBefore(
         {"SET SESSION sql_mode = 'PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION'",
          "CREATE DEFINER=`root`@`localhost` TRIGGER before_insert_cdr BEFORE INSERT ON cdr "
          "FOR EACH ROW SET NEW.userfield = NEW.userfield || '\xFC+'",
          "SET SESSION sql_mode = DEFAULT"}),
     "userfield = '\xC3\xBC+'"},
};

void setUpTrigger(ScratchDatabase& scratch, const TriggerKind& kind,
                  const std::string& records = kTwelveThousandCalls) {
  fillCallRecords(scratch, {records});
  scratch.exec("SET NAMES latin1");
  scratch.execAll(kind.setUp);
  scratch.exec("SET NAMES utf8mb4");
}

pid_t startPbxWriter(const ScratchDatabase& online, const std::string& writtenFile);

class OnlineTriggerKinds : public ::testing::TestWithParam<TriggerKind> {};
INSTANTIATE_TEST_SUITE_P(Each, OnlineTriggerKinds, ::testing::ValuesIn(kTriggerKinds));

// Whatever before_insert_cdr the table has acts on every record the PBX
// writes, from its own process the whole time and at the start of every stage
// of the rebuild: each is there once, with the trigger's effect once; the
// trigger is made again as it was but for its table; the old records are
// the run's.
TEST_P(OnlineTriggerKinds, EveryRecordThePBXWritesHasTheTriggersEffectOnce) {
  const TriggerKind& kind = GetParam();
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase ran;
  setUpTrigger(ran, kind);
  support::Captured run = prepared(ran, seeds);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  ScratchDatabase online;
  setUpTrigger(online, kind);
  const std::vector<std::string> before = triggerAsShown(online);
  std::string dir = ::testing::TempDir() + "zorvak-trigger.XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string writtenFile = dir + "/written";
  const pid_t writer = startPbxWriter(online, writtenFile);
  ASSERT_GT(writer, 0);
  RebuildReport report;
  int stages = 0;
  report.stage = [&](std::string_view, Stage) {
    db::Connection pbx = online.connect();
    const std::string id = "stage." + std::to_string(++stages);
    if (!pbx.execute("INSERT INTO cdr (calldate, src, uniqueid, recordingfile) VALUES "
                     "('2024-06-01', 'pbx', '" + id + "', '" + id + ".wav')")) {
      _exit(3);
    }
    std::ofstream(writtenFile, std::ios::app) << id << "\n";
    usleep(30'000);  // the PBX's own process writes meanwhile
  };
  support::Captured onlineRun = preparedOnline(online, seeds, report);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  ASSERT_EQ(onlineRun.exitStatus, 0) << onlineRun.out << onlineRun.err;

  std::multiset<std::string> told;
  std::ifstream in(writtenFile);
  for (std::string id; std::getline(in, id);) told.insert(id);
  std::filesystem::remove_all(dir);
  EXPECT_GE(told.size(), 9u);
  std::map<std::string, int> there;
  for (const auto& row : online.rows(std::string("SELECT uniqueid, ") + kind.effect +
                                     " FROM cdr WHERE src = 'pbx'")) {
    there[row[0].value_or("")] += 1;
    EXPECT_EQ(row[1], std::optional<std::string>("1")) << *row[0] << " lacks the trigger's effect";
  }
  for (const std::string& id : told) EXPECT_EQ(there[id], 1) << id;
  if (before != std::vector<std::string>{"no trigger"}) {
    EXPECT_EQ(triggerAsShown(online), before);
  }
  EXPECT_EQ(triggerAsShown(online), triggerAsShown(ran));
  online.exec("DELETE FROM cdr WHERE src = 'pbx'");
  EXPECT_EQ(firstDifferentLine(everything(online), everything(ran)), "");
}

// Many kills at random moments of a rebuild, of the installer and of the
// database server, while the PBX writes records from a process of its own and
// at every step the rebuild reports: each time --online is run again (and the server restarted) until it
// finishes. Then the database is the run's, and every record the PBX was told
// was written is there, once. Rebuilds follow one another for at most a
// couple of minutes, or up to 40 kills; the kills survived are printed.
TEST(OnlineSoak, KillsOfTheInstallerAndTheServerAtRandomMomentsLoseNothing) {
  const StatementBatch seeds = testSeedRows();
  const std::vector<std::string> setUp = {kTwelveThousandCalls, "DELETE FROM cdr WHERE src = '7'"};
  ScratchDatabase ran;
  fillCallRecords(ran, setUp);
  support::Captured run = prepared(ran, seeds);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  const std::string ranCdr = everything(ran);

  support::PrivateServer server;
  ASSERT_TRUE(server.started()) << server.startLog();
  std::string dir = ::testing::TempDir() + "zorvak-soak.XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string writtenFile = dir + "/written";
  std::mt19937 random(20261217);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int installerKills = 0;
  int serverKills = 0;
  int rebuilds = 0;
  int fromTheWriter = 0;
  // Eight rebuilds at least, more while fewer than ten kills fell inside one:
  // how many do depends on how fast this machine rebuilds.
  while (std::chrono::steady_clock::now() < deadline && installerKills + serverKills < 40 &&
         (rebuilds < 8 || installerKills + serverKills < 10)) {
    ++rebuilds;
    SCOPED_TRACE("rebuild " + std::to_string(rebuilds));
    ScratchDatabase online(server.params());
    fillCallRecords(online, setUp);
    std::filesystem::remove(writtenFile);
    const pid_t writer = startPbxWriter(online, writtenFile);
    ASSERT_GT(writer, 0);
    struct StopWriter {
      pid_t pid;
      ~StopWriter() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    } stopWriter{writer};
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 60) << "the rebuild never finished";
      const bool last = std::chrono::steady_clock::now() >= deadline;
      const bool killsServer = std::uniform_int_distribution<int>(0, 3)(random) == 0;
      const int afterMs = std::uniform_int_distribution<int>(30, 1500)(random);
      const pid_t serverPid = server.pid();
      int written = 0;
      // A PBX whose server is gone meanwhile cannot connect: its record is
      // not written, and nobody was told it was.
      auto writeRecord = [&] {
        std::optional<db::Connection> pbx;
        try {
          pbx.emplace(online.connect());
        } catch (const std::exception&) {
          return;
        }
        const std::string id = "pbx." + std::to_string(getpid()) + "." + std::to_string(++written);
        if (pbx->execute("INSERT INTO cdr (calldate, src, uniqueid, recordingfile) VALUES "
                        "('2024-06-01', 'pbx', '" + id + "', '" + id + ".wav')")) {
          std::ofstream(writtenFile, std::ios::app) << id << "\n";
        }
      };
      RebuildReport report;
      // Records written before the first swap would be numbered with the
      // kept rows, as the run numbers them, and shift the ids of the rows
      // after them: the writer starts with the swap.
      report.line = [&](std::string_view line) {
        if (!line.starts_with("Перестраиваю") && !line.starts_with("Продолжаю")) writeRecord();
      };
      report.progress = [&](std::string_view, std::uint64_t, std::uint64_t) { writeRecord(); };
      support::Captured tried = support::runCaptured([&] {
        // Connected before the clock starts: a kill is meant for the rebuild.
        db::Connection conn = online.connect();
        if (!last) {
          soakServerPid = killsServer ? serverPid : 0;
          signal(SIGALRM, killAtRandomMoment);
          itimerval timer{};
          timer.it_value.tv_sec = afterMs / 1000;
          timer.it_value.tv_usec = (afterMs % 1000) * 1000;
          setitimer(ITIMER_REAL, &timer, nullptr);
        }
        console::orFail(prepareDatabaseOnline(conn, seeds, online.name(), "F1", report));
      });
      if (tried.exitStatus == 0 && tried.signal == 0) break;
      ASSERT_FALSE(last) << tried.out << tried.err;
      if (tried.signal == SIGKILL) {
        ++installerKills;
      } else {
        ASSERT_EQ(tried.exitStatus, 1) << tried.out << tried.err;
        ++serverKills;
        ASSERT_TRUE(server.restart()) << server.startLog();
        online.reconnect();
      }
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    stopWriter.pid = 0;
    std::multiset<std::string> told;
    std::ifstream in(writtenFile);
    for (std::string id; std::getline(in, id);) {
      told.insert(id);
      if (id.starts_with("pbxw.")) ++fromTheWriter;
    }
    std::multiset<std::string> there;
    for (const std::string& id : online.column("SELECT uniqueid FROM cdr WHERE src = 'pbx'")) {
      there.insert(id);
    }
    for (const std::string& id : told) {
      EXPECT_EQ(there.count(id), 1u) << id;
    }
    EXPECT_EQ(std::set<std::string>(there.begin(), there.end()).size(), there.size())
        << "a record is there twice";
    EXPECT_EQ(online.column("SELECT COUNT(*) FROM cdr WHERE src = 'pbx' AND filename <> "
                            "recordingfile"),
              std::vector<std::string>{"0"});
    online.exec("DELETE FROM cdr WHERE src = 'pbx'");
    EXPECT_EQ(firstDifferentLine(everything(online), ranCdr), "");
  }
  std::filesystem::remove_all(dir);
  std::cout << "kills survived: " << installerKills + serverKills << " (installer "
            << installerKills << ", server " << serverKills << ") in " << rebuilds
            << " rebuilds, " << fromTheWriter << " records from the PBX's own process\n";
  RecordProperty("kills_survived", installerKills + serverKills);
  EXPECT_GE(installerKills + serverKills, 1) << "no kill fell inside a rebuild";
  EXPECT_GT(fromTheWriter, 0) << "the PBX's own process wrote nothing";
}

// The world a rebuild lives in: the trigger the table has, the binary log,
// where the first run stops, and what happens before the next one.
enum class StopKind { completed, killed, paused };
enum class Outside {
  nothing,
  retentionDelete,  // a nightly DELETE of old records
  correction,       // an UPDATE of an old record and of a new one
  columnAdded,      // the PBX's own upgrade adds a column, and writes it
  tableDropped,     // a DBA drops the working tables (having backed them up)
  serverRestarted,  // the database server crashes and comes back
  secondInstaller,  // a colleague's run, or a fleet tool's second one
  logFormatChanged, // a DBA turns the binary log to STATEMENT (for a replica of theirs)
};

constexpr std::pair<Outside, std::string_view> kOutsideNames[] = {
    {Outside::nothing, "nothing"},
    {Outside::retentionDelete, "retention-delete"},
    {Outside::correction, "correction"},
    {Outside::columnAdded, "column-added"},
    {Outside::tableDropped, "table-dropped"},
    {Outside::serverRestarted, "server-restarted"},
    {Outside::secondInstaller, "second-installer"},
    {Outside::logFormatChanged, "log-format-changed"},
};
constexpr std::string_view kBinaryLogs[] = {"off", "ROW", "MIXED", "STATEMENT"};
constexpr Stage kStopStages[] = {Stage::building,   Stage::swapping, Stage::copying,
                                 Stage::indexing,   Stage::secondSwap, Stage::moving,
                                 Stage::trigger,    Stage::filling,  Stage::verifying};

struct World {
  std::size_t trigger = 0;  // in kTriggerKinds
  std::string_view binaryLog;
  StopKind stop = StopKind::completed;
  Stage stage = Stage::building;  // where it is killed or paused
  Outside outside = Outside::nothing;

  std::string name() const {
    const char* triggers[] = {"none", "the-runs", "an-administrators"};
    std::string stopped = stop == StopKind::completed ? "completed"
                          : std::string(stop == StopKind::killed ? "killed@" : "paused@") +
                                std::string(stageName(stage));
    std::string outsideName;
    for (const auto& [each, text] : kOutsideNames) {
      if (each == outside) outsideName = text;
    }
    return "trigger=" + std::string(triggers[trigger]) + " binlog=" + std::string(binaryLog) +
           " first=" + stopped + " then=" + outsideName;
  }
};

// Every world that can be built: a stage is one the rebuild reaches (filename
// is back-filled only where the run makes its trigger); a server is not
// restarted from under an installer paused inside it.
std::vector<World> allWorlds() {
  std::vector<World> worlds;
  for (std::size_t trigger = 0; trigger < std::size(kTriggerKinds); ++trigger) {
    for (std::string_view log : kBinaryLogs) {
      std::vector<std::pair<StopKind, Stage>> stops = {{StopKind::completed, Stage::finished}};
      for (StopKind kind : {StopKind::killed, StopKind::paused}) {
        for (Stage stage : kStopStages) {
          if (stage == Stage::filling && trigger != 0) continue;
          stops.emplace_back(kind, stage);
        }
      }
      for (const auto& [stop, stage] : stops) {
        for (const auto& [outside, name] : kOutsideNames) {
          if (stop == StopKind::paused && outside == Outside::serverRestarted) continue;
          worlds.push_back({trigger, log, stop, stage, outside});
        }
      }
    }
  }
  return worlds;
}

// What the world told its actors: the records the PBX was told were written,
// the old records a retention job deleted, and the records a correction
// changed, each a line of a file of its own that every process appends to.
struct Ledger {
  std::string dir;
  std::string file(const char* name) const { return dir + "/" + name; }
  void add(const char* name, const std::string& line) const {
    std::ofstream(file(name), std::ios::app) << line << "\n";
  }
  std::multiset<std::string> read(const char* name) const {
    std::multiset<std::string> lines;
    std::ifstream in(file(name));
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  }
};

const std::string kThreeThousandCalls =
    "INSERT INTO cdr (calldate, src, dst, uniqueid, recordingfile) "
    "SELECT '2024-03-01' + INTERVAL seq SECOND, seq % 50, seq % 70, CONCAT('u.', seq), "
    "IF(seq % 4 = 0, '', CONCAT('r', seq, '.wav')) FROM seq_1_to_3000";

// One installer run: the lock, then --online's steps (or the plain run's).
support::Captured installerRun(const ScratchDatabase& online, const StatementBatch& seeds,
                               bool isOnline, const RebuildReport& report = {}) {
  return support::runCaptured([&] {
    db::Connection conn = online.connect();
    console::orFail(takeInstallationLock(conn, online.name()));
    console::orFail(isOnline ? prepareDatabaseOnline(conn, seeds, online.name(), "F1", report)
                             : prepareDatabase(conn, seeds, online.name(), "F1"));
  });
}

// A record the PBX writes and is told of; `tag`: it names the column the
// PBX's upgrade added.
void pbxRecord(db::Connection& pbx, const Ledger& ledger, const std::string& id, bool tag = false) {
  const std::string sql =
      tag ? "INSERT INTO cdr (calldate, src, uniqueid, recordingfile, pbx_tag) VALUES "
            "('2024-06-01', 'pbx', '" + id + "', '" + id + ".wav', 'tagged')"
          : "INSERT INTO cdr (calldate, src, uniqueid, recordingfile) VALUES "
            "('2024-06-01', 'pbx', '" + id + "', '" + id + ".wav')";
  Status written = pbx.execute(sql);
  EXPECT_TRUE(written) << sql << ": " << (written ? "" : written.error().text);
  if (written) ledger.add("told", id);
  if (written && tag) ledger.add("tagged", id);
}

// What happens outside the installer, from the parent between two runs or
// from the installer itself while it is paused at a stage (`paused`).
void happenOutside(Outside outside, ScratchDatabase& online, const Ledger& ledger,
                   const StatementBatch& seeds, bool paused, support::PrivateServer& server) {
  db::Connection pbx = online.connect();
  switch (outside) {
    case Outside::nothing: break;
    case Outside::logFormatChanged: {
      // A paused run's session keeps the format it had; the next run's meets
      // the new one. Without a binary log the format matters to nobody.
      Result<Rows> on = readRows(pbx, "SELECT @@GLOBAL.log_bin");
      ASSERT_TRUE(on);
      if (on->size() == 1 && (*on)[0][0] == "1") {
        ASSERT_TRUE(pbx.execute("SET GLOBAL binlog_format = 'STATEMENT'"));
      }
      break;
    }
    case Outside::retentionDelete: {
      // What it deletes is what it found: the old records the live table holds.
      Result<Rows> found = readRows(pbx, "SELECT uniqueid FROM cdr WHERE calldate < "
                                         "'2024-03-01 00:05:00' AND src <> 'pbx' FOR UPDATE");
      ASSERT_TRUE(found);
      ASSERT_TRUE(pbx.execute("DELETE FROM cdr WHERE calldate < '2024-03-01 00:05:00' AND src <> 'pbx'"));
      for (const auto& row : *found) ledger.add("deleted", row[0].value_or(""));
      break;
    }
    case Outside::correction: {
      pbxRecord(pbx, ledger, "event.corrected");
      for (const char* id : {"u.10", "u.2000", "event.corrected"}) {
        Result<std::uint64_t> changed = pbx.executeBatch(
            "UPDATE cdr SET userfield = 'corrected' WHERE uniqueid = ?", {std::string(id)});
        ASSERT_TRUE(changed);
        if (*changed > 0) ledger.add("corrected", id);
      }
      break;
    }
    case Outside::columnAdded:
      ASSERT_TRUE(pbx.execute("ALTER TABLE cdr ADD pbx_tag VARCHAR(20) NULL"));
      pbxRecord(pbx, ledger, "event.tagged", true);
      break;
    case Outside::tableDropped:
      for (const std::string& table : {keptName("cdr"), interimName("cdr"), besideName("cdr")}) {
        Result<Rows> there = readRows(pbx, "SHOW TABLES LIKE '" + table + "'");
        ASSERT_TRUE(there);
        if (there->empty()) continue;
        const std::string backup = quoteIdentifier("backup_" + table);
        ASSERT_TRUE(pbx.execute("CREATE TABLE " + backup + " LIKE " + quoteIdentifier(table)));
        ASSERT_TRUE(pbx.execute("INSERT INTO " + backup + " SELECT * FROM " + quoteIdentifier(table)));
        ASSERT_TRUE(pbx.execute("DROP TABLE " + quoteIdentifier(table)));
        ledger.add("dropped", table);
      }
      break;
    case Outside::serverRestarted:
      ASSERT_FALSE(paused);
      ASSERT_TRUE(server.restart()) << server.startLog();
      online.reconnect();
      break;
    case Outside::secondInstaller: {
      // While one runs, a second stops before it writes. After one stopped
      // half-way, a plain run stops with what to do and changes nothing;
      // after one that finished, a fleet tool's second --online finishes
      // too. (The helper's own connection is the parent's: a paused
      // installer, a child, reads through its own.)
      Result<Rows> stage = readRows(pbx, "SELECT stage FROM zorvak_online_rebuilds");
      const bool finished = stage && stage->size() == 1 && (*stage)[0][0] == "finished";
      const std::vector<std::string> before = paused ? std::vector<std::string>{} : online.tables();
      support::Captured second = installerRun(online, seeds, paused || finished);
      if (paused) {
        EXPECT_EQ(second.exitStatus, 1) << second.out << second.err;
        EXPECT_NE(second.out.find("в эту БД уже идёт другая установка"), std::string::npos)
            << second.out;
      } else if (finished) {
        EXPECT_EQ(second.exitStatus, 0) << second.out << second.err;
      } else if (second.exitStatus != 0) {
        EXPECT_EQ(second.exitStatus, 1) << second.out << second.err;
        EXPECT_NE(second.out.find("Что делать"), std::string::npos) << second.out;
        EXPECT_EQ(online.tables(), before);
      }
      break;
    }
  }
}

// The one invariant of every world: every record the PBX was told was written
// is there once, with its trigger's effect; no old record is lost, and none
// that a retention job deleted is back; a correction that took effect holds;
// the database left is the run's (`ran`: the plain run on the same records,
// given the same deletes and corrections); nothing of the rebuild is left
// but its kept table and its record, finished.
void expectTheWorldsInvariant(ScratchDatabase& online, ScratchDatabase& ran,
                              const TriggerKind& kind, const Ledger& ledger) {
  const std::multiset<std::string> told = ledger.read("told");
  const std::multiset<std::string> deleted = ledger.read("deleted");
  const std::multiset<std::string> corrected = ledger.read("corrected");
  const std::multiset<std::string> tagged = ledger.read("tagged");
  std::map<std::string, int> there;
  for (const auto& row : online.rows(std::string("SELECT uniqueid, ") + kind.effect +
                                     ", userfield FROM cdr")) {
    const std::string id = row[0].value_or("");
    there[id] += 1;
    if (corrected.contains(id)) {
      EXPECT_EQ(row[2], std::optional<std::string>("corrected")) << id << ": the correction is lost";
    } else if (told.contains(id)) {
      EXPECT_EQ(row[1], std::optional<std::string>("1")) << id << " lacks the trigger's effect";
    }
  }
  for (const std::string& id : told) EXPECT_EQ(there[id], 1) << "the PBX's record " << id;
  for (const std::string& id : ran.column("SELECT uniqueid FROM cdr")) {
    EXPECT_EQ(there[id], deleted.contains(id) ? 0 : 1)
        << "the old record " << id << (deleted.contains(id) ? " deleted is back" : "");
  }
  for (const std::string& id : tagged) {
    EXPECT_EQ(online.column("SELECT pbx_tag FROM cdr WHERE uniqueid = '" + id + "'"),
              std::vector<std::string>{"tagged"});
  }
  EXPECT_EQ(online.column("SELECT stage FROM zorvak_online_rebuilds WHERE table_name = 'cdr'"),
            std::vector<std::string>{"finished"});
  for (const char* left : {"zorvak_new_cdr", "zorvak_mid_cdr", "zorvak_rows_cdr"}) {
    EXPECT_TRUE(online.column(std::string("SHOW TABLES LIKE '") + left + "'").empty()) << left;
  }
  for (const std::string& id : deleted) ran.exec("DELETE FROM cdr WHERE uniqueid = '" + id + "'");
  for (const std::string& id : corrected) {
    ran.exec("UPDATE cdr SET userfield = 'corrected' WHERE uniqueid = '" + id + "'");
  }
  online.exec("DELETE FROM cdr WHERE src = 'pbx'");
  if (!online.column("SHOW COLUMNS FROM cdr LIKE 'pbx_tag'").empty()) {
    online.exec("ALTER TABLE cdr DROP pbx_tag");
  }
  for (const std::string& table : online.tables()) {
    if (table.starts_with("backup_")) online.exec("DROP TABLE `" + table + "`");
  }
  EXPECT_EQ(firstDifferentLine(everything(online), everything(ran)), "");
}

// The failures of the running test so far (the sample's worlds share one test).
int failedParts() {
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int part = 0; part < result->total_part_count(); ++part) {
    if (result->GetTestPartResult(part).failed()) ++failed;
  }
  return failed;
}

// What the worlds held, for the report.
struct WorldCount {
  int worlds = 0;
  int kills = 0;
  int pauses = 0;
  int outside = 0;  // events outside the installer, "nothing" aside
  int runs = 0;
};

// One world, from its records to the invariant. Each run that stops must say
// what to do, and the next run does it: a run again, a table put back from
// its backup, the binary log's format changed as the refusal says.
void liveTheWorld(const World& world, support::PrivateServer& server, WorldCount& count) {
  const TriggerKind& kind = kTriggerKinds[world.trigger];
  const StatementBatch seeds = testSeedRows();
  ScratchDatabase ran;
  setUpTrigger(ran, kind, kThreeThousandCalls);
  support::Captured plain = prepared(ran, seeds);
  ASSERT_EQ(plain.exitStatus, 0) << plain.out << plain.err;

  ScratchDatabase online(server.params());
  setUpTrigger(online, kind, kThreeThousandCalls);
  std::string dir = ::testing::TempDir() + "zorvak-world.XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const Ledger ledger{dir};
  const pid_t writer = startPbxWriter(online, ledger.file("told"));
  ASSERT_GT(writer, 0);
  struct StopWriter {
    pid_t pid;
    ~StopWriter() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } stopWriter{writer};
  ++count.worlds;
  if (world.outside != Outside::nothing) ++count.outside;
  // The server's binary log as the world found it, whatever becomes of it.
  struct LogFormat {
    ScratchDatabase& online;
    std::string_view format;
    ~LogFormat() {
      if (format != "off") online.exec("SET GLOBAL binlog_format = '" + std::string(format) + "'");
    }
  } logFormat{online, world.binaryLog};

  // The first run, killed or paused where the world says. A paused one does
  // what happens outside from inside its pause, then goes on.
  bool happened = false;
  RebuildReport first;
  first.stage = [&](std::string_view, Stage stage) {
    if (world.stop == StopKind::completed || stage != world.stage) return;
    if (world.stop == StopKind::killed) raise(SIGKILL);
    const int failedBefore = failedParts();
    happenOutside(world.outside, online, ledger, seeds, true, server);
    // This is the installer's process: what it found amiss ends it so.
    if (failedParts() > failedBefore) {
      std::fflush(nullptr);
      _exit(7);
    }
  };
  auto wayOut = [&](const support::Captured& run) -> bool {
    // A stop says what to do, in Russian, and nothing internal.
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    for (const char* internal : {"the ", "differs", "Error "}) {
      EXPECT_EQ(run.out.find(internal), std::string::npos) << "English text:\n" << run.out;
    }
    // The refusal before anything is written, with what to do.
    if (run.out.find("(SET GLOBAL binlog_format = 'MIXED'") != std::string::npos) {
      online.exec("SET GLOBAL binlog_format = 'MIXED'");
      return true;
    }
    EXPECT_NE(run.out.find("Что делать"), std::string::npos) << "no way out:\n" << run.out;
    const std::size_t back = run.out.find("Что делать: верните ");
    if (back != std::string::npos) {
      const std::size_t from = back + std::string_view("Что делать: верните ").size();
      const std::string table = run.out.substr(from, run.out.find(' ', from) - from);
      online.exec("RENAME TABLE `backup_" + table + "` TO `" + table + "`");
      return true;
    }
    return run.out.find("запустите установку с --online ещё раз") != std::string::npos ||
           run.out.find("запустите установщик снова") != std::string::npos;
  };
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 3) << "the first run never ran";
    support::Captured run = installerRun(online, seeds, true, first);
    ++count.runs;
    if (run.signal == SIGKILL) {
      ++count.kills;
      break;
    }
    if (world.stop == StopKind::paused && run.out.find("binlog_format") == std::string::npos) {
      ++count.pauses;
      happened = true;
      // Pulled from under it, a table or a server may stop the paused run;
      // the next run must find the way out.
      if (run.exitStatus != 0 && world.outside != Outside::tableDropped) {
        ASSERT_TRUE(wayOut(run)) << run.out;
      }
      break;
    }
    if (run.exitStatus == 0) break;
    ASSERT_TRUE(wayOut(run)) << run.out << run.err;
  }
  if (!happened) happenOutside(world.outside, online, ledger, seeds, false, server);
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 4) << "no way out after " << attempt << " runs";
    support::Captured run = installerRun(online, seeds, true);
    ++count.runs;
    if (run.exitStatus == 0) break;
    ASSERT_TRUE(wayOut(run)) << run.out << run.err;
  }
  // The PBX's upgrade goes on writing its column.
  if (world.outside == Outside::columnAdded) {
    db::Connection pbx = online.connect();
    pbxRecord(pbx, ledger, "after.tagged", true);
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  stopWriter.pid = 0;
  expectTheWorldsInvariant(online, ran, kind, ledger);
  std::filesystem::remove_all(dir);
}

// The worlds of a seed: a sample of `count` of them, the same for the same
// seed; ZORVAK_WORLD names one world alone, ZORVAK_WORLDS=all takes them all
// (those whose name holds ZORVAK_WORLD_FILTER, where it is set).
std::vector<World> chosenWorlds(std::uint64_t seed, std::size_t count) {
  std::vector<World> all = allWorlds();
  if (const char* one = std::getenv("ZORVAK_WORLD"); one != nullptr && *one != '\0') {
    std::erase_if(all, [&](const World& each) { return each.name() != one; });
    return all;
  }
  if (const char* part = std::getenv("ZORVAK_WORLD_FILTER"); part != nullptr && *part != '\0') {
    std::erase_if(all, [&](const World& each) { return each.name().find(part) == std::string::npos; });
  }
  const char* every = std::getenv("ZORVAK_WORLDS");
  if (every != nullptr && std::string_view(every) == "all") return all;
  std::mt19937_64 random(seed);
  std::shuffle(all.begin(), all.end(), random);
  all.resize(std::min(count, all.size()));
  return all;
}

// The rebuild against the world outside it: a sample of the worlds, chosen by
// a seed that is printed (ZORVAK_WORLD_SEED sets it, ZORVAK_WORLD_COUNT the
// sample's size); bench/online_worlds.sh runs every world.
TEST(OnlineWorld, EveryRecordAndEveryWayOutInASampleOfWorlds) {
  std::uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("ZORVAK_WORLD_SEED"); given != nullptr && *given != '\0') {
    seed = std::strtoull(given, nullptr, 10);
  }
  std::size_t sample = 6;
  if (const char* given = std::getenv("ZORVAK_WORLD_COUNT"); given != nullptr && *given != '\0') {
    sample = std::strtoull(given, nullptr, 10);
  }
  const std::vector<World> worlds = chosenWorlds(seed, sample);
  if (std::getenv("ZORVAK_WORLD_LIST") != nullptr) {
    for (const World& world : worlds) std::cout << "world: " << world.name() << "\n";
    return;
  }
  std::cout << "worlds: seed " << seed << ", " << worlds.size() << " of " << allWorlds().size()
            << "\n";
  ASSERT_FALSE(worlds.empty()) << "no such world: " << std::getenv("ZORVAK_WORLD");
  std::map<std::string_view, std::unique_ptr<support::PrivateServer>> servers;
  WorldCount count;
  int failed = 0;
  for (const World& world : worlds) {
    const std::string name = world.name();
    std::cout << "world: " << name << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", world " + name + "; alone: ZORVAK_WORLD='" +
                 name + "' database_test --gtest_filter='OnlineWorld.*'");
    std::unique_ptr<support::PrivateServer>& server = servers[world.binaryLog];
    if (!server) {
      std::vector<std::string> options;
      if (world.binaryLog != "off") {
        options = {"--log-bin=zvk-bin", "--server-id=1",
                   "--binlog-format=" + std::string(world.binaryLog)};
      }
      server = std::make_unique<support::PrivateServer>(options);
      ASSERT_TRUE(server->started()) << server->startLog();
    }
    const int before = failedParts();
    try {
      liveTheWorld(world, *server, count);
    } catch (const std::exception& thrown) {
      ADD_FAILURE() << thrown.what();
    }
    if (failedParts() > before) {
      ++failed;
      std::cout << "FAILED world: " << name << " (seed " << seed << ")" << std::endl;
      if (std::getenv("ZORVAK_WORLDS") == nullptr) break;
    }
  }
  std::cout << "worlds explored: " << count.worlds << ", runs " << count.runs << ", kills "
            << count.kills << ", pauses " << count.pauses << ", outside events " << count.outside
            << ", failed " << failed << "\n";
  RecordProperty("worlds", count.worlds);
  RecordProperty("kills", count.kills);
  RecordProperty("outside_events", count.outside);
}

}  // namespace
