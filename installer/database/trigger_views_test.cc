/*
 * Runs the trigger and view steps on scratch databases and compares exit status, printed lines and
 * the schema or rows left on the server, then runs the whole database preparation once from empty.
 * Tests that build triggers or views call prepareTelephonyTables first, because the SQL names
 * columns that the CREATE statements alone do not provide. Tests of statement text need no server.
 * Failures are checked either on the returned error, by calling the step directly, or on the
 * process's output, through support::runStep.
 */
#include "database/trigger_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/console.h"
#include "database/batch.h"
#include "database/prepare.h"
#include "database/reconcile.h"
#include "support/test_db.h"
#include "support/transcript.h"

namespace {

using namespace database;

using support::info;

// The telephony tables with every catalogue column, as the run has them by now.
void prepareTelephonyTables(support::ScratchDatabase& scratch) {
  for (const auto& [name, statement] : telephonyTables()) scratch.exec(statement.sql);
  // The cdr view names these four columns and the CREATE statement lacks them, so without this the
  // view would be refused. filename is not added because the CREATE statement already has it.
  scratch.exec(
      "ALTER TABLE cdr ADD realsrc VARCHAR(80) NOT NULL DEFAULT '', ADD realdst VARCHAR(80) NOT "
      "NULL "
      "DEFAULT '', ADD comment_id INT NOT NULL DEFAULT '0', ADD recordingfile VARCHAR(120) DEFAULT "
      "'none'");
}

// Sizes are in bytes and include the whitespace: the trigger's leading newline and five tabs make
// 6, and its four lines add 69, 12, 42 and 9, which gives 138.
TEST(FilenameTrigger, StatementsAreExact) {
  const Statement& trigger = filenameTrigger();
  EXPECT_EQ(trigger.sql.size(), 138u);
  EXPECT_EQ(trigger.sql.substr(0, 6), "\n\t\t\t\t\t");
  EXPECT_NE(trigger.sql.find("ON cdr  FOR EACH ROW \n"), std::string::npos);
  EXPECT_EQ(trigger.sql.substr(trigger.sql.size() - 4), "END ");
  EXPECT_EQ(filenameBackfill().sql, "UPDATE cdr SET filename=recordingfile");
  EXPECT_EQ(filenameBackfill().sql.size(), 37u);
}

TEST(FilenameTrigger, FlagFalseSendsAndPrintsNothing) {
  support::ScratchDatabase scratch;
  const std::string name = scratch.name();
  // Exit status 98 keeps a failed setup from passing as the expected 0.
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    // Any statement would fail now, and the step would end the process.
    if (!conn.execute("DROP DATABASE `" + name + "`").ok()) std::_Exit(98);
    Target target(conn);
    return createFilenameTrigger(target, false);
  });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(FilenameTrigger, CreatesTheTriggerAndBackfillsExistingRows) {
  support::ScratchDatabase scratch;
  prepareTelephonyTables(scratch);
  // The second row already has a filename, so the test also shows that the back-fill replaces
  // 'old' with 'two.wav'.
  scratch.exec(
      "INSERT INTO cdr (uniqueid, recordingfile, filename) VALUES ('1', 'one.wav', ''), "
      "('2', 'two.wav', 'old')");
  auto run = support::runStep(scratch, [](db::Connection& conn) {
    Target target(conn);
    return createFilenameTrigger(target, true);
  });
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // Three blanks follow the dots: one ends the label, one is the display name itself, and one
  // separates the two.
  EXPECT_EQ(support::withoutSpinnerFrames(run.out),
            info("Создаю триггер на filename...   ") + "\n" + std::string(support::kSpinnerErase) +
                info("Обновляю поле filename...   ") + "\n" + std::string(support::kSpinnerErase))
      << support::escaped(run.out);
  EXPECT_EQ(scratch.column("SELECT filename FROM cdr ORDER BY uniqueid"),
            (std::vector<std::string>{"one.wav", "two.wav"}));
  // This row comes after the back-fill and gives no filename, so only the trigger can have filled
  // it.
  scratch.exec("INSERT INTO cdr (uniqueid, recordingfile) VALUES ('3', 'three.wav')");
  EXPECT_EQ(scratch.column("SELECT filename FROM cdr WHERE uniqueid = '3'"),
            (std::vector<std::string>{"three.wav"}));
  EXPECT_EQ(scratch.column("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                           "TRIGGER_SCHEMA = DATABASE()"),
            (std::vector<std::string>{"before_insert_cdr"}));

  // A second run finds the trigger and does nothing.
  scratch.exec("UPDATE cdr SET filename = 'kept'");
  auto again = support::runStep(scratch, [](db::Connection& conn) {
    Target target(conn);
    return createFilenameTrigger(target, true);
  });
  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(again.out, "");
  // 'kept' matches none of the recordingfile values, so a repeated back-fill would show up here as
  // the three .wav names.
  EXPECT_EQ(scratch.column("SELECT DISTINCT filename FROM cdr"),
            (std::vector<std::string>{"kept"}));
}

// SHOW TRIGGERS covers the whole database, so the trigger on the table other is found although cdr
// has none.
TEST(FilenameTrigger, ATriggerOfThatNameOnAnotherTableIsEnough) {
  support::ScratchDatabase scratch;
  prepareTelephonyTables(scratch);
  // The trigger on cel gives the listing a second row, so the name has to be found among several.
  scratch.execAll(
      {"CREATE TABLE other (a INT)",
       "CREATE TRIGGER before_insert_cdr BEFORE INSERT ON other FOR EACH ROW SET NEW.a = 1",
       "CREATE TRIGGER another_one AFTER INSERT ON cel FOR EACH ROW SET @x = 1",
       "INSERT INTO cdr (uniqueid, recordingfile, filename) VALUES ('1', 'one.wav', '')"});
  auto run = support::runStep(scratch, [](db::Connection& conn) {
    Target target(conn);
    return createFilenameTrigger(target, true);
  });
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // The empty filename shows that the back-fill was skipped along with the trigger.
  EXPECT_EQ(scratch.column("SELECT filename FROM cdr"), (std::vector<std::string>{""}));
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                           "TRIGGER_SCHEMA = DATABASE() AND EVENT_OBJECT_TABLE = 'cdr'"),
            (std::vector<std::string>{"0"}));
}

