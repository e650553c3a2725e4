// What --online refuses, decided once: the facts the decision needs, read from
// the server without changing anything, and the refusals, a function of those
// facts alone. The run turns the first refusal into its failure before it
// writes anything; the check turns each into a finding. Both read the same
// facts and call the same function, so they cannot disagree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "database/plan.h"
#include "database/prepare.h"
#include "database/readiness.h"
#include "database/rebuild_record.h"
#include "db/client.h"
#include "error.h"

namespace database {

// The server and the session that --online's statements meet.
struct ServerFacts {
  std::string version = {};       // VERSION(): "10.11.19-MariaDB-0+deb12u1"
  bool logBin = false;       // the binary log is on
  std::string binlogFormat = {};  // the session's: ROW, STATEMENT or MIXED
  bool trustFunctionCreators = false;  // log_bin_trust_function_creators
  // MariaDB 10.5 or later with innodb_max_dirty_pages_pct_lwm = 0, its
  // default: it writes no changed page out before its redo log is nearly full,
  // so a long copy fills the log and the holds that wait for it run out.
  bool flushesOnlyWhenFull = false;
};

// The account that sends them.
struct AccountFacts {
  std::string user = {};  // the name it logged in with
  std::string current = {};  // CURRENT_USER(): "zorvak@localhost"
  // Its privileges on every database and on this one, its enabled roles'
  // included (readRights).
  std::set<std::string> rights = {};
};

// A working table of a rebuild left to finish that was dropped by hand while
// it held records kept nowhere else, and what those were.
struct GoneWorkingTable {
  std::string name = {};
  std::string held = {};  // "прежние записи cdr, ещё не скопированные"
};

// The working table that `record`'s next stage needs and that is gone, given
// whether the kept table and the table set aside at the second swap are there:
// the kept one while its rows are being copied, the one set aside while the
// PBX's records in it are being moved. None where nothing needed is gone.
std::optional<GoneWorkingTable> goneWorkingTable(const RebuildRecord& record, bool keptThere,
                                                 bool interimThere);

// The finding and what to do about it, as the check says them, and the run's
// message with both.
std::string goneFinding(const GoneWorkingTable& gone);
std::string goneAdvice(const GoneWorkingTable& gone);
std::string goneMessage(const GoneWorkingTable& gone);

// One telephony table that --online rebuilds, or whose rebuild an earlier run
// left to finish.
struct TableFacts {
  std::string table = {};
  bool kept = false;         // an earlier run swapped it: only its copy is left
  // An earlier rebuild's kept table (keptName) is still there, where this
  // rebuild would keep the live one.
  bool keptBefore = false;
  // A rebuild left to finish: a working table it still needs that was dropped.
  std::optional<GoneWorkingTable> gone = {};
  std::string engine = {};        // of the table whose rows are copied
  std::uint64_t rows = 0;    // its rows, counted (not the server's estimate)
  std::uint64_t dataBytes = 0;
  std::uint64_t indexBytes = 0;
  bool numbered = false;     // it has no id: its kept rows are numbered first, in pieces
  int foreignKeys = 0;       // that point to it or from it
  std::vector<std::string> ownTriggers = {};  // its triggers but the run's before_insert_cdr on cdr
  // The DEFINER of the before_insert_cdr that the rebuild makes again ("root@localhost"), on
  // the table or its kept one; empty: none.
  std::string triggerDefiner = {};
  // The server's own scheduled events (enabled, of this database or naming it)
  // whose statement deletes or updates and names the table: a retention job
  // that, from the first swap until the second, would find none of the kept
  // records in the live table.
  std::vector<std::string> scheduledWriters = {};
  std::vector<std::string> fulltextIndexes = {};
  std::vector<std::string> spatialIndexes = {};
  std::vector<std::string> generatedColumns = {};  // VIRTUAL or PERSISTENT
  bool systemVersioned = false;               // WITH SYSTEM VERSIONING
  // Where the rebuild converts it to utf8: its utf8mb4 columns with rows that
  // utf8 cannot hold (four-byte characters), which the copy would meet (1366).
  std::vector<FourByteColumn> fourByteText = {};
};

// A directory where the server writes, when it runs on this host: the file
// system it is on and the room free there.
struct DiskPlace {
  std::string directory = {};
  std::uint64_t device = 0;  // st_dev: two places on one device share its room
  std::uint64_t free = 0;
};

// A directory of the server's on this host, with its file system and the room
// free there; none where it is not a directory seen from here.
std::optional<DiskPlace> diskPlaceOf(const std::string& directory);

// Where the rebuilds write: the data directory (the tables built beside, the
// numbered rows), the sort directory (innodb_tmpdir, or tmpdir: the sort files
// of the index builds) and the binary log's. Each only where the server runs on
// this host; none where its disk cannot be seen from here.
struct DiskFacts {
  std::optional<DiskPlace> data = {};
  std::optional<DiskPlace> sort = {};
  std::optional<DiskPlace> binaryLog = {};
};

struct OnlineFacts {
  std::string dbname = {};
  ServerFacts server = {};
  AccountFacts account = {};
  // The privileges that the run's statements and the rebuilds need, each with
  // the line of the first step that needs it; and those of them that only the
  // rebuilds need.
  std::map<std::string, std::string> rightsNeeded = {};
  std::set<std::string> rebuildRights = {};
  // --online makes the filename trigger: the run's plan makes it, or a rebuild
  // of cdr moves it from the kept table to the new one.
  bool makesTrigger = false;
  // A back-fill of filename will run (the plan's on a cdr not rebuilt, or one
  // that an earlier run left to finish). Its batches, like a rebuild's move,
  // are READ COMMITTED transactions, which a binary log of statements refuses.
  bool backfills = false;
  std::vector<TableFacts> tables = {};  // the kept ones first, then the rebuilt, in the plan's order
  DiskFacts disk = {};
};

// The privileges that --online's rebuilds need beyond the run's, each with the
// line of the first rebuild: the tables it builds, fills, renames and drops,
// and the definitions of the indexes set aside, written and struck off. None
// where it rebuilds nothing.
std::map<std::string, std::string> rebuildRights(const OnlinePlan& online);

// Reads the facts for the rebuilds of `online`, planned from the run's `plan`.
Result<OnlineFacts> readOnlineFacts(db::Connection& db, std::string_view dbname, const Plan& plan,
                                    const OnlinePlan& online);

// Each kind of refusal, in the order in which onlineRefusals gives them.
enum class RefusalCode {
  server,             // the server cannot give up a held table at once (NOWAIT)
  keptBefore,         // an earlier rebuild's kept table stands where this one keeps the live table
  workingTableGone,   // a rebuild left to finish lacks a working table dropped by hand
  foreignKeys,        // keys point to the table or from it
  ownTriggers,        // triggers other than the run's
  systemVersioning,   // the history of its rows would be lost
  fulltextIndex,      // cannot be built again without stopping the writes (1846)
  spatialIndex,       // likewise
  generatedColumns,   // the copy cannot write them (1906)
  fourByteText,       // rows that the table converted to utf8 cannot hold (1366)
  rights,             // a privilege that a statement needs is missing
  triggerRights,      // the binary log is on and the trigger needs SUPER
  // before_insert_cdr has another DEFINER, which only SUPER or SET USER may give again
  triggerDefiner,
  scheduledWriters,   // an event of the server's scheduler deletes from or updates the table
  statementNumbering, // a keyless table numbered under a statement binary log
  statementLog,       // READ COMMITTED batches under a binary log of statements (1665)
  room,               // the disk lacks the room the rebuilds take
};

// The refusal's code as the run's log names it: "foreign-keys".
std::string_view refusalName(RefusalCode code);

// One reason why --online will not start, with what to do about it.
struct OnlineRefusal {
  RefusalCode code = {};
  std::string table = {};    // the table it is about; empty for the server, account or disk
  std::string finding = {};  // the check's finding, after "БД: "
  std::string advice = {};   // what to do, as the check says it
  std::string message = {};  // the run's message, with what to do
};

// The room that the rebuilds take on one file system of the server, and the
// room free there (none where the disk cannot be seen from here).
struct RoomNeed {
  std::string directory = {};  // the data directory where it is on this file system
  std::uint64_t needed = 0;
  std::optional<std::uint64_t> free = {};
  bool enough() const { return !free || *free >= needed; }
};

// How much a table grows when --online rebuilds it as the run leaves it, in
// tenths: the run's columns and indexes, and InnoDB's pages for a table of
// another engine. Measured on 300,000 distribution-shaped call records: MyISAM
// 55.4 MB of data and indexes became a 130 MB InnoDB file (2.35×); the same
// rows in InnoDB, 84 MB, became 130 MB (1.55×).
inline constexpr std::uint64_t kGrowthFromOtherEngines = 25;
inline constexpr std::uint64_t kGrowthFromInnoDB = 17;

// The room that the rebuilds take until the kept tables are dropped: in the
// data directory, the table built beside as it grows, and the numbered rows of
// a keyless table; in the sort directory, the sort files of its index build
// (two runs of every index's entries: about the table built beside); in the
// binary log's directory, the rows copied, logged once more. One need per file
// system; one need without free room where the server's disk is not seen.
std::vector<RoomNeed> onlineRoom(const OnlineFacts& facts);

// The rebuilds will wait for a server that flushes only a nearly full redo
// log (ServerFacts::flushesOnlyWhenFull): the check notes it, the run logs it.
bool waitsForFlushing(const OnlineFacts& facts);

// Why --online will not start, each with what to do, in a stable order: the
// server; then each table, in the facts' order, by RefusalCode; then the
// account's rights, the trigger's rights, the binary log's format and the room.
// The rights are those of every statement --online sends; the server, the
// tables, the binary log's format and the room matter only where a table is
// rebuilt or a rebuild is left to finish.
std::vector<OnlineRefusal> onlineRefusals(const OnlineFacts& facts);

// The run's failure on a refusal, shown with its message before anything is written.
Error refusalFailure(const OnlineRefusal& refusal,
                     std::source_location where = std::source_location::current());

// The refusals of the FULLTEXT and SPATIAL indexes of the telephony tables,
// read before anything is planned: the run's index listing reads each index's
// collation as text, and such an index has none, so its plan would end on it;
// --online names it first, with what to do.
Result<std::vector<OnlineRefusal>> unlistedIndexRefusals(db::Connection& db,
                                                         std::string_view dbname);

}  // namespace database
