#include "database/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_db.h"
#include "support/transcript.h"

namespace {

using support::info;
using support::kSpinnerErase;

std::vector<std::string> keys(const StatementBatch& batch) {
  std::vector<std::string> names;
  for (const auto& [name, statement] : batch) names.push_back(name);
  return names;
}

TEST(TelephonyTables, StatementsHaveTheirExactLengthsAndShape) {
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"cdr", 1012}, {"cel", 1072}, {"queue_log", 543}};
  ASSERT_EQ(telephonyTables().size(), expected.size());
  for (const auto& [table, length] : expected) {
    const Statement& statement = telephonyTables().at(table);
    EXPECT_EQ(statement.sql.size(), length) << table;
    EXPECT_EQ(statement.sql.rfind("CREATE TABLE IF NOT EXISTS `" + table + "` (", 0), 0u) << table;
    EXPECT_EQ(statement.sql.back(), ';') << table;
    EXPECT_EQ(statement.sql.find('\n'), std::string::npos) << table;
    EXPECT_TRUE(statement.values.empty()) << table;
  }
}

TEST(RunBatch, AnnouncesAndRunsEachEntry) {
  support::ScratchDatabase scratch;
  StatementBatch batch = {
      {"first", {"CREATE TABLE first (a INT)"}},
      {"second", {"INSERT INTO first VALUES (?), (?)", {std::int64_t{1}, std::string("2")}}},
  };
  auto run = support::runStep(
      scratch, [&](db::Connection& conn) { runBatch(conn, batch, "Создаю таблицу "); });
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The map's order: "first" before "second".
  const std::string expected = info("Создаю таблицу  first") + "\n" + std::string(kSpinnerErase) +
                               info("Создаю таблицу  second") + "\n" + std::string(kSpinnerErase);
  EXPECT_EQ(support::withoutSpinnerFrames(run.out), expected) << support::escaped(run.out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(scratch.column("SELECT a FROM first ORDER BY a"), (std::vector<std::string>{"1", "2"}));
}

TEST(RunBatch, PrintsMessageAndBlankDisplayName) {
  support::ScratchDatabase scratch;
  StatementBatch batch = {{" ", {"CREATE TABLE t (a INT)"}}};
  auto run = support::runStep(
      scratch, [&](db::Connection& conn) { runBatch(conn, batch, "Обновляю поле filename... "); });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(support::withoutSpinnerFrames(run.out),
            info("Обновляю поле filename...   ") + "\n" + std::string(kSpinnerErase));
}

TEST(RunBatch, EmptyBatchPrintsAndRunsNothing) {
  support::ScratchDatabase scratch;
  auto run = support::runStep(
      scratch, [&](db::Connection& conn) { runBatch(conn, StatementBatch{}, "Создаю таблицу "); });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(RunBatch, FailingEntryEndsTheRunAndLeavesWhatRanBefore) {
  support::ScratchDatabase scratch;
  StatementBatch batch = {
      {"a_first", {"CREATE TABLE a_first (a INT)"}},
      {"b_second", {"CREATE TABLE a_first (a INT)"}},
      {"c_third", {"CREATE TABLE c_third (a INT)"}},
  };
  auto run = support::runStep(
      scratch, [&](db::Connection& conn) { runBatch(conn, batch, "Создаю таблицу "); });
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(support::withoutSpinnerTraces(run.out), info("Создаю таблицу  a_first") + "\n" +
                                                        info("Создаю таблицу  b_second") + "\n" +
                                                        support::generalFailureLine())
      << support::escaped(run.out);
  EXPECT_TRUE(support::isFatalLine(run.err, "Error 1050: Table 'a_first' already exists"))
      << run.err;
  EXPECT_EQ(scratch.tables(), (std::vector<std::string>{"a_first"}));
}

struct CheckTablesCase {
  const char* name;
  std::vector<std::string> setup;
  std::vector<std::string> missing;
};

TEST(MissingTelephonyTables, ReturnsTheStatementsOfTheMissingTables) {
  const std::vector<CheckTablesCase> cases = {
      {"empty database", {}, {"cdr", "cel", "queue_log"}},
      {"other tables only", {"CREATE TABLE a_user (a INT)"}, {"cdr", "cel", "queue_log"}},
      {"all three present",
       {"CREATE TABLE cdr (a INT)", "CREATE TABLE cel (a INT)", "CREATE TABLE queue_log (a INT)"},
       {}},
      {"one present", {"CREATE TABLE cel (a INT)"}, {"cdr", "queue_log"}},
      {"a view named cdr counts",
       {"CREATE TABLE x (a INT)", "CREATE VIEW cdr AS SELECT a FROM x", "CREATE TABLE cel (a INT)",
        "CREATE TABLE queue_log (a INT)"},
       {}},
      {"CDR in other letter case does not count",
       {"CREATE TABLE CDR (a INT)", "CREATE TABLE cel (a INT)", "CREATE TABLE queue_log (a INT)"},
       {"cdr"}},
  };
  for (const auto& c : cases) {
    support::ScratchDatabase scratch;
    scratch.execAll(c.setup);
    db::Connection conn = scratch.connect();
    StatementBatch missing = missingTelephonyTables(conn);
    EXPECT_EQ(keys(missing), c.missing) << c.name;
    for (const auto& [name, statement] : missing) {
      EXPECT_EQ(statement.sql, telephonyTables().at(name).sql) << c.name;
    }
  }
}

TEST(MissingTelephonyTables, PrintsNothingOnSuccess) {
  support::ScratchDatabase scratch;
  auto run =
      support::runStep(scratch, [&](db::Connection& conn) { (void)missingTelephonyTables(conn); });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(MissingTelephonyTables, FailedListingTakesTheRedFailurePath) {
  support::ScratchDatabase scratch;
  const std::string name = scratch.name();
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    // The connection's database disappears under it.
    if (!conn.execute("DROP DATABASE `" + name + "`").ok()) std::_Exit(98);
    (void)missingTelephonyTables(conn);
  });
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(support::mismatchRedFailureLine(run.out, "database/batch.cc"), "")
      << support::escaped(run.out);
  EXPECT_TRUE(support::isFatalLine(run.err, "Error 1046: No database selected")) << run.err;
}

TEST(MissingTelephonyTables, MissingTablesRunCreateTheTelephonyTables) {
  support::ScratchDatabase scratch;
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    StatementBatch asteriskTables2Create = missingTelephonyTables(conn);
    runBatch(conn, asteriskTables2Create, "Создаю таблицу ");
  });
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  const std::string expected = info("Создаю таблицу  cdr") + "\n" + std::string(kSpinnerErase) +
                               info("Создаю таблицу  cel") + "\n" + std::string(kSpinnerErase) +
                               info("Создаю таблицу  queue_log") + "\n" +
                               std::string(kSpinnerErase);
  EXPECT_EQ(support::withoutSpinnerFrames(run.out), expected);
  EXPECT_EQ(scratch.tables(), (std::vector<std::string>{"cdr", "cel", "queue_log"}));
  EXPECT_EQ(scratch.columns("cdr").size(), 18u);
  EXPECT_EQ(scratch.columns("cel").size(), 25u);
  EXPECT_EQ(scratch.columns("queue_log"),
            (std::vector<std::string>{"id", "time", "callid", "queuename", "agent", "event",
                                      "data1", "data2", "data3", "data4", "data5"}));
  using Indexes = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(scratch.indexes("cdr"), (Indexes{{"PRIMARY", {"id"}},
                                             {"accountcode", {"accountcode"}},
                                             {"calldate", {"calldate"}},
                                             {"dst", {"dst"}},
                                             {"src", {"src"}},
                                             {"uniqueid", {"uniqueid"}}}));
  EXPECT_EQ(scratch.indexes("cel"), (Indexes{{"PRIMARY", {"id"}},
                                             {"eventtime", {"eventtime"}},
                                             {"eventtype", {"eventtype"}},
                                             {"exten", {"exten"}},
                                             {"linkedid_index", {"linkedid"}},
                                             {"uniqueid_index", {"uniqueid"}}}));
  EXPECT_EQ(scratch.indexes("queue_log"), (Indexes{{"PRIMARY", {"id"}}}));
  for (const char* table : {"cdr", "cel", "queue_log"}) {
    std::string create = scratch.showCreateTable(table);
    EXPECT_NE(create.find("ENGINE=InnoDB"), std::string::npos) << create;
    EXPECT_NE(create.find("CHARSET=utf8"), std::string::npos) << create;
  }
}

}  // namespace
