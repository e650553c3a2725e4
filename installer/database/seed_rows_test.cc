/*
 * Checks the seed rows at three depths: the statements and bound values as built, the rows as a
 * real server stores them, and the reads sent to find out which rows are missing. The first test
 * needs no database. The other two create a scratch database with the product tables' own CREATE
 * statements, and the last one also compares the server's general log with the list from
 * seedRowsNotStoredReads.
 */
#include "database/seed_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "database/product_tables.h"
#include "support/test_db.h"

namespace {

using namespace database;

// A bound value as readable text: 'text', 12, NULL.
std::vector<std::string> describe(const std::vector<db::Param>& values) {
  // The type shows in the result: the number 1 becomes 1 and the text "1" becomes '1', so a value
  // bound with the wrong type fails the comparison. Quotes inside a text are not escaped.
  std::vector<std::string> described;
  for (const db::Param& value : values) {
    if (auto* text = std::get_if<std::string>(&value)) {
      described.push_back("'" + *text + "'");
    } else if (auto* number = std::get_if<std::int64_t>(&value)) {
      described.push_back(std::to_string(*number));
    } else {
      described.push_back("NULL");
    }
  }
  return described;
}

TEST(SeedRows, BindEveryValueInColumnOrder) {
  A_company company;
  company.Data.ID = "346";
  company.Data.Title = "O'Brien \\ Co";
  company.Data.Description = "desc";
  // Fields set to "ignored" must not reach the row: the logo is bound as NULL and audioTarget
  // comes from a constant.
  company.Data.Logo = "ignored";
  company.Data.Folder = "folder";
  company.Data.DataReg = "2024-01-02 03:04:05";
  company.Data.DHash = "hash";
  company.Data.DID = "did";
  company.Data.AudioTarget = "ignored";
  A_user user;
  // The identifier and both flags hold the opposite of, or something other than, what the row must
  // get: 77, "1" and "0" here against 1, 0 and 1 in the values expected below. Copying them from
  // the record would therefore show.
  user.Data.ID = "77";
  user.Data.Name = "Ivan";
  user.Data.Surname = "ignored";
  user.Data.MiddleName = "ignored";
  user.Data.Email = "i@x.test";
  user.Data.Password = "pa'ss\\";
  user.Data.CompanyID = "346";
  user.Data.DataReg = "2024-02-03 04:05:06";
  user.Data.IsAdmin = "1";
  user.Data.IsActive = "0";

  StatementBatch batch = seedRows(company, user);
  // These stop the test before at() below, which would throw on a missing key.
  ASSERT_EQ(batch.size(), 2u);
  ASSERT_EQ(batch.count("a_company"), 1u);
  ASSERT_EQ(batch.count("a_user"), 1u);

  using P = std::vector<std::string>;
  const Statement& c = batch.at("a_company");
  EXPECT_EQ(
      c.sql,
      "INSERT INTO `a_company` (`id`, `title`, `description`, `logo`, `folder`, `data_reg`, "
      "`d_hash`, `d_id`, `audioTarget`, `queueExists`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The company's identifier stays a text, '346', because the record holds it as one; only the
  // last value is bound as a number.
  EXPECT_EQ(describe(c.values),
            (P{"'346'", "'O'Brien \\ Co'", "'desc'", "NULL", "'folder'", "'2024-01-02 03:04:05'",
               "'hash'", "'did'", "'/some/path/to/files/'", "1"}));

  const Statement& u = batch.at("a_user");
  EXPECT_EQ(
      u.sql,
      "INSERT INTO `a_user` (`id`, `name`, `surname`, `middle_name`, `email`, `password`, "
      "`company_id`, `data_reg`, `isAdmin`, `isActive`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  EXPECT_EQ(describe(u.values), (P{"1", "'Ivan'", "''", "''", "'i@x.test'", "'pa'ss\\'", "'346'",
                                   "'2024-02-03 04:05:06'", "0", "1"}));
}

// The seed rows reach the real server as bound values: quotes and backslashes
// in the vendor's texts are stored exactly.
TEST(SeedRows, StoreTheRecordsExactly) {
  A_company company;
  company.Data.ID = "346";
  // Pasted into the SQL unescaped, this title would end its literal and go on to drop a_user. The
  // description is left unset, and is expected back as an empty text where the logo is NULL.
  company.Data.Title = "O'Brien \\ Sons'; DROP TABLE a_user; --";
  company.Data.Folder = "f\\x";
  company.Data.DataReg = "2024-01-02 03:04:05";
  company.Data.DHash = "h'";
  company.Data.DID = "D1";
  A_user user;
  user.Data.ID = "5";
  user.Data.Name = "Иван";
  user.Data.Email = "i@x.test";
  user.Data.Password = "p'a\\ss\"";
  user.Data.CompanyID = "346";
  user.Data.DataReg = "2024-02-03 04:05:06";
  user.Data.IsAdmin = "1";

  support::ScratchDatabase scratch;
  scratch.exec(productTables().at("a_company").sql);
  scratch.exec(productTables().at("a_user").sql);
  db::Connection conn = scratch.connect();
  // The batch is a temporary, which the range-based loop keeps alive until it ends.
  for (const auto& [name, statement] : seedRows(company, user)) {
    Status stored = conn.execute(statement.sql, statement.values);
    ASSERT_TRUE(stored.ok()) << name << ": " << stored.error().text;
  }

  using Row = std::vector<std::optional<std::string>>;
  // Each value is compared as text, numbers included, and std::nullopt stands for NULL, so an
  // empty text and NULL stay apart.
  EXPECT_EQ(
      scratch.rows("SELECT `id`, `title`, `description`, `logo`, `folder`, `data_reg`, "
                   "`d_hash`, `d_id`, `audioTarget`, `queueExists` FROM `a_company`"),
      std::vector<Row>({{"346", "O'Brien \\ Sons'; DROP TABLE a_user; --", "", std::nullopt, "f\\x",
                         "2024-01-02 03:04:05", "h'", "D1", "/some/path/to/files/", "1"}}));
  // int_number is read as well although the INSERT does not name it: it must be left NULL.
  EXPECT_EQ(scratch.rows("SELECT `id`, `name`, `surname`, `middle_name`, `email`, `password`, "
                         "`int_number`, `company_id`, `data_reg`, `isAdmin`, `isActive` "
                         "FROM `a_user`"),
            std::vector<Row>({{"1", "Иван", "", "", "i@x.test", "p'a\\ss\"", std::nullopt, "346",
                               "2024-02-03 04:05:06", "0", "1"}}));
}

