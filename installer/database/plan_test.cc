// Planning the database steps: the plan holds exactly the statements that the
// steps then send when they execute on the same database, and planning itself
// sends the server nothing but reads. Both are read from the server's general
// log, where the run's whole sequence, reads included, is also the pinned one
// of its database (testdata/run-<database>.sql).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "database/batch.h"
#include "database/engine_collation.h"
#include "database/prepare.h"
#include "database/seed_rows.h"
#include "database/telephony_tables.h"
#include "support/test_db.h"

namespace {

using namespace database;

using support::ScratchDatabase;
using support::TestAccount;

// The quote and the backslash make escaping visible: the server logs this value as 'adm\'in\\pw',
// and the plan test looks for that form before it puts *** there. A change here needs the same
// change in shownPassword.
const std::string kPassword = "adm'in\\pw";

// Seed rows with fixed ids and dates, so that the logged run can equal its pinned file. The user's
// CompanyID repeats the company's ID, 346, and the apostrophe in the title puts quoting to the
// test in an ordinary value too.
StatementBatch testSeedRows() {
  A_company company;
  company.Data.ID = "346";
  company.Data.Title = "O'Brien Co";
  company.Data.Folder = "folder";
  company.Data.DataReg = "2024-01-02 03:04:05";
  company.Data.DHash = "hash";
  company.Data.DID = "did";
  A_user user;
  user.Data.ID = "77";
  user.Data.Name = "Ivan";
  user.Data.Email = "i@x.test";
  user.Data.Password = kPassword;
  user.Data.CompanyID = "346";
  user.Data.DataReg = "2024-02-03 04:05:06";
  return seedRows(company, user);
}

// EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns a connection.
db::Connection connect(const db::ConnectParams& params) {
  auto conn = db::Connection::open(params);
  EXPECT_TRUE(conn.ok());
  EXPECT_TRUE(conn->ping().ok());
  return std::move(conn).value();
}

// Order and repeats are kept, since the caller compares the result position by position. A
// statement that isRead does not recognise counts as a change.
std::vector<std::string> changes(const std::vector<std::string>& statements) {
  std::vector<std::string> kept;
  for (const std::string& statement : statements) {
    if (!support::isRead(statement)) kept.push_back(statement);
  }
  return kept;
}

// The first statement where the two lists differ, or an empty text.
std::string firstDifference(const std::vector<std::string>& planned,
                            const std::vector<std::string>& sent) {
  // The loop runs to the end of the longer list, so a missing tail is a difference too: planned
  // {a, b} against sent {a} gives statement 1 with "b" planned and "(nothing)" sent.
  for (size_t i = 0; i < std::max(planned.size(), sent.size()); ++i) {
    const std::string p = i < planned.size() ? planned[i] : "(nothing)";
    const std::string s = i < sent.size() ? sent[i] : "(nothing)";
    if (p != s) return "statement " + std::to_string(i) + "\nplanned: " + p + "\nsent:    " + s;
  }
  return "";
}

// createdTelephonyTables() describes the new tables without asking a server. This test holds that
// description to the real CREATE statements, so a column or index changed in one place and not in
// the other fails here.
TEST(CreatedTelephonyTables, AreListedAsTheServerListsThemAfterTheirCreate) {
  ScratchDatabase scratch;
  db::Connection conn = scratch.connect();
  Result<std::string> collation = createdTableCollation(conn);
  ASSERT_TRUE(collation.ok()) << collation.error().text;
  for (const auto& [table, statement] : telephonyTables()) {
    scratch.exec(statement.sql);
    const CreatedTable& created = createdTelephonyTables().at(table);
    EXPECT_EQ(scratch.columns(table),
              std::vector<std::string>(created.columns.begin(), created.columns.end()))
        << table;
    std::vector<std::string> listed;
    for (auto& row : scratch.rows("SHOW INDEX FROM " + support::quoteIdentifier(table))) {
      // The fifth field of SHOW INDEX is Column_name. The server gives a row for each column of an
      // index, so a column that stands in two indexes is listed twice.
      listed.push_back(*row[4]);
    }
    EXPECT_EQ(listed, std::vector<std::string>(created.indexedColumns.begin(),
                                               created.indexedColumns.end()))
        << table;
    EXPECT_EQ(scratch.column("SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE "
                             "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
                             table + "'"),
              std::vector<std::string>{collation.value()})
        << table;
  }
}

// The name is both the suffix of the test's name and the middle of its pinned file: "empty" reads
// run-empty.sql. Renaming a case means renaming that file.
struct PlanCase {
  const char* name;
  std::vector<std::string> setUp;
  const char* fixture = nullptr;
};

// gtest finds this by argument-dependent lookup and prints the case's name in its messages instead
// of the bytes of the struct.
void PrintTo(const PlanCase& each, std::ostream* out) { *out << each.name; }

class PlanIsWhatTheStepsSend : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanIsWhatTheStepsSend, ReadingOnlyWhilePlanning) {
  ScratchDatabase scratch;
  // The fixture comes before setUp, because the setUp statements of some cases insert into its cdr
  // table or put a trigger on it.
  if (GetParam().fixture != nullptr) scratch.execFixture(GetParam().fixture);
  scratch.execAll(GetParam().setUp);
  // Two accounts with equal rights work on one database, so the log can be split by user into what
  // planning sent and what the run sent.
  TestAccount planner({"ALL PRIVILEGES ON " + support::quoteIdentifier(scratch.name()) + ".*"});
  TestAccount runner({"ALL PRIVILEGES ON " + support::quoteIdentifier(scratch.name()) + ".*"});
  support::startGeneralLog();
  const StatementBatch seeds = testSeedRows();

