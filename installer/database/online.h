// Rebuilding a telephony table beside the live one, for a PBX that is taking
// calls: the table that the run would leave is made empty under a name of its
// own, by the run's own changes applied to an empty copy of the live table, so
// that its schema is the run's by construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/plan.h"
#include "database/rebuild_record.h"
#include "database/statement.h"
#include "database/listing.h"
#include "db/client.h"
#include "error.h"

namespace database {

// The name of the table built beside `table`, and the name under which the
// live table is kept once the one built beside has taken its place.
std::string besideName(std::string_view table);
std::string keptName(std::string_view table);

// A telephony table that the plan alters, and the plan's changes of it (its
// columns, indexes, engine and collation) in the run's order.
struct TableRebuild {
  std::string table;
  std::vector<Statement> changes;
  bool onlyCollation = true;  // every change converts the collation
};

// The telephony tables that the plan alters, in the order of their first
// change. A table that the plan creates is not among them: it is new and empty.
std::vector<TableRebuild> tableRebuilds(const Plan& plan);

// `change`, a change of `table` as the plan holds it ("ALTER TABLE `cdr` …" or
// "ALTER TABLE cdr …"), made a change of `other` instead. Any other statement is
// refused: only what the steps write is ever retargeted.
Result<Statement> retargeted(const Statement& change, std::string_view table,
                             std::string_view other);

// What --online does with the tables that a plan alters.
struct OnlineRebuilds {
  std::vector<TableRebuild> rebuilds;  // rebuilt beside the live table, in the plan's order
  // Tables whose only change would convert them to the collation they already
  // have: --online leaves them as they are.
  std::set<std::string, std::less<>> convertedAlready;
};

// The plan's table rebuilds that --online makes: those of tables that hold
// rows (the run's changes of an empty table copy nothing) but for a conversion
// to the collation that the table already has. Tables in `done` are left out.
Result<OnlineRebuilds> onlineRebuilds(db::Connection& db, const Plan& plan,
                                      const std::set<std::string, std::less<>>& done = {});

// Whether the table and each of its text columns already have the collation
// that the run's conversion gives (the server's utf8_general_ci, whatever its
// name there): the conversion would change nothing but copy the table.
Result<bool> convertedAlready(db::Connection& db, std::string_view table);

// The statements that build the table beside: CREATE TABLE … LIKE the live
// table, then the plan's changes made changes of the table beside.
Result<std::vector<std::string>> besideStatements(const TableRebuild& rebuild);

// The one statement that swaps the table built beside in for `table`.
std::string swapStatement(std::string_view table);

// The name under which the table that took the PBX's writes while the kept
// rows were copied is set aside at the second swap, until its last rows are
// moved over.
std::string interimName(std::string_view table);

// The one statement that swaps the table built beside, which now holds the
// kept rows, in for the table that took the PBX's writes meanwhile.
std::string secondSwapStatement(std::string_view table);

// How often the swap tries for its tables, and how long it pauses between tries.
struct SwapPacing {
  int attempts = 1200;
  std::chrono::milliseconds pause{50};
};

// Makes besideName(table): an empty copy of the live table with the plan's
// changes applied, the table the run would leave without its rows. A table
// left under that name by an earlier attempt is dropped first; the live table
// is only read. Its indexes but the primary key and the UNIQUE keys (which
// the PBX's writers may count on from the first swap on) are then put aside (kIndexBook
// keeps their definitions, in order) and dropped: rows go into a table with
// its primary key alone several times as fast, and addSetAsideIndexes builds
// them again once the rows are in, each by a sort, as one table copy would.
Status buildBeside(db::Connection& db, const TableRebuild& rebuild);

// Where the definitions of the indexes put aside are kept until they are built
// again: a table of the installer's own, dropped when it holds nothing more.
inline constexpr std::string_view kIndexBook = "zorvak_online_indexes";

// Builds the indexes put aside for `table` on `onTable`, in their order, one
// ALTER TABLE each that lets others go on writing (ALGORITHM=INPLACE,
// LOCK=NONE) and never waits for the table (NOWAIT, tried again as the swap
// is), each held back while the server is loaded, as the copy's statements
// are: the pages that one index build writes out are a fraction of all of
// them. An index an earlier run built is not built again. Nothing to do when
// none was put aside.
// `strike`: the definitions are then struck off (strikeSetAsideIndexes);
// the rebuild keeps them until its copy is swapped in.
Status addSetAsideIndexes(db::Connection& db, std::string_view table, std::string_view onTable,
                          SwapPacing pacing = {}, bool strike = true);

// The definitions of the indexes put aside for `table` struck off, and their
// table dropped when it holds nothing more.
Status strikeSetAsideIndexes(db::Connection& db, std::string_view table);

// How the kept table's rows go into the live table once the two are swapped.
struct RowCopy {
  std::string table;                 // the live table, as the run leaves it
  // Where the kept rows go: the table built beside once more, empty, which
  // nobody else writes; it takes the live table's place once it holds them.
  std::string into;
  std::vector<std::string> columns;  // the kept table's columns that the live one has
  // The live table's columns that the kept one lacks and that a row must be
  // given a value for: each row takes the zero of its type, as it would from
  // the run's ALTER TABLE … ADD.
  std::vector<RequiredColumn> zeroed;
  // The kept table has no id: its rows take 1, 2, 3… in the order in which the
  // server reads the table, the order in which the run's ADD `id` would number
  // them. Otherwise each row keeps its id.
  bool numbered = false;
  // The run fills filename from recordingfile (its trigger is new): the copy
  // gives each row the filename that the run's back-fill would.
  bool fillsFilename = false;
  std::uint64_t keptRows = 0;  // the kept table's rows
  std::int64_t keptTopId = 0;  // the highest id that a kept row has or takes
};

// How the rows of keptName(record.table) go into the table built beside, as
// the record holds it; the columns are read from the two tables.
Result<RowCopy> rowCopyOf(db::Connection& db, const RebuildRecord& record);

// Where the copy reads the kept rows from, in their order: the kept table by
// its id, or, where the kept table has no id, a table of the installer's own
// (stagedName) that holds the kept rows numbered in the order in which the
// server reads the kept table, the order in which the run's ADD `id` would
// number them. Either way a row's key is the id that it takes in the live table.
struct CopySource {
  std::string table;
  std::string key;
};

std::string stagedName(std::string_view table);

// The kept rows numbered to a statement, where the kept table has no id, at
// most: after the first statement, as many as keep the redo log from filling
// (nextNumberingRows).
inline constexpr std::size_t kNumberingRows = 100000;

// The source of the copy of `columns`. Where the kept table has no id, its
// rows are numbered first into a table of their own, `numberingRows` to a
// statement, each statement its own transaction, from where an earlier run
// left the numbering; `mayGoOn` is asked before each statement, and the
// statement is held back while the server is loaded, as the copy's are.
Result<CopySource> copySource(db::Connection& db, const RowCopy& copy,
                              const std::vector<std::string>& columns,
                              const std::function<Status()>& mayGoOn,
                              std::size_t numberingRows = kNumberingRows,
                              const std::function<void(std::uint64_t numbered)>& numberedSoFar =
                                  [](std::uint64_t) {});

// Copies the kept table's rows that the copy does not hold yet, on the
// server, in the kept order, `batchRows` to a statement, each statement its
// own transaction, which also writes in `record` how far the copy has come;
// in a strict session: a value that the live table's columns cannot hold
// fails the copy instead of being changed (the session's sql_mode is given
// back at the end). `progress` hears the rows copied so far: once the source
// is ready, then after each statement.
inline constexpr std::size_t kCopyBatchRows = 5000;

// How the copy paces itself: a statement that took longer than the target
// held the server (and, behind it, the PBX's commits) too long, so the next
// one copies half as many rows (100 at least), after a pause as long as the
// statement took beyond the target (2 s at most); statements well under the
// target grow back to the full batch. Each change of pace is written in the
// run's log.
struct CopyPace {
  static constexpr std::chrono::milliseconds kTarget{500};
  std::size_t rows;  // the rows of the next statement
  std::size_t most;  // and at most

