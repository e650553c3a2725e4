#include "database/readiness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/test_db.h"

namespace {

using namespace database;

std::uint64_t rowsReadByScans(db::Connection& conn) {
  auto rows = conn.query("SHOW SESSION STATUS LIKE 'Handler_read_rnd_next'");
  if (!rows || !rows->next()) return 0;
  auto value = rows->text(1);
  return value ? std::stoull(*value) : 0;
}

// Four-byte characters (emoji, say) in two of three utf8mb4 columns of a table
// that also has a latin1 column and NULL cells: each column with such rows is
// named with its count, and the table is read once, not once per column.
TEST(FourByteText, CountsEachUtf8mb4ColumnInOnePassOverTheTable) {
  support::ScratchDatabase scratch;
  scratch.exec(
      "CREATE TABLE cdr (id INT PRIMARY KEY, clid VARCHAR(80), src VARCHAR(80), "
      "dst VARCHAR(80), note VARCHAR(80) CHARACTER SET latin1) "
      "ENGINE=MyISAM DEFAULT CHARSET=utf8mb4");
  constexpr int kRows = 1000;
  // Emoji go in by their UTF-8 bytes: a grinning face in every tenth clid and a
  // telephone receiver in every 250th dst.
  scratch.exec(
      "INSERT INTO cdr SELECT seq, "
      "CONCAT('Иван ', IF(seq % 10 = 0, CONVERT(UNHEX('F09F9880') USING utf8mb4), ''), seq), "
      "IF(seq % 2 = 0, NULL, 'трёхбайтовый €'), "
      "CONCAT(seq, IF(seq % 250 = 0, CONVERT(UNHEX('F09F939E') USING utf8mb4), '')), 'latin1' "
      "FROM seq_1_to_" +
      std::to_string(kRows));
  ASSERT_EQ(scratch.column("SELECT COUNT(*) FROM cdr WHERE HEX(clid) LIKE '%F09F9880%'"),
            std::vector<std::string>{"100"});

  db::Connection conn = scratch.connect();
  const std::uint64_t before = rowsReadByScans(conn);
  auto found = fourByteText(conn, scratch.name(), "cdr");
  const std::uint64_t read = rowsReadByScans(conn) - before;

  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].column, "clid");
  EXPECT_EQ((*found)[0].rows, 100u);
  EXPECT_EQ((*found)[1].column, "dst");
  EXPECT_EQ((*found)[1].rows, 4u);
  // One full scan reads every row once; a pass per column would read three times.
  EXPECT_LT(read, kRows * 3 / 2) << "rows read by table scans";
}

TEST(FourByteText, FindsNothingInAnEmptyTableOrOneWithoutUtf8mb4Text) {
  support::ScratchDatabase scratch;
  scratch.exec("CREATE TABLE cel (a VARCHAR(10)) DEFAULT CHARSET=utf8mb4");
  scratch.exec("CREATE TABLE queue_log (a VARCHAR(10), b INT) DEFAULT CHARSET=latin1");
  scratch.exec("INSERT INTO queue_log VALUES ('x', 1)");
  db::Connection conn = scratch.connect();
  for (const char* table : {"cel", "queue_log"}) {
    auto found = fourByteText(conn, scratch.name(), table);
    ASSERT_TRUE(found) << table << ": " << found.error().text;
    EXPECT_TRUE(found->empty()) << table;
  }
}

}  // namespace

namespace {

// The rights that one line of SHOW GRANTS gives on the database "pbx_1".
TEST(GrantedRights, AreThoseOnEveryDatabaseOrOnThisOne) {
  struct Case {
    const char* line;
    std::set<std::string> rights;
  };
  const std::set<std::string> none;
  const Case cases[] = {
      {"GRANT DELETE, ALTER ON `pbx_1`.* TO `r_rebuild`", {"ALTER", "DELETE"}},
      {"GRANT SUPER ON *.* TO `r_admin`", {"SUPER"}},
      {"GRANT SELECT ON `other`.* TO `r`", none},
      {"GRANT SELECT ON `pbx\\_%`.* TO `r`", {"SELECT"}},
      {"GRANT SELECT ON `pbx\\_2`.* TO `r`", none},
      {"GRANT INSERT ON `pbx_1`.`cdr` TO `r`", none},
      {"GRANT SELECT (`src`, `dst`), UPDATE ON `pbx_1`.* TO `r`", {"UPDATE"}},
      {"GRANT `r_rebuild` TO `pbx`@`%`", none},
      {"GRANT USAGE ON *.* TO `r`", {"USAGE"}},
      {"GRANT EXECUTE ON PROCEDURE `pbx_1`.`p` TO `r`", none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grantedRights(c.line, "pbx_1"), c.rights) << c.line;
  }
  const std::set<std::string> all =
      grantedRights("GRANT ALL PRIVILEGES ON `pbx_1`.* TO `r` WITH GRANT OPTION", "pbx_1");
  for (const char* right : {"ALTER", "CREATE", "DELETE", "DROP", "INSERT", "SELECT", "UPDATE",
                            "TRIGGER", "CREATE VIEW"}) {
    EXPECT_TRUE(all.contains(right)) << right;
  }
  EXPECT_FALSE(all.contains("SUPER"));
  EXPECT_TRUE(grantedRights("GRANT ALL PRIVILEGES ON *.* TO `r`", "pbx_1").contains("SUPER"));
}

}  // namespace
