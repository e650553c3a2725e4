/*
 * Checks the catalogues, the scan and the adding of missing items, mostly against scratch
 * databases on a real server. Tables are first created and altered to a known state, then scanned,
 * and the result is compared by item names, by statements or by the exact console output. The
 * helper `reconcile` chains the column and index steps for the tests that look at a whole run.
 * Expected output is composed by `announced`, so a changed message or order shows up as a text
 * difference.
 */
#include "database/reconcile.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/console.h"
#include "database/batch.h"
#include "support/test_db.h"
#include "support/transcript.h"

namespace {

using namespace database;

using support::info;
using Items = std::map<std::string, std::set<std::string>>;

// Drops the statements so that a case can spell out names alone. A table without items gets no
// entry, which lets an empty Items stand for nothing missing.
Items itemsOf(const Catalogue& catalogue) {
  Items items;
  for (const auto& [table, map] : catalogue) {
    for (const auto& [item, statement] : map) items[table].insert(item);
  }
  return items;
}

// The three telephony tables as their CREATE statements make them.
// The scan's findings; a scan that fails fails the test.
SchemaScan scan(db::Connection& conn, const SchemaListing& listing) {
  // The Target is a temporary that ends with this statement; the scan returned holds strings of
  // its own.
  Result<SchemaScan> scanned = scanSchema(Target(conn), listing);
  // Throws because the ASSERT macros return without a value and so do not fit a function that
  // returns one.
  if (!scanned) throw std::runtime_error("scanSchema: " + scanned.error().text);
  return std::move(scanned).value();
}

// Gives the state right after the installer's CREATE statements, the starting point that the cases
// below alter.
void createTelephonyTables(support::ScratchDatabase& scratch) {
  for (const auto& [name, statement] : telephonyTables()) scratch.exec(statement.sql);
}

// Needs no database. The sizes catch an item lost or added by accident, the picked statements pin
// exact definitions, and the loops check the form of the rest.
TEST(Catalogues, HoldTheirItemsAndStatements) {
  Catalogue fields = kColumnListing.required();
  Catalogue indexes = kIndexListing.required();
  EXPECT_EQ(fields.at("cdr").size(), 22u);
  EXPECT_EQ(fields.at("cel").size(), 25u);
  EXPECT_EQ(fields.at("queue_log").size(), 11u);
  EXPECT_EQ(indexes.at("cdr").size(), 7u);
  EXPECT_EQ(indexes.at("cel").size(), 5u);
  EXPECT_EQ(indexes.at("queue_log").size(), 3u);
  // Each row names a catalogue, a table, an item and the full statement. The pointers refer to the
  // two local copies above, which outlive the loop.
  const std::vector<std::tuple<Catalogue*, std::string, std::string, std::string>> statements = {
      {&fields, "cdr", "id",
       "ALTER TABLE `cdr` ADD `id` INT(11) UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY;"},
      {&fields, "cel", "id",
       "ALTER TABLE `cel` ADD `id` INT(20) NOT NULL AUTO_INCREMENT PRIMARY KEY;"},
      {&fields, "queue_log", "id",
       "ALTER TABLE `queue_log` ADD `id` INT(10) UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY;"},
      {&fields, "cdr", "filename", "ALTER TABLE `cdr` ADD `filename` VARCHAR(255) DEFAULT 'none';"},
      {&fields, "cdr", "recordingfile",
       "ALTER TABLE `cdr` ADD `recordingfile` VARCHAR(120) DEFAULT 'none';"},
      {&fields, "queue_log", "time",
       "ALTER TABLE `queue_log` ADD `time` TIMESTAMP NULL DEFAULT '0000-00-00 00:00:00';"},
      {&fields, "cel", "userfield", "ALTER TABLE `cel` ADD `userfield` VARCHAR(255) DEFAULT NULL;"},
      {&indexes, "cdr", "dstchannel", "ALTER TABLE `cdr` ADD INDEX(dstchannel);"},
      {&indexes, "queue_log", "time", "ALTER TABLE `queue_log` ADD INDEX(time);"},
  };
  // at() throws on an unknown table or item, so a missing entry fails the test and is not silently
  // created.
  for (const auto& [cat, table, item, sql] : statements) {
    EXPECT_EQ(cat->at(table).at(item), sql) << table << "." << item;
  }
  for (const auto& [table, map] : fields) {
    for (const auto& [item, sql] : map) {
      // rfind with position 0 can match at the very start alone, so this is a prefix test. The
      // definition after the prefix differs by column and is left open.
      EXPECT_EQ(sql.rfind("ALTER TABLE `" + table + "` ADD `" + item + "` ", 0), 0u) << sql;
    }
  }
  for (const auto& [table, map] : indexes) {
    for (const auto& [item, sql] : map) {
      // Index statements hold nothing but the two names, so the whole text can be compared.
      EXPECT_EQ(sql, "ALTER TABLE `" + table + "` ADD INDEX(" + item + ");");
    }
  }
}

// One state of the tables with what both scans should find in it.
struct ScanCase {
  const char* name;
  std::vector<std::string> alter;  // applied to the telephony tables
  // Expected from the column scan. A table that lacks nothing is left out, as the scan leaves it
  // out.
  Items missingFields;
  // Whether the column scan should find recordingfile in any of the tables.
  bool flag;
  Items missingIndexes;  // before any field is added
};

// Runs both scans on each altered state. Index items are expected even for columns that do not
// exist yet, because the two scans know nothing of each other.
TEST(ScanSchema, FindsExactlyTheMissingItems) {
  // What the CREATE statements leave out: four columns and two indexes of cdr, and three indexes
  // of queue_log. Changing those statements means changing these sets.
  const Items kFreshFields = {{"cdr", {"comment_id", "realdst", "realsrc", "recordingfile"}}};
  const Items kFreshIndexes = {{"cdr", {"clid", "dstchannel"}},
                               {"queue_log", {"callid", "queuename", "time"}}};
  // The "every item present" case adds recordingfile as VARCHAR(255), though the catalogue says
  // VARCHAR(120), and still expects nothing missing: names are compared, definitions are not. In
  // the multi-column case the index both_keys (dst, src) replaces two single ones, and the
  // expected set stays that of fresh tables.
  const std::vector<ScanCase> cases = {
      {"fresh telephony tables", {}, kFreshFields, false, kFreshIndexes},
      {"recordingfile in cdr",
       {"ALTER TABLE cdr ADD recordingfile VARCHAR(255)"},
       {{"cdr", {"comment_id", "realdst", "realsrc"}}},
       true,
       kFreshIndexes},
      {"recordingfile in queue_log alone",
       {"ALTER TABLE queue_log ADD recordingfile VARCHAR(255)"},
       kFreshFields,
       true,
       kFreshIndexes},
      {"other letter case counts as missing",
       {"ALTER TABLE cdr ADD RealSrc VARCHAR(80), ADD RecordingFile VARCHAR(255)"},
       kFreshFields,
       false,
       kFreshIndexes},
      {"every item present",
       {"ALTER TABLE cdr ADD realsrc VARCHAR(80), ADD realdst VARCHAR(80), ADD comment_id INT, "
        "ADD recordingfile VARCHAR(255), ADD INDEX(clid), ADD INDEX(dstchannel)",
        "ALTER TABLE queue_log ADD INDEX(time), ADD INDEX(callid), ADD INDEX(queuename)"},
       {},
       true,
       {}},
      {"second column of a multi-column index counts",
       {"ALTER TABLE cdr DROP INDEX src, DROP INDEX dst, ADD INDEX both_keys (dst, src)"},
       kFreshFields,
       false,
       kFreshIndexes},
      {"a table without indexes keeps all its index items",
       {"ALTER TABLE cel MODIFY id INT NOT NULL, DROP PRIMARY KEY, DROP INDEX uniqueid_index, DROP "
        "INDEX linkedid_index, DROP INDEX eventtime, DROP INDEX exten, DROP INDEX eventtype"},
       kFreshFields,
       false,
       {{"cdr", {"clid", "dstchannel"}},
        {"cel", {"eventtime", "eventtype", "exten", "linkedid", "uniqueid"}},
        {"queue_log", {"callid", "queuename", "time"}}}},
      {"columns missing from cel and queue_log",
       {"ALTER TABLE cel DROP COLUMN peer", "ALTER TABLE queue_log DROP COLUMN data5"},
       {{"cdr", {"comment_id", "realdst", "realsrc", "recordingfile"}},
        {"cel", {"peer"}},
        {"queue_log", {"data5"}}},
       false,
       kFreshIndexes},
  };
  for (const auto& c : cases) {
    // A new database for each case keeps one case's ALTER statements from showing in the next.
    support::ScratchDatabase scratch;
    createTelephonyTables(scratch);
    scratch.execAll(c.alter);
    db::Connection conn = scratch.connect();
    SchemaScan columns = scan(conn, kColumnListing);
    EXPECT_EQ(itemsOf(columns.missing), c.missingFields) << c.name;
    EXPECT_EQ(columns.found("recordingfile"), c.flag) << c.name;
    for (const auto& [table, map] : columns.missing) {
      for (const auto& [item, sql] : map) {
        // The scan must hand on the catalogue's statement unchanged, since addMissing runs exactly
        // what it finds there.
        EXPECT_EQ(sql, kColumnListing.required().at(table).at(item)) << c.name;
      }
    }
    SchemaScan indexes = scan(conn, kIndexListing);
    EXPECT_EQ(itemsOf(indexes.missing), c.missingIndexes) << c.name;
    // None of the cases indexes recordingfile, so finding it here would mean that the wrong column
    // of the row is read as the name.
    EXPECT_FALSE(indexes.found("recordingfile")) << c.name;
  }
}

// Reads the listing as the server really sends it, where the next test makes up its rows. This
// catches a layout that fits the made-up rows alone.
TEST(ScanSchema, ReadsTheServersOwnIndexListing) {
  support::ScratchDatabase scratch;
  createTelephonyTables(scratch);
  db::Connection conn = scratch.connect();
  auto rows = conn.query("SHOW INDEX FROM cdr");
  ASSERT_TRUE(rows.ok());
  // MariaDB 10.11 adds Ignored after Index_comment.
  EXPECT_GE(rows->columnCount(), 13u);
  std::vector<std::string> names;
  while (rows->next()) {
    auto name = readIndexColumnName(*rows);
    ASSERT_TRUE(name.ok()) << name.error().text;
    names.push_back(name.value());
  }
  // Compared as a set, since the order of the listing does not matter here. `id` comes from the
  // primary key, which SHOW INDEX lists like any other index.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"id", "calldate", "accountcode", "uniqueid", "dst", "src"}));
}

// A made-up index row and how reading it should end.
struct IndexRowCase {
  const char* name;
  std::string select;  // the row's columns
  bool ok;
  // Tells the two failures apart: true for a wrong number of columns, false for another error,
  // such as a NULL where text is required.
  bool countError;
};

// Selecting literals gives rows of any width, so the layouts of several servers can be tried on
// one.
TEST(ReadIndexColumnName, ReadsTwelveThirteenAndMoreColumns) {
  // The fifth value, 'src', is the Column_name that a successful read must return. The two NULLs
  // stand at Sub_part and Packed, where the layouts allow them.
  const std::string twelve = "'cdr', '1', 'k', '2', 'src', 'A', '10', NULL, NULL, '', 'BTREE', ''";
  // 12 columns use the older layout, 13 to 15 the newer one. The 6-column row has the shape of a
  // DESCRIBE row. In the last two cases the count fits, but the NULL at Collation must still fail
  // the read, in either layout.
  const std::vector<IndexRowCase> cases = {
      {"12 columns", twelve, true, false},
      {"13 columns", twelve + ", 'index comment'", true, false},
      {"14 columns (MariaDB)", twelve + ", '', 'NO'", true, false},
      {"15 columns (MySQL 8)", twelve + ", '', 'YES', NULL", true, false},
      {"11 columns", "'cdr', '1', 'k', '2', 'src', 'A', '10', NULL, NULL, '', 'BTREE'", false,
       true},
      {"6 columns", "'src', 'varchar(80)', 'NO', '', NULL, ''", false, true},
      {"NULL Collation, 13 columns",
       "'cdr', '1', 'k', '2', 'src', NULL, '10', NULL, NULL, '', 'BTREE', '', ''", false, false},
      {"NULL Collation, 12 columns",
       "'cdr', '1', 'k', '2', 'src', NULL, '10', NULL, NULL, '', 'BTREE', ''", false, false},
  };
  support::ScratchDatabase scratch;
  db::Connection conn = scratch.connect();
  for (const auto& c : cases) {
    auto rows = conn.query("SELECT " + c.select);
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().text;
    // Moves to the single row; a name can be read from a current row only.
    ASSERT_TRUE(rows->next());
    auto name = readIndexColumnName(*rows);
    EXPECT_EQ(name.ok(), c.ok) << c.name;
    if (name.ok()) {
      EXPECT_EQ(name.value(), "src") << c.name;
    } else {
      // Checks both directions: the count message must appear when countError is set and must be
      // absent when it is not.
      EXPECT_EQ(name.error().text.find("destination arguments in") != std::string::npos,
                c.countError)
          << c.name << ": " << name.error().text;
    }
  }
}

// cel is left out on purpose. Tables are scanned in the order cdr, cel, queue_log, so the scan
// gets through cdr and then fails, and queue_log's presence does not help.
TEST(ScanSchema, MissingTableIsTheStepsGeneralFailure) {
  support::ScratchDatabase scratch;
  scratch.exec(telephonyTables().at("cdr").sql);
  scratch.exec(telephonyTables().at("queue_log").sql);
  db::Connection conn = scratch.connect();
  Result<SchemaScan> scanned = scanSchema(Target(conn), kColumnListing);
  ASSERT_FALSE(scanned);
  // The failure must be of the general kind and carry a source location in reconcile.cc, that is,
  // the step's own file. The server's message is kept in full, with the scratch database's name in
  // it.
  EXPECT_EQ(scanned.error().shown, Shown::general);
  EXPECT_TRUE(
      std::string_view(scanned.error().where.file_name()).ends_with("database/reconcile.cc"))
      << scanned.error().where.file_name();
  EXPECT_EQ(scanned.error().text, "Error 1146: Table '" + scratch.name() + ".cel' doesn't exist");
}

// The column step, the driver's empty line and the index step, as the run does them.
Status reconcile(db::Connection& conn) {
  // One Target serves both steps.
  Target target(conn);
  for (const SchemaListing* listing : {&kColumnListing, &kIndexListing}) {
    // Written even when the column step had nothing to add, so the output always has this line
    // between the steps.
    if (listing == &kIndexListing) console::writeLine("");
    // The index scan runs after the columns were added, so it sees their effect: an `id` added
    // with PRIMARY KEY is already listed as an index.
    Result<SchemaScan> scanned = scanSchema(target, *listing);
    if (!scanned) return scanned.error();
    // Skips addMissing, which would print its closing empty line even without items.
    if (scanned->missing.empty()) continue;
    if (Status added = addMissing(target, *listing, scanned->missing); !added) return added;
  }
  return {};
}

// Builds what addMissing should print: each announcement followed by the spinner's erasing
// sequence, then the empty line after the last item. The pairs are item first and table second, as
// the format takes them.
std::string announced(const char* fmt,
                      const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [item, table] : items) {
    out += info(console::format(fmt, {item, table})) + std::string(support::kSpinnerErase);
  }
  return out + "\n";
}

