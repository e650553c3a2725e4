// Every fixed statement that the database steps send, pinned byte for byte
// against testdata/statements.sql: a line "-- <what>" before each statement,
// the statement exactly as sent, and a line feed after it.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "database/batch.h"
#include "database/engine_collation.h"
#include "database/product_tables.h"
#include "database/reconcile.h"
#include "database/telephony_tables.h"
#include "database/trigger_views.h"
#include "support/capture.h"

namespace {

using namespace database;

// Joins the statements into one text in the layout of the recorded file. The order of the groups
// is part of what is compared: moving a loop, or adding a table to a batch, calls for the same
// change in the recorded file.
std::string allStatements() {
  std::string out;
  auto entry = [&](const std::string& what, const std::string& sql) {
    out += "-- " + what + "\n" + sql + "\n";
  };
  for (const auto& [table, statement] : telephonyTables()) {
    entry("telephony table " + table, statement.sql);
  }
  for (const auto& [table, statement] : productTables()) {
    entry("product table " + table, statement.sql);
  }
  for (const auto& [table, items] : kColumnListing.required()) {
    for (const auto& [column, sql] : items) entry("column " + table + " " + column, sql);
  }
  for (const auto& [table, items] : kIndexListing.required()) {
    for (const auto& [column, sql] : items) entry("index " + table + " " + column, sql);
  }
  // All three engine statements come before the first collation statement, as two separate loops.
  const std::array<std::string, 3> tables = {"cdr", "cel", "queue_log"};
  for (const auto& table : tables) entry("engine " + table, engineStatement(table));
  for (const auto& table : tables) entry("collation " + table, collationStatement(table));
  entry("filename trigger", filenameTrigger().sql);
  entry("filename back-fill", filenameBackfill().sql);
  return out;
}

TEST(Statements, AreExactlyTheRecordedOnes) {
  // Binary mode keeps the line ends as they are in the file, since the comparison is byte for
  // byte.
  std::ifstream file(ZORVAK_DATABASE_TESTDATA "/statements.sql", std::ios::binary);
  ASSERT_TRUE(file) << "cannot read " ZORVAK_DATABASE_TESTDATA "/statements.sql";
  std::stringstream recorded;
  recorded << file.rdbuf();
  const std::string expected = recorded.str();
  const std::string actual = allStatements();
  if (actual == expected) return;
  // Name the first entry that differs rather than two walls of text.
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // Searches back from the difference for the nearest header. With "-- a", "X", "-- b", "Y" on
  // four lines and a difference at Y, byte 12, the match is the line feed at byte 6 and the entry
  // starts at 7. The first header has no line feed before it, so finding none means byte 0.
  const size_t entry = expected.rfind("\n-- ", at);
  const size_t from = entry == std::string::npos ? 0 : entry + 1;
  // If one text is only the beginning of the other, the position equals the shorter one's length
  // and its excerpt is empty.
  FAIL() << "the statements differ from byte " << at << ", in the entry\n"
         << expected.substr(from, expected.find('\n', from) - from)
         << "\nrecorded: " << support::escaped(expected.substr(at, 80))
         << "\nsent:     " << support::escaped(actual.substr(at, 80));
}

}  // namespace