TEST(FilenameTrigger, FailedListingIsTheStepsGeneralFailure) {
  support::ScratchDatabase scratch;
  db::Connection conn = scratch.connect();
  ASSERT_TRUE(conn.execute("DROP DATABASE " + support::quoteIdentifier(scratch.name())));
  Target target(conn);
  // The flag must be true here; with false the step returns before it queries anything and could
  // not fail.
  Status made = createFilenameTrigger(target, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().shown, Shown::general);
  EXPECT_TRUE(
      std::string_view(made.error().where.file_name()).ends_with("database/trigger_views.cc"))
      << made.error().where.file_name();
  EXPECT_EQ(made.error().text, "Error 1046: No database selected");
}

// A backtick inside a quoted identifier is written twice, so F1`x turns into F1``x in the SQL
// while the batch key keeps the single one.
TEST(CustomerViews, StatementsQuoteTheNames) {
  StatementBatch views = customerViews("F1`x");
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views.at("F1`x_cel").sql, "CREATE OR REPLACE VIEW `F1``x_cel` AS SELECT * FROM `cel`");
  EXPECT_EQ(views.at("F1`x_queue_log").sql,
            "CREATE OR REPLACE VIEW `F1``x_queue_log` AS SELECT * FROM `queue_log`");
  EXPECT_EQ(views.at("F1`x_cdr").sql.rfind("CREATE OR REPLACE VIEW `F1``x_cdr` AS SELECT ", 0), 0u);
}

TEST(CustomerViews, CreatesThreeViewsNamedAfterTheIdentifier) {
  // The names carry a backtick, quotes, semicolons, a whole DROP statement and non-ASCII letters.
  // The later check that cdr is still listed would fail if the DROP were ever run.
  const std::vector<std::string> identifiers = {"F100", "F1`x", "F'y;z", "F`'; DROP TABLE cdr; --",
                                                "Фирма"};
  for (const auto& fid : identifiers) {
    // A new database for each name keeps the views of the previous one out of the table list.
    support::ScratchDatabase scratch;
    prepareTelephonyTables(scratch);
    for (int round = 0; round < 2; ++round) {  // the second run replaces the views
      auto run = support::runStep(scratch, [&](db::Connection& conn) {
        Target target(conn);
        return createCustomerViews(target, fid);
      });
      EXPECT_EQ(run.exitStatus, 0) << fid << ": " << run.err;
      std::string expected;
      for (const char* suffix : {"_cdr", "_cel", "_queue_log"}) {
        expected +=
            info("Создаю view  " + fid + suffix) + "\n" + std::string(support::kSpinnerErase);
      }
      EXPECT_EQ(support::withoutSpinnerFrames(run.out), expected)
          << fid << ": " << support::escaped(run.out);
    }
    std::vector<std::string> expectedTables = {
        "cdr", "cel", fid + "_cdr", fid + "_cel", fid + "_queue_log", "queue_log"};
    // The place of the views depends on the name: in byte order those starting with F come before
    // cdr, while those starting with the Cyrillic letter come after queue_log.
    std::sort(expectedTables.begin(), expectedTables.end());
    EXPECT_EQ(scratch.tables(), expectedTables) << fid;
    // The count stays at three after both rounds, and it shows that the new names are views rather
    // than tables.
    EXPECT_EQ(scratch
                  .column("SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = "
                          "DATABASE() ORDER BY TABLE_NAME")
                  .size(),
              3u);
    // cdr has 18 columns from its CREATE statement and 4 added ones, 22 in all. The view shows 20,
    // because the original src and dst are left out and realsrc and realdst take their names.
    EXPECT_EQ(scratch.columns(fid + "_cdr"),
              (std::vector<std::string>{
                  "id",       "calldate",  "clid",        "src",        "dst",
                  "dcontext", "channel",   "dstchannel",  "lastapp",    "lastdata",
                  "duration", "billsec",   "disposition", "amaflags",   "accountcode",
                  "uniqueid", "userfield", "filename",    "comment_id", "recordingfile"}));
    EXPECT_EQ(scratch.columns(fid + "_cel"), scratch.columns("cel"));
    EXPECT_EQ(scratch.columns(fid + "_queue_log"), scratch.columns("queue_log"));
  }
}