// A full run on tables that another program might have made: cdr lacks four columns and two
// indexes, queue_log lacks `id` and the index on queuename, and cel lacks nothing but has an extra
// recordingfile.
TEST(AddMissing, BringsAnAsteriskDatabaseUpToTheCatalogues) {
  support::ScratchDatabase scratch;
  scratch.execAll({
      "CREATE TABLE cdr (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, calldate DATETIME "
      "NOT "
      "NULL DEFAULT '0000-00-00 00:00:00', clid VARCHAR(80) NOT NULL DEFAULT '', src VARCHAR(80) "
      "NOT "
      "NULL DEFAULT '', dst VARCHAR(80) NOT NULL DEFAULT '', dcontext VARCHAR(80) NOT NULL DEFAULT "
      "'', "
      "channel VARCHAR(80) NOT NULL DEFAULT '', dstchannel VARCHAR(80) NOT NULL DEFAULT '', "
      "lastapp "
      "VARCHAR(80) NOT NULL DEFAULT '', lastdata VARCHAR(80) NOT NULL DEFAULT '', duration INT NOT "
      "NULL DEFAULT 0, billsec INT NOT NULL DEFAULT 0, disposition VARCHAR(45) NOT NULL DEFAULT "
      "'', "
      "amaflags INT NOT NULL DEFAULT 0, accountcode VARCHAR(20) NOT NULL DEFAULT '', uniqueid "
      "VARCHAR(32) NOT NULL DEFAULT '', userfield VARCHAR(255) NOT NULL DEFAULT '', filename "
      "VARCHAR(255) NOT NULL DEFAULT '', KEY calldate (calldate), KEY accountcode (accountcode), "
      "KEY "
      "uniqueid (uniqueid), KEY dst (dst), KEY src (src)) ENGINE=MyISAM DEFAULT CHARSET=latin1",
      telephonyTables().at("cel").sql,
      "ALTER TABLE cel ADD recordingfile VARCHAR(255)",
      "CREATE TABLE queue_log (time DATETIME, callid VARCHAR(32) NOT NULL DEFAULT '', queuename "
      "VARCHAR(32) NOT NULL DEFAULT '', agent VARCHAR(32) NOT NULL DEFAULT '', event VARCHAR(32) "
      "NOT "
      "NULL DEFAULT '', data1 VARCHAR(100) NOT NULL DEFAULT '', data2 VARCHAR(100) NOT NULL "
      "DEFAULT "
      "'', data3 VARCHAR(100) NOT NULL DEFAULT '', data4 VARCHAR(100) NOT NULL DEFAULT '', data5 "
      "VARCHAR(100) NOT NULL DEFAULT '', KEY time (time), KEY callid (callid)) ENGINE=InnoDB",
  });
  {
    db::Connection conn = scratch.connect();
    // The name is found through cel alone, as cdr has no such column yet. The block closes this
    // connection before the run starts.
    EXPECT_TRUE(scan(conn, kColumnListing).found("recordingfile"));
  }
  auto run = support::runStep(scratch, reconcile);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // Tables and items come in alphabetical order, as the maps hold them. The single newline in the
  // middle is the one that `reconcile` writes between the steps. Neither `time` nor `filename`
  // appears, though their definitions differ from the catalogue's, because both columns exist.
  const std::string expected =
      announced("Создаю поле %s в таблице %s", {{"comment_id", "cdr"},
                                                {"realdst", "cdr"},
                                                {"realsrc", "cdr"},
                                                {"recordingfile", "cdr"},
                                                {"id", "queue_log"}}) +
      "\n" +
      announced("Создаю индекс %s в таблице %s",
                {{"clid", "cdr"}, {"dstchannel", "cdr"}, {"queuename", "queue_log"}});
  EXPECT_EQ(support::withoutSpinnerFrames(run.out), expected) << support::escaped(run.out);
  EXPECT_EQ(run.err, "");

  db::Connection conn = scratch.connect();
  // A second scan finds nothing, so repeating the run would change nothing.
  EXPECT_TRUE(scan(conn, kColumnListing).missing.empty());
  EXPECT_TRUE(scan(conn, kIndexListing).missing.empty());
  auto cdrIndexes = scratch.indexes("cdr");
  // The statement gives no index name, so the server names the index after its column.
  EXPECT_EQ(cdrIndexes.at("clid"), (std::vector<std::string>{"clid"}));
  EXPECT_EQ(cdrIndexes.at("dstchannel"), (std::vector<std::string>{"dstchannel"}));
  // `id` became the primary key through its column definition alone, without an index statement.
  EXPECT_EQ(scratch.indexes("queue_log").at("PRIMARY"), (std::vector<std::string>{"id"}));
  // The engine and collation are the next step's business.
  EXPECT_NE(scratch.showCreateTable("cdr").find("ENGINE=MyISAM"), std::string::npos);
}

