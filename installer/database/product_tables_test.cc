/*
 * Runs the creation step against a scratch database and compares everything a run leaves behind:
 * exit status, console output, error text, tables and rows. One test first pins the text of the
 * CREATE statements without a server. The others build a seed batch with seedBatch(), pass it to
 * createProductTables() through support::runStep, and then query the scratch database. They cover
 * an empty database, a second run over the same one, and a database that already holds a narrower
 * a_user.
 */
#include "database/product_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_db.h"
#include "support/transcript.h"

namespace {

using namespace database;

using support::info;
using Row = std::vector<std::optional<std::string>>;

// The lengths pin each statement to the byte, so an edit to a CREATE text must also change its
// number here.
TEST(ProductTables, StatementsHaveTheirExactLengthsAndShape) {
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"a_comments", 212},    {"a_company", 946},        {"a_configs", 1220},    {"a_groups", 352},
      {"a_numbers", 287},     {"a_numbers_groups", 347}, {"a_numbers_int", 341}, {"a_online", 295},
      {"a_supervisors", 505}, {"a_user", 556},           {"agents", 286},        {"reports", 237},
      {"a_pbx_peers", 270}};
  // With equal counts and each expected name found below, the batch can hold no further table.
  ASSERT_EQ(productTables().size(), expected.size());
  for (const auto& [table, length] : expected) {
    const Statement& statement = productTables().at(table);
    EXPECT_EQ(statement.sql.size(), length) << table;
    // a_pbx_peers has one blank before its name, the other twelve have two; the lengths above
    // count them.
    const std::string blanks = table == "a_pbx_peers" ? " " : "  ";
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(statement.sql.rfind("CREATE TABLE IF NOT EXISTS" + blanks + "`" + table + "` (", 0),
              0u)
        << table;
    EXPECT_NE(statement.sql.back(), ';') << table;
    EXPECT_EQ(statement.sql.find('\\'), std::string::npos) << table;
    EXPECT_TRUE(statement.values.empty()) << table;
  }
}

// The seed batch as the vendor records give it: values bound in column order.
StatementBatch seedBatch(const std::string& companyId, const std::string& title) {
  // The values carry backslashes, single and double quotes, a NULL logo and empty strings, so a
  // value changed on its way to the server, or a NULL turned into "", shows up when the rows are
  // read back. The d_id follows from the id: "4242" gives "F4242".
  return {
      {"a_company",
       {"INSERT INTO a_company (id, title, description, logo, folder, data_reg, d_hash, d_id, "
        "audioTarget, queueExists) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {companyId, title, std::string("Описание \\ с обратной чертой"), db::Null{},
         std::string("folder'1"), std::string("2023-04-05 06:07:08"), std::string("hash"),
         std::string("F" + companyId), std::string("/some/path/to/files/"), std::int64_t{1}}}},
      {"a_user",
       {"INSERT INTO a_user (id, name, surname, middle_name, email, password, company_id, "
        "data_reg, "
        "isAdmin, isActive) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {std::int64_t{1}, std::string("O'Neil \"Admin\""), std::string(""), std::string(""),
         std::string("admin@example.test"), std::string("$2y$10$abc\\def"), companyId,
         std::string("2023-04-05 06:07:08"), std::int64_t{0}, std::int64_t{1}}}},
  };
}

// Builds the output of a run that succeeds: one line per step, each followed by the spinner's
// erase sequence. The tables come in the batch's own order, then the company before the
// administrator.
std::string expectedRun() {
  std::string out;
  for (const auto& [table, statement] : productTables()) {
    out += info("Создаю таблицу  " + table) + "\n" + std::string(support::kSpinnerErase);
  }
  for (const char* table : {"a_company", "a_user"}) {
    out += info(std::string("Вношу данные в таблицу  ") + table) + "\n" +
           std::string(support::kSpinnerErase);
  }
  return out;
}