  Plan plan;
  {
    // Planning must come before the run, which changes the database that both read. The inner
    // block ends the planner's connection, while the plan is moved out of it for the comparisons
    // below.
    db::Connection conn = connect(planner.params(scratch.name()));
    // The apostrophe in the last argument tests the quoting of the names built from it, such as
    // the view `F1'2_cel` of the last case.
    Result<Plan> planned = planDatabase(conn, seeds, scratch.name(), "F1'2");
    ASSERT_TRUE(planned) << planned.error().text;
    plan = std::move(planned).value();
  }
  EXPECT_EQ(changes(support::loggedStatements(planner.user())), std::vector<std::string>())
      << "planning changed the database";

  support::Captured run = support::runCaptured([&] {
    db::Connection conn = connect(runner.params(scratch.name()));
    if (Status prepared = prepareDatabase(conn, seeds, scratch.name(), "F1'2"); !prepared) {
      console::fail(prepared.error());
    }
  });
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  std::vector<std::string> planned;
  for (const PlannedStatement& each : plan.statements) {
    planned.push_back(support::asLogged(statementText(each.statement)));
  }
  const std::vector<std::string> logged = support::loggedStatements(runner.user());
  // The pinned list includes the reads, so it is compared with the full log, before changes()
  // drops them.
  EXPECT_EQ(support::differenceFromPinned(
                support::pinnedList(logged, scratch.name()),
                std::string(ZORVAK_DATABASE_TESTDATA "/run-") + GetParam().name + ".sql"),
            "");
  std::vector<std::string> sent = changes(logged);
  // The log holds the administrator's password; the plan holds *** in its place.
  const std::string shownPassword = "'adm\\'in\\\\pw'";
  for (std::string& statement : sent) {
    // The text searched for includes the enclosing quotes, so they go with the password: the plan
    // shows a bare ***, not '***'.
    if (size_t at = statement.find(shownPassword); at != std::string::npos) {
      statement.replace(at, shownPassword.size(), "***");
    }
  }
  EXPECT_EQ(firstDifference(planned, sent), "");
  // Two empty lists would also show no difference, so this keeps the comparison from passing on
  // nothing.
  EXPECT_FALSE(planned.empty());
  // Each planned statement carries the line the run shows for it.
  std::string shown = run.out;
  for (const PlannedStatement& each : plan.statements) {
    const size_t at = shown.find(each.line);
    ASSERT_NE(at, std::string::npos) << "not shown: " << each.line;
    // Cutting the output after each match makes the search depend on order: the next line must
    // come later, and two equal lines must be shown twice.
    shown.erase(0, at + each.line.size());
  }
}

// The cases go from no tables at all, through the fixture alone, to a cdr with a row beside a
// MyISAM queue_log in utf8mb4, and to a trigger and a view that exist beforehand. The lambda's
// names must be unique and made of letters, digits or underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Databases, PlanIsWhatTheStepsSend,
    ::testing::Values(
        PlanCase{.name = "empty", .setUp = {}},
        PlanCase{.name = "asterisk", .setUp = {}, .fixture = "asterisk_cdr.sql"},
        PlanCase{.name = "asteriskWithRows",
                 .setUp = {"INSERT INTO cdr (calldate, src, dst, recordingfile) VALUES "
                           "('2024-01-01 10:00:00', '101', '102', 'a.wav')",
                           "CREATE TABLE queue_log (id INT PRIMARY KEY, time DATETIME) "
                           "ENGINE=MyISAM DEFAULT CHARSET=utf8mb4"},
                 .fixture = "asterisk_cdr.sql"},
        PlanCase{.name = "triggerAndViewsThere",
                 .setUp = {"CREATE TRIGGER before_insert_cdr BEFORE INSERT ON cdr FOR EACH ROW "
                           "SET NEW.userfield = NEW.recordingfile",
                           "CREATE VIEW `F1'2_cel` AS SELECT 1 AS one"},
                 .fixture = "asterisk_cdr.sql"}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

TEST(StatementText, PutsEachValueInPlaceAndHidesTheSecret) {
  // Question marks inside backticks or quotes are text, so the four outside them take the four
  // values in order. secretValue counts from zero: 3 is the last value, which comes out as ***
  // without quotes.
  Statement statement{
      .sql = "INSERT INTO `a?` (a, b, c, d) VALUES (?, '?', ?, ?, ?)",
      .values = {std::int64_t{7}, std::string("it's\n\\"), db::Null{}, std::string("secret")},
      .secretValue = 3};
  EXPECT_EQ(statementText(statement),
            "INSERT INTO `a?` (a, b, c, d) VALUES (7, '?', 'it\\'s\\n\\\\', NULL, ***)");
}

}  // namespace