// The largest possible column step for one table: cdr starts with a single column that is not
// required, so its whole catalogue entry is missing.
TEST(AddMissing, AddsAllTwentyTwoColumnsToABareCdr) {
  support::ScratchDatabase scratch;
  createTelephonyTables(scratch);
  scratch.execAll({"DROP TABLE cdr", "CREATE TABLE cdr (x INT)"});
  auto run = support::runStep(scratch, [](db::Connection& conn) {
    Target target(conn);
    // Runs the column step alone, without the index step, so the output holds one block of
    // announcements.
    return addMissing(target, kColumnListing, scan(conn, kColumnListing).missing);
  });
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::vector<std::pair<std::string, std::string>> items;
  const Catalogue& fields = kColumnListing.required();
  // The expected order is taken from the catalogue's own map, the same order in which addMissing
  // walks it.
  for (const auto& [item, sql] : fields.at("cdr")) items.push_back({item, "cdr"});
  EXPECT_EQ(items.size(), 22u);
  EXPECT_EQ(support::withoutSpinnerFrames(run.out),
            announced("Создаю поле %s в таблице %s", items));
  // The 22 required columns plus `x`, which stays: nothing is ever dropped.
  EXPECT_EQ(scratch.columns("cdr").size(), 23u);
}

// The scan compares names byte for byte, while the server ignores letter case in column names.
// RealSrc therefore leaves realsrc missing, and its ADD fails as a duplicate.
TEST(AddMissing, ColumnInOtherLetterCaseEndsTheRunAtItsAdd) {
  support::ScratchDatabase scratch;
  createTelephonyTables(scratch);
  // The other three columns that a fresh cdr lacks are added here, so realsrc is the one item left
  // and its failure comes first.
  scratch.exec(
      "ALTER TABLE cdr ADD realdst VARCHAR(80), ADD comment_id INT, ADD recordingfile "
      "VARCHAR(255), "
      "ADD RealSrc VARCHAR(80)");
  auto run = support::runStep(scratch, reconcile);
  EXPECT_EQ(run.exitStatus, 1);
  const std::string out = support::withoutSpinnerTraces(run.out);
  // The announcement is printed before the statement runs, so it must stand ahead of the failure
  // line.
  const std::string announce = info("Создаю поле realsrc в таблице cdr");
  ASSERT_EQ(out.substr(0, announce.size()), announce) << support::escaped(run.out);
  // The rest of the output, after the announcement, must be the failure line that names
  // reconcile.cc; an empty string means no mismatch.
  EXPECT_EQ(support::mismatchRedFailureLine(out.substr(announce.size()), "database/reconcile.cc"),
            "")
      << support::escaped(run.out);
  // The server's own message goes to the error stream, apart from the line on the console.
  EXPECT_TRUE(support::isFatalLine(run.err, "Error 1060: Duplicate column name 'realsrc'"))
      << run.err;
}

}  // namespace
