/*
 * Runs small batches against a scratch database and checks what the console shows, what is
 * returned and what the database holds afterwards. Most tests go through runStep, which gives the
 * exit status and both output streams; one calls runBatch through runHere to look at the returned
 * Status itself. The last gives Target a Plan, so that the entries are collected and not executed.
 */
#include "database/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_db.h"
#include "support/transcript.h"

namespace {

using namespace database;

using support::info;
using support::kSpinnerErase;

// The second entry inserts into the table that the first creates, so the test passes only if the
// entries run in key order. Its two placeholders take an integer and a string, and both values
// must arrive in the INT column.
TEST(RunBatch, AnnouncesAndRunsEachEntry) {
  support::ScratchDatabase scratch;
  StatementBatch batch = {
      {"first", {"CREATE TABLE first (a INT)"}},
      {"second", {"INSERT INTO first VALUES (?), (?)", {std::int64_t{1}, std::string("2")}}},
  };
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    Target target(conn);
    return runBatch(target, batch, "Создаю таблицу ", Change::productTable);
  });
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The map's order: "first" before "second".
  const std::string expected = info("Создаю таблицу  first") + "\n" + std::string(kSpinnerErase) +
                               info("Создаю таблицу  second") + "\n" + std::string(kSpinnerErase);
  // withoutSpinnerFrames leaves the erase sequence in the output, so the expected text has one
  // kSpinnerErase after each entry's line.
  EXPECT_EQ(support::withoutSpinnerFrames(run.out), expected) << support::escaped(run.out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(scratch.column("SELECT a FROM first ORDER BY a"), (std::vector<std::string>{"1", "2"}));
}

// Three blanks follow the dots in the expected line: the one that ends the message, the one that
// entryLine adds, and the display name, itself a blank.
TEST(RunBatch, PrintsMessageAndBlankDisplayName) {
  support::ScratchDatabase scratch;
  StatementBatch batch = {{" ", {"CREATE TABLE t (a INT)"}}};
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    Target target(conn);
    return runBatch(target, batch, "Обновляю поле filename... ", Change::backfill);
  });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(support::withoutSpinnerFrames(run.out),
            info("Обновляю поле filename...   ") + "\n" + std::string(kSpinnerErase));
}

// With no entries the loop in runBatch has no turn, and the default Status it returns counts as
// success: exit status 0 and no output.
TEST(RunBatch, EmptyBatchPrintsAndRunsNothing) {
  support::ScratchDatabase scratch;
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    Target target(conn);
    return runBatch(target, StatementBatch{}, "Создаю таблицу ", Change::productTable);
  });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// The second entry creates a_first again, which the server refuses with error 1050. The first
// table stays, since CREATE TABLE commits on its own, and c_third is neither announced nor
// created.
TEST(RunBatch, FailingEntryEndsTheRunAndLeavesWhatRanBefore) {
  support::ScratchDatabase scratch;
  StatementBatch batch = {
      {"a_first", {"CREATE TABLE a_first (a INT)"}},
      {"b_second", {"CREATE TABLE a_first (a INT)"}},
      {"c_third", {"CREATE TABLE c_third (a INT)"}},
  };
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    Target target(conn);
    return runBatch(target, batch, "Создаю таблицу ", Change::productTable);
  });
  EXPECT_EQ(run.exitStatus, 1);
  // The line of b_second is expected although its statement fails: an entry is announced before it
  // runs. withoutSpinnerTraces drops the erase sequences too, so none stand in this text.
  EXPECT_EQ(support::withoutSpinnerTraces(run.out), info("Создаю таблицу  a_first") + "\n" +
                                                        info("Создаю таблицу  b_second") + "\n" +
                                                        support::generalFailureLine())
      << support::escaped(run.out);
  EXPECT_TRUE(support::isFatalLine(run.err, "Error 1050: Table 'a_first' already exists"))
      << run.err;
  EXPECT_EQ(scratch.tables(), (std::vector<std::string>{"a_first"}));
}

// The failure comes back as a value: a statement's, shown as a plain line, with
// the server's error; the entries after it are not run.
TEST(RunBatch, FailingEntryIsReturnedAsAStatementFailure) {
  support::ScratchDatabase scratch;
  // The table of the second entry is there beforehand, so a_first succeeds and b_second is the one
  // that fails.
  scratch.exec("CREATE TABLE b_second (a INT)");
  StatementBatch batch = {
      {"a_first", {"CREATE TABLE a_first (a INT)"}},
      {"b_second", {"CREATE TABLE b_second (a INT)"}},
      {"c_third", {"CREATE TABLE c_third (a INT)"}},
  };
  db::Connection conn = scratch.connect();
  Target target(conn);
  Status ran = support::runHere(
      [&] { return runBatch(target, batch, "Создаю таблицу ", Change::productTable); });
  // An assertion that ends the test: error() is read below and needs a failed Status.
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().shown, Shown::statement);
  EXPECT_EQ(ran.error().text, "Error 1050: Table 'b_second' already exists");
  EXPECT_EQ(scratch.tables(), (std::vector<std::string>{"a_first", "b_second"}));
}

// Planning, each entry goes into the plan with its kind, its table and its
// line; nothing is shown and nothing is sent.
TEST(RunBatch, PlanningWritesEachEntryIntoThePlan) {
  support::ScratchDatabase scratch;
  StatementBatch batch = {
      {"a_first", {"CREATE TABLE a_first (a INT)"}},
      {"b_second", {"INSERT INTO a_first VALUES (?)", {std::int64_t{1}}}},
  };
  db::Connection conn = scratch.connect();
  // Declared before the Target that is given it; the entries are read from this object after the
  // run.
  Plan plan;
  Target target(conn, plan);
  ASSERT_TRUE(runBatch(target, batch, "Вношу данные в таблицу ", Change::seedRow));
  ASSERT_EQ(plan.statements.size(), 2u);
  EXPECT_EQ(plan.statements[0].change, Change::seedRow);
  EXPECT_EQ(plan.statements[0].table, "a_first");
  EXPECT_EQ(plan.statements[0].line, "Вношу данные в таблицу  a_first");
  // The table is the entry's display name, not one read from the SQL: this statement inserts into
  // a_first, yet the plan lists it under b_second.
  EXPECT_EQ(plan.statements[1].table, "b_second");
  EXPECT_EQ(statementText(plan.statements[1].statement), "INSERT INTO a_first VALUES (1)");
  // The scratch database is still empty, although the first entry is a CREATE TABLE.
  EXPECT_TRUE(scratch.tables().empty());
}

}  // namespace