// Every statement that seedRowsNotStored sends, with its values in place as
// the server's general log holds it, is one of the reads that it lists (which
// the comparison of a driven run with its check's plan sets aside): with no
// product table, with the rows stored as they are, with a row that differs.
TEST(SeedRows, NotStoredSendsOnlyTheReadsItLists) {
  A_company company;
  company.Data.ID = "346";
  company.Data.Title = "O'Brien";
  company.Data.DID = "D1";
  company.Data.DataReg = "2024-01-02 03:04:05";
  A_user user;
  user.Data.Name = "Иван";
  user.Data.Password = "p'w";
  user.Data.CompanyID = "346";
  user.Data.DataReg = "2024-02-03 04:05:06";
  const StatementBatch seeds = seedRows(company, user);
  std::vector<std::regex> reads;
  for (const std::string& read : seedRowsNotStoredReads(seeds)) {
    std::string pattern;
    // Turns each listed read into a pattern for its logged form. "TABLE_NAME = ?" has to match
    // "TABLE_NAME = 'a_user'", so a placeholder becomes a quoted literal, and characters special
    // to a regex, such as those of COUNT(*), are escaped to stand for themselves.
    for (char c : read) {
      if (c == '?') {
        // Inside the quotes comes either a character other than a quote or backslash, or a
        // backslash with the character after it. Thus 'O\'Brien' is matched as one literal and
        // does not end at the inner quote.
        pattern += R"('(?:[^'\\]|\\.)*')";
      } else if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
        pattern += std::string("\\") + c;
      } else {
        pattern += c;
      }
    }
    reads.emplace_back(pattern);
  }
  // Two reads for each of the two seed rows: the count of tables and the comparison. A SELECT that
  // could not be built would make the list shorter.
  ASSERT_EQ(reads.size(), 4u);

  support::ScratchDatabase scratch;
  // The account under test has a name of its own, by which its statements are picked out of the
  // general log.
  support::TestAccount account({"ALL PRIVILEGES ON " + support::quoteIdentifier(scratch.name()) + ".*"});
  support::startGeneralLog();
  struct Case {
    const char* name;
    std::vector<std::string> setUp;
    std::vector<std::string> notStored;
  };
  // The cases share one scratch database and build on each other, so their order matters: the
  // third changes the title in the row that the second stored. The user's row still equals its
  // seed then, which is why only a_company is expected.
  const std::vector<Case> cases = {
      {"noProductTables", {}, {"a_company", "a_user"}},
      {"storedAsTheyAre",
       {productTables().at("a_company").sql, productTables().at("a_user").sql},
       {}},
      {"companyChanged", {"UPDATE a_company SET title = 'other'"}, {"a_company"}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    scratch.execAll(each.setUp);
    // The INSERTs can only run here, after setUp has created their tables.
    if (std::string(each.name) == "storedAsTheyAre") {
      db::Connection conn = scratch.connect();
      for (const auto& [name, statement] : seeds) {
        ASSERT_TRUE(conn.execute(statement.sql, statement.values).ok()) << name;
      }
    }
    // The log grows from case to case; this count marks where the statements of the present case
    // begin.
    const size_t before = support::loggedStatements(account.user()).size();
    Result<db::Connection> conn = db::Connection::open(account.params(scratch.name()));
    ASSERT_TRUE(conn) << conn.error().text;
    Status connected = conn->ping();
    ASSERT_TRUE(connected) << connected.error().text;
    Result<StatementBatch> missing = seedRowsNotStored(*conn, seeds);
    ASSERT_TRUE(missing) << missing.error().text;
    std::vector<std::string> tables;
    for (const auto& [table, statement] : *missing) tables.push_back(table);
    EXPECT_EQ(tables, each.notStored);
    const std::vector<std::string> logged = support::loggedStatements(account.user());
    // Without a new entry in the log the loop below would check nothing and still pass.
    ASSERT_GT(logged.size(), before);
    for (size_t i = before; i < logged.size(); ++i) {
      // regex_match has to cover the whole statement, so a listed read with anything added to it
      // does not pass.
      EXPECT_TRUE(std::any_of(reads.begin(), reads.end(),
                              [&](const std::regex& read) { return std::regex_match(logged[i], read); }))
          << logged[i];
    }
  }
}

}  // namespace