  void after(std::string_view table, std::chrono::steady_clock::duration took);
};

// `mayGoOn` is asked before each statement: its failure stops the copy where
// the record says it stands, and is returned.
// What the server tells of its load before each statement of the copy: how
// full InnoDB's redo log is (the checkpoint age against the most it may
// reach: past that the server flushes pages and every commit waits), how much
// redo it has written in all (its log sequence number), and how long the
// oldest insert into this database of another session has run (every
// session's where the account holds PROCESS, its own alone otherwise).
struct ServerLoad {
  std::uint64_t redoUsed = 0;
  std::uint64_t redoMost = 0;  // 0: not told
  std::uint64_t redoWritten = 0;
  std::chrono::milliseconds longestInsert{0};
};

Result<ServerLoad> readServerLoad(db::Connection& db);

// Why the copy holds back its next statement, or none: an insert of the PBX
// running longer than 100 ms (pacing.h says why nothing else).
std::optional<std::string> heldBackBy(const ServerLoad& load);

// The longest that the copy holds back one statement; then it goes on with
// its smallest batch.
inline constexpr std::chrono::seconds kMostHeldBack{10};

// The rows of the numbering's next statement: as many as write an eighth of
// the redo log (a server with a small one would otherwise fill it with one
// piece), by what the last statement wrote for its rows (`written` bytes for
// `rows`), 1,000 at least and `most` at most; `most` where the server tells
// no redo log.
std::size_t nextNumberingRows(const ServerLoad& load, std::uint64_t written, std::uint64_t rows,
                              std::size_t most);

Status copyKeptRows(db::Connection& db, const RowCopy& copy, RebuildRecord& record,
                    const std::function<void(std::uint64_t copied)>& progress,
                    const std::function<Status()>& mayGoOn = [] { return Status{}; },
                    std::size_t batchRows = kCopyBatchRows,
                    std::size_t numberingRows = kNumberingRows,
                    const std::function<void(std::uint64_t numbered)>& numberedSoFar =
                        [](std::uint64_t) {});

// The kept table's rows against their copies in the live table: the same
// count, and the same checksum over the copied columns.
Status verifyCopy(db::Connection& db, const RowCopy& copy);

// Puts the table built beside in the live table's place, and the live table
// under keptName(table), in one RENAME TABLE: the PBX's next insert goes to the
// new table. The rename never waits for the tables (NOWAIT): a statement that
// waits for a table exclusively makes every insert that arrives after it wait
// too, so while a query or an insert holds the table the rename gives up at
// once, pauses and tries again. Fails with the last refusal when every attempt
// found the table held, and at once on any other error.
Status swapIn(db::Connection& db, std::string_view table, SwapPacing pacing = {});

// The room that the copy leaves free on the server's disk: the PBX's own
// records need it. Below it the copy stops, to be taken up by the next run.
inline constexpr std::uint64_t kRoomReserve = std::uint64_t{1} << 30;

// Where the server writes the rebuilt tables, and the room free there.
struct FreeRoom {
  std::string directory;
  std::uint64_t free = 0;
};

// What the rebuild tells the console: a line, and the copy's progress; and
// what it asks of the host: the room free on the server's disk, none where
// that disk cannot be seen from here (prepareDatabaseOnline, given none,
// reads it from the server's data directory when that is on this host).
struct RebuildReport {
  std::function<void(std::string_view line)> line = [](std::string_view) {};
  std::function<void(std::string_view table, std::uint64_t copied, std::uint64_t total)> progress =
      [](std::string_view, std::uint64_t, std::uint64_t) {};
  // The numbering's rows, where the kept table has no id: as the copy's, before it.
  std::function<void(std::string_view table, std::uint64_t numbered, std::uint64_t total)>
      numbering = [](std::string_view, std::uint64_t, std::uint64_t) {};
  // Each stage of a rebuild as its record takes it, before the stage's work.
  std::function<void(std::string_view table, Stage stage)> stage = [](std::string_view, Stage) {};
  std::function<std::optional<FreeRoom>()> freeRoom = nullptr;
  // The kept rows numbered to a statement (smaller in tests, to see the pieces).
  std::size_t numberingRows = kNumberingRows;
};

// Rebuilds `rebuild.table` beside the live one, in two swaps, as a ladder of
// stages (database/rebuild_record.h) that the rebuild's record follows: built
// beside with its AUTO_INCREMENT above every id that the kept rows take, the
// empty table is swapped in: from then on the PBX writes into it, and the live
// table is kept unchanged. The kept rows then go into a second empty copy,
// which nobody else writes; it gets its indexes there, where no report can
// hold it, and is swapped in for the first, whose rows, those the PBX wrote
// meanwhile, then follow it by id range. Then the filename trigger is put on
// the live table where the run makes it or the table had one, filename is
// back-filled where it was missing, and the copy is verified; the record then
// says finished, and no later run copies the kept table again.
// `fillsFilename`: the run makes the trigger and back-fills.
Status rebuildTable(db::Connection& db, const TableRebuild& rebuild, bool fillsFilename,
                    const RebuildReport& report);

// Finishes a rebuild that an earlier run left unfinished, from the stage its
// record holds, with the facts the record holds alone. A rebuild stopped
// before its first swap left the live table as it was: what it built goes
// with its record, and the plan rebuilds the table anew.
Status finishRebuild(db::Connection& db, RebuildRecord record, const RebuildReport& report);

// The back-fill of filename from recordingfile, one batch: the ids above the
// first value up to the second.
std::string fillStatement(std::string_view table);

// The records moved in one transaction. A statement that inserts rows into
// the live table holds its AUTO_INCREMENT while it runs, and the PBX's inserts
// wait for it: right after the second swap the table's indexes are not in
// memory yet, and 1000 records took up to 0.4 s there.
inline constexpr std::size_t kMoveBatchRows = 100;

// The records back-filled in one transaction (an UPDATE, which takes no such
// lock).
inline constexpr std::size_t kFillBatchRows = 1000;

// The run's filename trigger made on `table` (cdr), which
// --online does not rebuild, never waiting for it, as the swap's statements
// never do; recorded (a record that rebuilt nothing) with the highest id it
// then finds, up to which backfillOnline fills filename.
Status makeTriggerOnline(db::Connection& db, std::string_view table);

// filename back-filled on the table that makeTriggerOnline made the trigger
// on, by id range, a batch a READ COMMITTED transaction that also records how
// far it has come: an insert of the PBX never waits behind it.
Status backfillOnline(db::Connection& db, std::string_view table);

// One statement that a rebuild sends, as --check --online shows it: what it
// does, in Russian, and the statement, with what the run reads first written
// <so> and ? for a value sent beside it.
struct RebuildStatement {
  Stage stage = Stage::building;
  std::string line;
  std::string sql;
  bool repeats = false;   // sent once for each batch of rows, or again while the table is held
  bool optional = false;  // sent only where there is something for it to do
};

// What rebuildTable would send for `rebuild`, in its order, stage by stage,
// made by the ladder's own code on a target that writes its statements down
// instead of sending them (the stages before the trigger's from the same
// functions that make their statements): the plan that --check --online shows.
// `fillsFilename` as rebuildTable's. Left out, and said once: the record's
// REPLACE INTO after each stage and batch, the transactions of the batches,
// and the session settings around them. A statement whose values the run
// reads first or sends beside it shows them as <…> and ?; one sent for each
// batch of rows is shown once, marked as repeated.
Result<std::vector<RebuildStatement>> planRebuild(db::Connection& db, const TableRebuild& rebuild,
                                                  bool fillsFilename);

// What finishRebuild would send for `record`, likewise; `record` is left at
// the stage building where the run starts the rebuild anew (its record
// deleted: the table is then among those rebuilt from the start).
Result<std::vector<RebuildStatement>> planFinish(db::Connection& db, RebuildRecord& record);

// What makeTriggerOnline and then backfillOnline would send for `table`, likewise.
Result<std::vector<RebuildStatement>> planTriggerOnline(db::Connection& db, std::string_view table);

// The statement that deletes a rebuild's record, the table's name sent beside it.
std::string deletedRecord();

// A CREATE TRIGGER statement as the server keeps it (SHOW CREATE TRIGGER) or as
// the run writes it, made one that puts the trigger on `table` under the name
// `name` (none: its own name): the rest of its text stays as it is, byte for
// byte. Refused where the text is not such a statement.
Result<std::string> triggerRetargeted(std::string_view statement,
                                      std::optional<std::string_view> name,
                                      std::string_view table);

// The name under which the trigger of cdr stands on the table that takes the
// PBX's records from the first swap to the second (trigger names are the
// database's: the kept table keeps the trigger's own name until then).
inline constexpr std::string_view kInterimTrigger = "zorvak_mid_before_insert_cdr";

// The telephony tables whose rebuild an earlier run left unfinished past its
// first swap, as their records (readRebuildRecords) say: --online finishes
// them first.
std::vector<std::string> keptTables(
    const std::map<std::string, RebuildRecord, std::less<>>& records);

}  // namespace database