TEST(CustomerViews, ViewOfTheRealColumnsUnderSrcAndDst) {
  support::ScratchDatabase scratch;
  prepareTelephonyTables(scratch);
  // All four values differ, so the row read back tells which columns the view takes.
  scratch.exec("INSERT INTO cdr (src, dst, realsrc, realdst) VALUES ('s', 'd', 'rs', 'rd')");
  auto run = support::runStep(scratch, [](db::Connection& conn) {
    Target target(conn);
    return createCustomerViews(target, "F7");
  });
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(scratch.rows("SELECT src, dst FROM F7_cdr"),
            (std::vector<std::vector<std::optional<std::string>>>{{"rs", "rd"}}));
}

TEST(CustomerViews, NameBeyondTheServersLimitEndsTheRunThroughTheRunner) {
  support::ScratchDatabase scratch;
  prepareTelephonyTables(scratch);
  // 56 + "_queue_log" is 66 characters, over the limit of 64; the other two fit.
  const std::string fid = "F" + std::string(55, '7');
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    Target target(conn);
    return createCustomerViews(target, fid);
  });
  EXPECT_EQ(run.exitStatus, 1);
  // All three names are announced, since the line for a view is printed before its statement
  // fails. The expected text holds no erase sequences, unlike in the tests of successful runs.
  EXPECT_EQ(support::withoutSpinnerTraces(run.out),
            info("Создаю view  " + fid + "_cdr") + "\n" + info("Создаю view  " + fid + "_cel") +
                "\n" + info("Создаю view  " + fid + "_queue_log") + "\n" +
                support::generalFailureLine())
      << support::escaped(run.out);
  // The server's own message goes to the error stream, while standard output gets only the general
  // failure line.
  EXPECT_TRUE(
      support::isFatalLine(run.err, "Error 1103: Incorrect table name '" + fid + "_queue_log'"))
      << run.err;
  // The batch runs in key order, so the first two views exist by the time the third is refused.
  // They stay, because the server commits each CREATE VIEW on its own and nothing is rolled back.
  EXPECT_EQ(scratch.tables(),
            (std::vector<std::string>{fid + "_cdr", fid + "_cel", "cdr", "cel", "queue_log"}));
}

}  // namespace

namespace {

// Every database step in the order of the run, on an empty database: what the
// server holds afterwards.
TEST(DatabaseSteps, RunOnAnEmptyDatabaseLeavesEverythingInPlace) {
  support::ScratchDatabase scratch;
  const std::string dbname = scratch.name();
  // The seed mixes text and integer values, which the client binds as different parameter types.
  StatementBatch seed = {
      {"a_company",
       {"INSERT INTO a_company (id, title) VALUES (?, ?)", {std::string("5"), std::string("T")}}},
      {"a_user",
       {"INSERT INTO a_user (id, company_id) VALUES (?, ?)", {std::int64_t{1}, std::string("5")}}},
  };
  auto run = support::runStep(
      scratch, [&](db::Connection& conn) { return prepareDatabase(conn, seed, dbname, "F5"); });
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The listing includes views, so the 19 names are the 3 telephony tables, the 3 customer views
  // and 13 other tables.
  EXPECT_EQ(scratch.tables().size(), 13u + 3u + 3u);
  // This connection is opened after the run, so the scans below see what the server holds and not
  // any state of the run.
  db::Connection conn = scratch.connect();
  const Target target(conn);
  EXPECT_TRUE(scanSchema(target, kColumnListing)->missing.empty());
  EXPECT_TRUE(scanSchema(target, kIndexListing)->missing.empty());
  // recordingfile was added by this run, so no trigger.
  EXPECT_TRUE(scratch.rows("SHOW TRIGGERS").empty());
  EXPECT_EQ(scratch.column(
                "SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()"),
            (std::vector<std::string>{"3"}));
  // Views have no storage engine and would add a NULL to the result, so only base tables are asked
  // for.
  EXPECT_EQ(
      scratch.column("SELECT DISTINCT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                     "DATABASE() AND TABLE_TYPE = 'BASE TABLE'"),
      (std::vector<std::string>{"InnoDB"}));
  EXPECT_EQ(scratch.column("SELECT title FROM a_company WHERE id = 5"),
            (std::vector<std::string>{"T"}));
}

}  // namespace
