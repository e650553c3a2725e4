/*
 * Pins the text of the telephony CREATE statements without a server, then checks on scratch
 * databases which of them are reported missing and what running them leaves behind. Tests that
 * look at a returned batch or error call the step on a direct connection, while those that look at
 * exit status and printed output hand it to support::runStep as a callback. Expected names stand
 * in the batch's own order, cdr, cel, queue_log, which is also the order in which the tables are
 * announced.
 */
#include "database/telephony_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_db.h"
#include "support/transcript.h"

namespace {

using namespace database;

using support::info;
using support::kSpinnerErase;

// Keeps the batch's iteration order, so comparing the result with a list checks order as well as
// membership.
std::vector<std::string> keys(const StatementBatch& batch) {
  std::vector<std::string> names;
  for (const auto& [name, statement] : batch) names.push_back(name);
  return names;
}

// The length catches an added or dropped character in the middle of a statement, which the checks
// of its start and end would let through. An edit that changes a statement's size needs its new
// byte count here.
TEST(TelephonyTables, StatementsHaveTheirExactLengthsAndShape) {
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"cdr", 1012}, {"cel", 1072}, {"queue_log", 543}};
  ASSERT_EQ(telephonyTables().size(), expected.size());
  for (const auto& [table, length] : expected) {
    const Statement& statement = telephonyTables().at(table);
    EXPECT_EQ(statement.sql.size(), length) << table;
    // With start position 0, rfind can match only at the very beginning, so the result is 0 for
    // this prefix and npos otherwise.
    EXPECT_EQ(statement.sql.rfind("CREATE TABLE IF NOT EXISTS `" + table + "` (", 0), 0u) << table;
    EXPECT_EQ(statement.sql.back(), ';') << table;
    EXPECT_EQ(statement.sql.find('\n'), std::string::npos) << table;
    // With an empty value list, Connection::execute sends the text as a plain query instead of
    // preparing it.
    EXPECT_TRUE(statement.values.empty()) << table;
  }
}

// setup is run before the check; missing holds the expected names in batch order and is empty when
// there is nothing to create.
struct CheckTablesCase {
  const char* name;
  std::vector<std::string> setup;
  std::vector<std::string> missing;
};

// Presence goes by name alone: the tables made here have a single column a and still count. The
// last case relies on a server that stores table names as written; one that folds them to lower
// case would list cdr and report nothing missing.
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
    // The setups reuse names such as cdr and cel, so one database shared by the cases would refuse
    // the second CREATE.
    support::ScratchDatabase scratch;
    scratch.execAll(c.setup);
    db::Connection conn = scratch.connect();
    Result<StatementBatch> missing = missingTelephonyTables(Target(conn));
    ASSERT_TRUE(missing) << c.name << ": " << missing.error().text;
    EXPECT_EQ(keys(*missing), c.missing) << c.name;
    for (const auto& [name, statement] : *missing) {
      EXPECT_EQ(statement.sql, telephonyTables().at(name).sql) << c.name;
    }
  }
}

TEST(MissingTelephonyTables, PrintsNothingOnSuccess) {
  support::ScratchDatabase scratch;
  auto run = support::runStep(scratch, [&](db::Connection& conn) -> Status {
    Result<StatementBatch> missing = missingTelephonyTables(Target(conn));
    // The callback must return a Status, so the Result is reduced to its error or to success; the
    // batch is dropped because only the output matters here.
    if (!missing) return missing.error();
    return {};
  });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// Dropping the current database leaves the session with none selected, so the listing is refused
// by the server. The check of the error's location ties it to the step's own source file.
TEST(MissingTelephonyTables, FailedListingIsTheStepsGeneralFailure) {
  support::ScratchDatabase scratch;
  db::Connection conn = scratch.connect();
  // The connection's database disappears under it.
  ASSERT_TRUE(conn.execute("DROP DATABASE " + support::quoteIdentifier(scratch.name())));
  Result<StatementBatch> missing = missingTelephonyTables(Target(conn));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().shown, Shown::general);
  EXPECT_TRUE(
      std::string_view(missing.error().where.file_name()).ends_with("database/telephony_tables.cc"))
      << missing.error().where.file_name();
  EXPECT_EQ(missing.error().text, "Error 1046: No database selected");
}

TEST(MissingTelephonyTables, MissingTablesRunCreateTheTelephonyTables) {
  support::ScratchDatabase scratch;
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    Target target(conn);
    return createTelephonyTables(target);
  });
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // Two blanks stand between the label and the table name, and each announced line is followed by
  // the spinner's erase sequence.
  const std::string expected = info("Создаю таблицу  cdr") + "\n" + std::string(kSpinnerErase) +
                               info("Создаю таблицу  cel") + "\n" + std::string(kSpinnerErase) +
                               info("Создаю таблицу  queue_log") + "\n" +
                               std::string(kSpinnerErase);
  EXPECT_EQ(support::withoutSpinnerFrames(run.out), expected);
  EXPECT_EQ(scratch.tables(), (std::vector<std::string>{"cdr", "cel", "queue_log"}));
  // For cdr and cel only the number of columns is fixed here; for queue_log the names and their
  // order are too.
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
  // The map goes from index name to indexed columns. The two differ for linkedid_index and
  // uniqueid_index, so the name alone does not tell the column.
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
    // This matches as a prefix, so a server that prints utf8mb3 for utf8 passes too.
    EXPECT_NE(create.find("CHARSET=utf8"), std::string::npos) << create;
  }
}

}  // namespace
