/*
 * Prepares tables in a scratch database, runs the conversion through runStep and compares the
 * console output, the exit status and the resulting table definitions. One test walks a list of
 * starting states; the other two make the step fail, once while it reads the metadata and once
 * while it converts. The expected lines are built by two helpers that repeat the step's wording,
 * so a change of that wording must be made here too.
 */
#include "database/engine_collation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "support/test_db.h"
#include "support/transcript.h"

namespace {

using namespace database;

using support::info;

// The output of one engine conversion: the announcement, whose text ends in its own line break,
// then the spinner's erase sequence. Cases join these pieces in the order in which the step works.
std::string engineLines(const std::string& table) {
  return info(console::format("Engine таблицы %s не InnoDB! Конвертирую таблицу %s в InnoDB\n",
                              {table, table})) +
         std::string(support::kSpinnerErase);
}

std::string collationLines(const std::string& table) {
  return info(console::format(
             "Collation таблицы %s не utf8_general_ci! Конвертирую таблицу %s в utf8_general_ci\n",
             {table, table})) +
         std::string(support::kSpinnerErase);
}

// One starting state and its output. The setup statements run in the order given, which need not
// be the order of conversion.
struct EngineCase {
  const char* name;
  const char* nameSuffix;  // of the scratch database
  std::vector<std::string> setup;
  std::string expectedOut;
};

// MariaDB reports a utf8 table's collation as utf8mb3_general_ci, never as
// utf8_general_ci, so on this server every table present gets the collation line.
TEST(ConvertEngineAndCollation, ConvertsWhatDiffersAndAnnouncesIt) {
  // In the case with all three tables queue_log is created first, yet the output begins with cdr,
  // as the step's own array does. That cdr is InnoDB already and gets the collation line alone,
  // while cel and queue_log get both.
  const std::vector<EngineCase> cases = {
      {"no tables", "", {}, ""},
      {"MyISAM latin1 cdr only",
       "",
       {"CREATE TABLE cdr (a INT) ENGINE=MyISAM DEFAULT CHARSET=latin1"},
       engineLines("cdr") + collationLines("cdr")},
      {"InnoDB tables in another collation",
       "",
       {"CREATE TABLE cel (a INT) ENGINE=InnoDB DEFAULT CHARSET=latin1",
        "CREATE TABLE queue_log (a INT) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
       collationLines("cel") + collationLines("queue_log")},
      {"all three, in array order",
       "",
       {"CREATE TABLE queue_log (a INT) ENGINE=MyISAM", "CREATE TABLE cel (a INT) ENGINE=Aria",
        "CREATE TABLE cdr (a INT) ENGINE=InnoDB DEFAULT CHARSET=utf8"},
       collationLines("cdr") + engineLines("cel") + collationLines("cel") +
           engineLines("queue_log") + collationLines("queue_log")},
      {"database name with an apostrophe",
       "_o'brien",
       {"CREATE TABLE cdr (a INT) ENGINE=MyISAM DEFAULT CHARSET=latin1"},
       engineLines("cdr") + collationLines("cdr")},
  };
  for (const auto& c : cases) {
    // A new database for each case, so no table is left from the one before. The suffix with an
    // apostrophe would break a quoted SQL literal, so that case passes only while the database
    // name is bound as a value.
    support::ScratchDatabase scratch(c.nameSuffix);
    scratch.execAll(c.setup);
    const std::string dbname = scratch.name();
    auto run = support::runStep(scratch, [&](db::Connection& conn) {
      Target target(conn);
      return convertEngineAndCollation(target, dbname);
    });
    EXPECT_EQ(run.exitStatus, 0) << c.name << ": " << run.err;
    EXPECT_EQ(support::withoutSpinnerFrames(run.out), c.expectedOut)
        << c.name << ": " << support::escaped(run.out);
    // Checks the tables themselves, since the output shows only what was announced. With no tables
    // this loop has no turn and the empty output is the whole check.
    for (const auto& table : scratch.tables()) {
      const std::string create = scratch.showCreateTable(table);
      EXPECT_NE(create.find("ENGINE=InnoDB"), std::string::npos) << c.name << ": " << create;
      // The server writes the character set as utf8mb3 here, although the statement asked for
      // utf8.
      EXPECT_NE(create.find("CHARSET=utf8mb3"), std::string::npos) << c.name << ": " << create;
    }
  }
}

// A view has no engine, so information_schema gives NULL for cdr and the read fails. As cdr comes
// before cel, the run ends before cel is reached, and cel must still be MyISAM at the end.
TEST(ConvertEngineAndCollation, NullEngineOfAViewEndsTheRun) {
  support::ScratchDatabase scratch;
  scratch.execAll({"CREATE TABLE x (a INT)", "CREATE VIEW cdr AS SELECT a FROM x",
                   "CREATE TABLE cel (a INT) ENGINE=MyISAM"});
  const std::string dbname = scratch.name();
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    Target target(conn);
    return convertEngineAndCollation(target, dbname);
  });
  EXPECT_EQ(run.exitStatus, 1);
  // An empty result means that the failure line matched, so a mismatch shows up in the test's
  // message.
  EXPECT_EQ(support::mismatchRedFailureLine(support::withoutSpinnerTraces(run.out),
                                            "database/engine_collation.cc"),
            "")
      << support::escaped(run.out);
  EXPECT_NE(run.err.find("NULL"), std::string::npos) << run.err;
  EXPECT_NE(scratch.showCreateTable("cel").find("ENGINE=MyISAM"), std::string::npos);
}

TEST(ConvertEngineAndCollation, FailingConversionEndsTheRunWithTheServerError) {
  support::ScratchDatabase scratch;
  // The step's own connection holds a read lock, so the server refuses the ALTER.
  scratch.exec("CREATE TABLE cdr (a INT) ENGINE=MyISAM");
  const std::string dbname = scratch.name();
  auto run = support::runStep(scratch, [&](db::Connection& conn) {
    // The lock must be taken on the connection that the step uses: error 1099 is for a session
    // that holds a read lock itself. Status 98 keeps a failed setup apart from the expected 1.
    if (!conn.execute("LOCK TABLES cdr READ").ok()) std::_Exit(98);
    Target target(conn);
    return convertEngineAndCollation(target, dbname);
  });
  EXPECT_EQ(run.exitStatus, 1);
  const std::string out = support::withoutSpinnerTraces(run.out);
  const std::string announce =
      info("Engine таблицы cdr не InnoDB! Конвертирую таблицу cdr в InnoDB\n");
  // Must hold before the text is cut: substr throws when the output is shorter than the
  // announcement. What follows the announcement is the failure line.
  ASSERT_EQ(out.substr(0, announce.size()), announce) << support::escaped(run.out);
  EXPECT_EQ(
      support::mismatchRedFailureLine(out.substr(announce.size()), "database/engine_collation.cc"),
      "")
      << support::escaped(run.out);
  EXPECT_TRUE(support::isFatalLine(
      run.err, "Error 1099: Table 'cdr' was locked with a READ lock and can't be updated"))
      << run.err;
}

}  // namespace
