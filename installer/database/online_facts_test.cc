// What --online refuses, decided over typed facts alone: a table of facts and
// the refusals they give, in their order, with no server.
#include "database/online_facts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace database;
using Code = RefusalCode;

// A MyISAM cdr of 1 MB with an id, on MariaDB 10.11 without a binary log, and
// an account that holds every right the run needs; its disk unseen.
TableFacts callRecords() {
  // The fields left out keep their defaults, false or empty, so this table alone gives no refusal
  // and each case switches on just what it is about. Data and indexes add up to 1,000,000 bytes,
  // which keeps the room sums easy to follow: 2,500,000 after growth from MyISAM, 1,700,000 from
  // InnoDB.
  return TableFacts{.table = "cdr",
                    .engine = "MyISAM",
                    .rows = 5000,
                    .dataBytes = 800'000,
                    .indexBytes = 200'000};
}

// The starting point that gives no refusal. Each case gets its own copy and spoils one or more
// facts, so an added fact that refuses by itself here would break the expectations of nearly all
// the cases below.
OnlineFacts usual() {
  OnlineFacts facts;
  facts.dbname = "asterisk";
  facts.server = ServerFacts{.version = "10.11.19-MariaDB-0+deb12u1",
                             .logBin = false,
                             .binlogFormat = "MIXED",
                             .trustFunctionCreators = false};
  // `current` stays empty, as does the table's `triggerDefiner`; the cases about a trigger's
  // definer have to set both.
  facts.account = AccountFacts{
      .user = "pbx", .rights = {"ALTER", "CREATE", "DELETE", "DROP", "INSERT", "SELECT", "UPDATE"}};
  // Each value is the line of the step that first needs the right, and the refusal's finding
  // quotes it: with DELETE missing, the text test expects the cdr rebuild's line inside the
  // finding. INSERT belongs to another step, so it stays needed when a case clears the tables.
  facts.rightsNeeded = {{"ALTER", "Перестраиваю таблицу cdr рядом с рабочей..."},
                        {"DELETE", "Перестраиваю таблицу cdr рядом с рабочей..."},
                        {"INSERT", "Создаю таблицу a_company"}};
  // Of the needed rights, DELETE is marked as one that the rebuilds alone need; the text test
  // relies on this for the wording "нужных для перестройки таблиц без остановки".
  facts.rebuildRights = {"DELETE"};
  facts.tables = {callRecords()};
  return facts;
}

// The disk seen, every place of the server on one file system with `free` bytes.
DiskFacts oneDisk(std::uint64_t free) {
  // The shared device number is what makes the three places one file system, so their needs are
  // summed and set against `free` once. A case that wants separate disks changes `device`
  // afterwards.
  const DiskPlace data{.directory = "/var/lib/mysql/", .device = 7, .free = free};
  return DiskFacts{.data = data,
                   .sort = DiskPlace{.directory = "/tmp", .device = 7, .free = free},
                   .binaryLog = DiskPlace{.directory = "/var/log/mysql/", .device = 7, .free = free}};
}

// One row of the table: `change` edits a fresh copy of the usual facts, and `refused` is the exact
// outcome, so an empty list means that --online may start.
struct RefusalCase {
  const char* name;
  std::function<void(OnlineFacts&)> change;
  std::vector<std::pair<Code, std::string>> refused;  // code and table, in order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase. With it a failing case is reported by its name; without it GoogleTest would dump
// the object's raw bytes.
void PrintTo(const RefusalCase& each, std::ostream* out) { *out << each.name; }

class OnlineRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Runs once for each RefusalCase. Besides the codes, it holds every refusal to having a finding,
// advice and a message that ends its line, so a new kind of refusal with a text left empty fails
// as soon as a case provokes it.
TEST_P(OnlineRefusals, AreDecidedOverTheFactsInAStableOrder) {
  OnlineFacts facts = usual();
  GetParam().change(facts);
  std::vector<std::pair<Code, std::string>> refused;
  for (const OnlineRefusal& each : onlineRefusals(facts)) {
    // The table name is compared too: it is empty for a refusal about the server, the account, the
    // binary log's format or the disk.
    refused.emplace_back(each.code, each.table);
    EXPECT_FALSE(each.finding.empty());
    EXPECT_FALSE(each.advice.empty());
    EXPECT_TRUE(each.message.ends_with("\n")) << each.message;
  }
  // Vectors compare element by element, so a missing refusal, an extra one or a changed order all
  // fail here.
  EXPECT_EQ(refused, GetParam().refused);
}

// No name generator is passed, so GoogleTest numbers the cases by position: the free-text names
// may hold spaces and commas, but a case inserted in the middle shifts the numbers of those after
// it.
INSTANTIATE_TEST_SUITE_P(
    Facts, OnlineRefusals,
    ::testing::Values(
        RefusalCase{"nothing in the way", [](OnlineFacts&) {}, {}},
        RefusalCase{"MariaDB 10.2 cannot give up a held table at once",
                    [](OnlineFacts& f) { f.server.version = "10.2.44-MariaDB"; },
                    {{Code::server, ""}}},
        RefusalCase{"MySQL has no NOWAIT on RENAME",
                    [](OnlineFacts& f) { f.server.version = "8.0.36"; },
                    {{Code::server, ""}}},
        RefusalCase{"an old server with nothing to rebuild is no matter",
                    [](OnlineFacts& f) {
                      f.server.version = "10.1.48-MariaDB";
                      // 10.1 is older than the 10.2 refused above, yet with no table to rebuild
                      // the version does not count. `rightsNeeded` stays filled, which does no
                      // harm, as the account holds all of it.
                      f.tables.clear();
                    },
                    {}},
        RefusalCase{"foreign keys and triggers of its own",
                    [](OnlineFacts& f) {
                      f.tables[0].foreignKeys = 1;
                      f.tables[0].ownTriggers = {"cdr_audit"};
                    },
                    {{Code::foreignKeys, "cdr"}, {Code::ownTriggers, "cdr"}}},
        RefusalCase{"FULLTEXT, SPATIAL and generated columns cannot be carried",
                    [](OnlineFacts& f) {
                      f.tables[0].fulltextIndexes = {"ft_clid"};
                      f.tables[0].spatialIndexes = {"where"};
                      f.tables[0].generatedColumns = {"minutes"};
                    },
                    {{Code::fulltextIndex, "cdr"},
                     {Code::spatialIndex, "cdr"},
                     {Code::generatedColumns, "cdr"}}},
        RefusalCase{"an earlier rebuild's kept table stands where this one keeps the live table",
                    [](OnlineFacts& f) { f.tables[0].keptBefore = true; },
                    {{Code::keptBefore, "cdr"}}},
        RefusalCase{"a rebuild left to finish lacks its kept table, dropped by hand",
                    [](OnlineFacts& f) {
                      // `kept` marks a rebuild left to finish. It waives the checks of the live
                      // table's shape, but not this one: without the missing table's rows there is
                      // nothing to finish from.
                      f.tables[0].kept = true;
                      f.tables[0].gone = GoneWorkingTable{.name = "zorvak_old_cdr",
                                                          .held = "прежние записи cdr"};
                    },
                    {{Code::workingTableGone, "cdr"}}},
        RefusalCase{"the history of a system-versioned table",
                    [](OnlineFacts& f) { f.tables[0].systemVersioned = true; },
                    {{Code::systemVersioning, "cdr"}}},
        RefusalCase{"a kept table's rebuild is finished whatever it holds",
                    [](OnlineFacts& f) {
                      // The same kinds of facts refuse a table whose rebuild has yet to start;
                      // here the swap is already done, so they no longer stand in the way.
                      f.tables[0].kept = true;
                      f.tables[0].fulltextIndexes = {"ft_clid"};
                      f.tables[0].foreignKeys = 2;
                    },
                    {}},
        RefusalCase{"each table in the facts' order",
                    [](OnlineFacts& f) {
                      TableFacts cel = callRecords();
                      cel.table = "cel";
                      cel.foreignKeys = 1;
                      // cel goes in front although cdr sorts before it, so ordering the refusals
                      // by table name would fail this case.
                      f.tables.insert(f.tables.begin(), cel);
                      // The insertion at the front has moved cdr from index 0 to 1.
                      f.tables[1].generatedColumns = {"minutes"};
                    },
                    {{Code::foreignKeys, "cel"}, {Code::generatedColumns, "cdr"}}},
        RefusalCase{"a right missing, the account's own or a role's",
                    [](OnlineFacts& f) { f.account.rights.erase("DELETE"); },
                    {{Code::rights, ""}}},
        RefusalCase{"a right the steps need is refused even with nothing to rebuild",
                    [](OnlineFacts& f) {
                      // INSERT is needed by the step that creates a_company, not just by a
                      // rebuild, so clearing the tables does not lift the refusal.
                      f.account.rights.erase("INSERT");
                      f.tables.clear();
                    },
                    {{Code::rights, ""}}},
        RefusalCase{"the trigger under the binary log without SUPER",
                    [](OnlineFacts& f) {
                      f.server.logBin = true;
                      f.server.binlogFormat = "ROW";
                      // Three facts meet here: the log is on, the trigger is to be made, and the
                      // account has neither SUPER nor a server that trusts function creators. The
                      // next cases lift the refusal by changing one of the last two, and a later
                      // one by leaving the log off.
                      f.makesTrigger = true;
                    },
                    {{Code::triggerRights, ""}}},
        RefusalCase{"the trigger with log_bin_trust_function_creators",
                    [](OnlineFacts& f) {
                      f.server.logBin = true;
                      f.server.binlogFormat = "ROW";
                      f.server.trustFunctionCreators = true;
                      f.makesTrigger = true;
                    },
                    {}},
        RefusalCase{"the trigger with SUPER",
                    [](OnlineFacts& f) {
                      f.server.logBin = true;
                      f.server.binlogFormat = "ROW";
                      f.account.rights.insert("SUPER");
                      f.makesTrigger = true;
                    },
                    {}},
        RefusalCase{"a trigger of another definer without SUPER or SET USER",
                    [](OnlineFacts& f) {
                      f.account.current = "zorvak@localhost";
                      // The refusal comes from the definer differing from `current`, and it names
                      // the table, unlike the refusal for the trigger under the binary log, which
                      // has none.
                      f.tables[0].triggerDefiner = "root@localhost";
                    },
                    {{Code::triggerDefiner, "cdr"}}},
        RefusalCase{"a trigger of another definer with SET USER",
                    [](OnlineFacts& f) {
                      f.account.current = "zorvak@localhost";
                      f.account.rights.insert("SET USER");
                      f.tables[0].triggerDefiner = "root@localhost";
                    },
                    {}},
        RefusalCase{"a trigger of the account's own",
                    [](OnlineFacts& f) {
                      f.account.current = "zorvak@localhost";
                      // Equal to `current`, so neither SUPER nor SET USER is needed to make the
                      // trigger again.
                      f.tables[0].triggerDefiner = "zorvak@localhost";
                    },
                    {}},
        RefusalCase{"a retention event of the server's scheduler",
                    [](OnlineFacts& f) { f.tables[0].scheduledWriters = {"asterisk.purge_cdr"}; },
                    {{Code::scheduledWriters, "cdr"}}},
        RefusalCase{"a retention event where only the copy is left to finish",
                    [](OnlineFacts& f) {
                      // The retention event matters from the first swap to the second. With the
                      // first already made by an earlier run, refusing now would only keep the
                      // kept records out of the live table for longer.
                      f.tables[0].kept = true;
                      f.tables[0].scheduledWriters = {"asterisk.purge_cdr"};
                    },
                    {}},
        RefusalCase{"the trigger without the binary log",
                    [](OnlineFacts& f) { f.makesTrigger = true; }, {}},
        RefusalCase{"a keyless table numbered under a STATEMENT log",
                    [](OnlineFacts& f) {
                      f.server.logBin = true;
                      f.server.binlogFormat = "STATEMENT";
                      // Two separate refusals follow: the numbering, which names the table, and
                      // the READ COMMITTED batches, which concern the log's format and name none.
                      f.tables[0].numbered = true;
                    },
                    {{Code::statementNumbering, "cdr"}, {Code::statementLog, ""}}},
        RefusalCase{"a keyless table numbered under a MIXED log",
                    [](OnlineFacts& f) {
                      f.server.logBin = true;
                      // MIXED lifts the refusal of the READ COMMITTED batches but not that of the
                      // numbering; ROW, in the next case, lifts both.
                      f.server.binlogFormat = "MIXED";
                      f.tables[0].numbered = true;
                    },
                    {{Code::statementNumbering, "cdr"}}},
        RefusalCase{"a keyless table numbered under a ROW log",
                    [](OnlineFacts& f) {
                      f.server.logBin = true;
                      f.server.binlogFormat = "ROW";
                      f.tables[0].numbered = true;
                    },
                    {}},
        // The move's and the back-fill's READ COMMITTED batches (1665).
        RefusalCase{"a table with an id under a STATEMENT log",
                    [](OnlineFacts& f) {
                      f.server.logBin = true;
                      f.server.binlogFormat = "STATEMENT";
                    },
                    {{Code::statementLog, ""}}},
        RefusalCase{"a table with an id under a MIXED log",
                    [](OnlineFacts& f) {
                      f.server.logBin = true;
                      f.server.binlogFormat = "MIXED";
                    },
                    {}},
        RefusalCase{"a back-fill alone under a STATEMENT log",
                    [](OnlineFacts& f) {
                      f.tables.clear();
                      // With no table left, this flag alone brings the format of the log into
                      // play; the next case drops it and expects no refusal.
                      f.backfills = true;
                      f.server.logBin = true;
                      f.server.binlogFormat = "STATEMENT";
                    },
                    {{Code::statementLog, ""}}},
        RefusalCase{"nothing rebuilt or filled under a STATEMENT log",
                    [](OnlineFacts& f) {
                      f.tables.clear();
                      f.server.logBin = true;
                      f.server.binlogFormat = "STATEMENT";
                    },
                    {}},
        RefusalCase{"four-byte text where the table becomes utf8",
                    [](OnlineFacts& f) { f.tables[0].fourByteText = {{"clid", 2}, {"dst", 1}}; },
                    {{Code::fourByteText, "cdr"}, {Code::fourByteText, "cdr"}}},
        RefusalCase{"a keyless table without the binary log",
                    [](OnlineFacts& f) { f.tables[0].numbered = true; }, {}},
        RefusalCase{"too little room on the server's disk",
                    [](OnlineFacts& f) { f.disk = oneDisk(1'000'000); },
                    {{Code::room, ""}}},
        RefusalCase{"room enough", [](OnlineFacts& f) { f.disk = oneDisk(100'000'000); }, {}},
        RefusalCase{"everything at once, in the stable order",
                    [](OnlineFacts& f) {
                      f.server.version = "10.2.44-MariaDB";
                      f.server.logBin = true;
                      f.server.binlogFormat = "STATEMENT";
                      f.makesTrigger = true;
                      f.account.rights.erase("ALTER");
                      // Its refusal carries the table's name, yet it is expected after the rights
                      // and the trigger, beside the log's format, and not among the table's other
                      // refusals.
                      f.tables[0].numbered = true;
                      f.tables[0].generatedColumns = {"minutes"};
                      f.tables[0].foreignKeys = 1;
                      // Ten bytes against 7,000,000 needed: 2,500,000 for the new table, as much
                      // for the sort files and 2,000,000 for the numbered rows. The log holds
                      // statements and adds nothing.
                      f.disk = oneDisk(10);
                    },
                    {{Code::server, ""},
                     {Code::foreignKeys, "cdr"},
                     {Code::generatedColumns, "cdr"},
                     {Code::rights, ""},
                     {Code::triggerRights, ""},
                     {Code::statementNumbering, "cdr"},
                     {Code::statementLog, ""},
                     {Code::room, ""}}}));

// The texts keep what the run and the check said before the decision was one.
TEST(OnlineRefusalTexts, SayWhatToDo) {
  OnlineFacts facts = usual();
  facts.tables[0].foreignKeys = 1;
  facts.account.rights.erase("DELETE");
  facts.tables[0].fulltextIndexes = {"ft_clid"};
  const std::vector<OnlineRefusal> refused = onlineRefusals(facts);
  // ASSERT and not EXPECT, because the lines below index into the vector and must not run if it is
  // shorter. The order is foreign keys, FULLTEXT index, rights, whatever the order in which the
  // facts were set above.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].finding,
            "таблицу cdr нельзя перестроить без остановки: у таблицы cdr есть внешние ключи");
  EXPECT_EQ(refused[0].advice, "установите без --online в нерабочее время");
  // The message is the finding and the advice as sentences of their own, capitalised and each on
  // its line; the finding itself starts in lower case because the check prints it after "БД: ".
  EXPECT_EQ(refused[0].message,
            "Таблицу cdr нельзя перестроить без остановки: у таблицы cdr есть внешние ключи.\n"
            "Установите без --online в нерабочее время.\n");
  EXPECT_NE(refused[1].advice.find("удалите индекс до установки (ALTER TABLE `cdr` DROP INDEX "
                                   "`ft_clid`) и создайте его снова после неё"),
            std::string::npos)
      << refused[1].advice;
  EXPECT_EQ(refused[2].finding,
            "у пользователя pbx нет прав DELETE на базу asterisk (первым их потребует шаг "
            "«Перестраиваю таблицу cdr рядом с рабочей...»)");
  // The statement to run is put together from the facts: the missing right, `dbname` and the login
  // name. The host is left as a placeholder for the reader to fill in.
  EXPECT_EQ(refused[2].message,
            "У пользователя pbx нет прав DELETE на базу asterisk, нужных для перестройки таблиц "
            "без остановки.\nВыдайте права: GRANT DELETE ON `asterisk`.* TO 'pbx'@'<хост>';\n");
  // The failure's text holds the refusal's code name and the finding, not the message with the
  // advice.
  EXPECT_EQ(refusalFailure(refused[0]).text,
            "online rebuild refused (foreign-keys): " + refused[0].finding);
}

// The room: a MyISAM table grows by 2.5, an InnoDB one by 1.7; the table
// built beside and the sort files take that each, the numbered rows of a
// keyless table their data grown once more, and the binary log the data once
// (as rows, unless it holds statements). Places on one file system add up.
TEST(OnlineRoom, CountsTheGrowthTheSortFilesAndTheBinaryLog) {
  struct Case {
    const char* name;
    std::function<void(OnlineFacts&)> change;
    // The directory is empty where the disk is unseen; all needs then fall into one entry.
    std::vector<std::pair<std::string, std::uint64_t>> needs;  // directory, bytes
  };
  // Worked through for the usual table: (800,000 + 200,000) × 25 / 10 = 2,500,000 for the new
  // table and again for its sort files. A keyless table adds 800,000 × 25 / 10 = 2,000,000, its
  // data without the indexes. A log in rows adds the 800,000 bytes of data as they are, without
  // growth.
  const Case cases[] = {
      {"MyISAM, disk unseen", [](OnlineFacts&) {}, {{"", 2 * 2'500'000}}},
      {"InnoDB", [](OnlineFacts& f) { f.tables[0].engine = "InnoDB"; }, {{"", 2 * 1'700'000}}},
      {"keyless", [](OnlineFacts& f) { f.tables[0].numbered = true; },
       {{"", 2 * 2'500'000 + 2'000'000}}},
      {"binary log in rows",
       [](OnlineFacts& f) {
         f.server.logBin = true;
         f.server.binlogFormat = "ROW";
       },
       {{"", 2 * 2'500'000 + 800'000}}},
      {"binary log of statements",
       [](OnlineFacts& f) {
         f.server.logBin = true;
         f.server.binlogFormat = "STATEMENT";
       },
       {{"", 2 * 2'500'000}}},
      {"one file system", [](OnlineFacts& f) { f.disk = oneDisk(1); },
       {{"/var/lib/mysql/", 2 * 2'500'000}}},
      {"the sort files and the log elsewhere",
       [](OnlineFacts& f) {
         f.server.logBin = true;
         f.server.binlogFormat = "ROW";
         f.disk = oneDisk(1);
         // Setting distinct device numbers splits the one need into three, expected in the order
         // data, sort, binary log. The free byte count of 1 has no part in `needed`.
         f.disk.sort->device = 8;
         f.disk.binaryLog->device = 9;
       },
       {{"/var/lib/mysql/", 2'500'000}, {"/tmp", 2'500'000}, {"/var/log/mysql/", 800'000}}},
      {"nothing rebuilt", [](OnlineFacts& f) { f.tables.clear(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineFacts facts = usual();
    c.change(facts);
    std::vector<std::pair<std::string, std::uint64_t>> needs;
    for (const RoomNeed& need : onlineRoom(facts)) needs.emplace_back(need.directory, need.needed);
    EXPECT_EQ(needs, c.needs);
  }
}

// Which working table a rebuild left to finish still needs, by its stage and
// what is there: the kept one until the copy is swapped in, the one set aside
// at the second swap until its records are moved.
TEST(GoneWorkingTable, IsTheOneTheNextStageNeeds) {
  struct Case {
    Stage stage;
    bool kept;
    bool interim;
    std::int64_t movedTo;
    const char* gone;  // empty: none
  };
  // `swapping` and `trigger` miss nothing even with both tables absent. At `secondSwap` the table
  // set aside makes up for the absent kept one. At `moving` the outcome turns on progress: moved
  // to 10 of 50, records are still in the absent table; moved to 50, none are left to lose.
  const Case cases[] = {
      {Stage::swapping, false, false, 0, ""},
      {Stage::copying, false, false, 0, "zorvak_old_cdr"},
      {Stage::indexing, false, false, 0, "zorvak_old_cdr"},
      {Stage::indexing, true, false, 0, ""},
      {Stage::secondSwap, false, false, 0, "zorvak_old_cdr"},
      {Stage::secondSwap, false, true, 0, ""},
      {Stage::moving, false, false, 10, "zorvak_mid_cdr"},
      {Stage::moving, false, false, 50, ""},
      {Stage::moving, false, true, 10, ""},
      {Stage::trigger, false, false, 0, ""},
  };
  for (const Case& c : cases) {
    RebuildRecord record{.table = "cdr", .stage = c.stage};
    // The same top id for all the rows, so `movedTo` alone tells a move under way (10) from a
    // finished one (50).
    record.midTopId = 50;
    record.movedTo = c.movedTo;
    std::optional<GoneWorkingTable> gone = goneWorkingTable(record, c.kept, c.interim);
    // Having no value is compared as an empty name, which lets one column of the table state both
    // outcomes.
    EXPECT_EQ(gone ? gone->name : "", c.gone) << stageName(c.stage) << " " << c.kept << c.interim;
  }
  // `held` goes into the middle of a sentence, before "которых больше нигде нет", so it has to be
  // a plural phrase without a full stop.
  const GoneWorkingTable kept{.name = "zorvak_old_cdr",
                              .held = "прежние записи cdr, ещё не скопированные"};
  EXPECT_EQ(goneMessage(kept),
            "Таблицы zorvak_old_cdr нет: её удалили вручную, а в ней прежние записи cdr, ещё не "
            "скопированные, которых больше нигде нет. Ничего не изменено.\nЧто делать: верните "
            "zorvak_old_cdr из резервной копии под тем же именем и запустите установку с --online "
            "ещё раз.\n");
}

}  // namespace