TEST(CreateProductTables, CreatesTheTablesAndStoresTheSeedRowsExactly) {
  support::ScratchDatabase scratch;
  const std::string title = "ООО \"Ромашка\" O'Reilly \\ 100%";
  StatementBatch seed = seedBatch("4242", title);
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    Target target(conn);
    return createProductTables(target, seed);
  });
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(support::withoutSpinnerFrames(run.out), expectedRun()) << support::escaped(run.out);
  EXPECT_EQ(run.err, "");

  // The whole list is compared, so an unexpected extra table fails the test as well.
  EXPECT_EQ(scratch.tables(), (std::vector<std::string>{
                                  "a_comments", "a_company", "a_configs", "a_groups", "a_numbers",
                                  "a_numbers_groups", "a_numbers_int", "a_online", "a_pbx_peers",
                                  "a_supervisors", "a_user", "agents", "reports"}));
  EXPECT_EQ(
      scratch.rows("SELECT id, title, description, logo, folder, data_reg, d_hash, d_id, "
                   "audioTarget, queueExists FROM a_company"),
      (std::vector<Row>{{"4242", title, "Описание \\ с обратной чертой", std::nullopt, "folder'1",
                         "2023-04-05 06:07:08", "hash", "F4242", "/some/path/to/files/", "1"}}));
  EXPECT_EQ(scratch.rows("SELECT id, name, surname, middle_name, email, password, company_id, "
                         "data_reg, isAdmin, isActive FROM a_user"),
            (std::vector<Row>{{"1", "O'Neil \"Admin\"", "", "", "admin@example.test",
                               "$2y$10$abc\\def", "4242", "2023-04-05 06:07:08", "0", "1"}}));
  // The column comments arrive as UTF-8.
  EXPECT_NE(
      scratch.showCreateTable("a_configs").find("COMMENT 'количество символов внутреннего номера'"),
      std::string::npos);
}

TEST(CreateProductTables, SecondRunEndsOnTheDuplicateSeedRow) {
  support::ScratchDatabase scratch;
  StatementBatch seed = seedBatch("7", "Title");
  auto first = support::runStep(scratch, [&](db::Connection& conn) {
    Target target(conn);
    return createProductTables(target, seed);
  });
  // The second run proves something only if the first one stored the company row.
  ASSERT_EQ(first.exitStatus, 0) << first.err;

  auto second = support::runStep(scratch, [&](db::Connection& conn) {
    Target target(conn);
    return createProductTables(target, seed);
  });
  EXPECT_EQ(second.exitStatus, 1);
  // All thirteen tables are announced again; the first seed row fails.
  std::string expected;
  // IF NOT EXISTS lets every CREATE succeed again, so the run gets as far as the seed rows. No
  // line for a_user is expected, because the run stops at the company's duplicate key.
  for (const auto& [table, statement] : productTables()) {
    expected += info("Создаю таблицу  " + table) + "\n";
  }
  expected += info("Вношу данные в таблицу  a_company") + "\n" + support::generalFailureLine();
  EXPECT_EQ(support::withoutSpinnerTraces(second.out), expected) << support::escaped(second.out);
  EXPECT_TRUE(support::isFatalLine(second.err, "Error 1062: Duplicate entry '7' for key 'PRIMARY'"))
      << second.err;
  // Still one company: the failed INSERT neither added a row nor replaced the stored one.
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM a_company"), (std::vector<std::string>{"1"}));
}

// The a_user made here has only id and name. CREATE TABLE IF NOT EXISTS passes over it, and the
// INSERT then fails on surname, the first column in its list that the table lacks.
TEST(CreateProductTables, LeavesAnOlderTableAsItIsAndFailsOnItsMissingColumn) {
  support::ScratchDatabase scratch;
  scratch.exec("CREATE TABLE a_user (id INT PRIMARY KEY, name VARCHAR(255))");
  StatementBatch seed = seedBatch("8", "Title");
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    Target target(conn);
    return createProductTables(target, seed);
  });
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(
      support::isFatalLine(run.err, "Error 1054: Unknown column 'surname' in 'INSERT INTO'"))
      << run.err;
  EXPECT_EQ(scratch.columns("a_user"), (std::vector<std::string>{"id", "name"}));
  // The company row went in before the a_user INSERT failed and stays there, so a failed run can
  // leave one seed row without the other.
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM a_company"), (std::vector<std::string>{"1"}));
}

}  // namespace
