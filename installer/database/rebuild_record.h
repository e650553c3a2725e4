// Where each online rebuild stands: one row per rebuilt table in a table of the
// installer's own, with the stage the rebuild has reached and every fact that
// a later run needs to go on from there. Written by the rebuild, in the same
// transaction as the step it records wherever the server allows it; read by
// readRebuildRecords alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/client.h"
#include "error.h"

namespace database {

// The installer's table of rebuilds.
inline constexpr std::string_view kRebuildBook = "zorvak_online_rebuilds";

// The stages of a rebuild, in their order. Each names what the rebuild does
// next; a run that finds a rebuild at a stage starts that stage again, which
// each stage allows: its statements either repeat harmlessly, go on from the
// progress the record holds, or (a RENAME TABLE, which the server makes whole
// or not at all) are seen made by whether their tables bear their new names.
enum class Stage {
  building,     // the table beside is being built; the live table is untouched
  swapping,     // built: it is swapped in, the live table kept
  copying,      // the kept rows go into a second copy, a batch a transaction
  indexing,     // the second copy is verified, then the indexes set aside are built on it
  secondSwap,   // the second copy is swapped in for the table the PBX wrote meanwhile
  moving,       // the PBX's records of the meanwhile go over, a batch a transaction
  trigger,      // the table set aside goes; the trigger is put on the live table
  filling,      // filename is back-filled where the trigger was not there
  verifying,    // the numbered rows go (the copy was verified before its swap)
  finished,     // done: the kept table is never copied again
};

std::string_view stageName(Stage stage);

// The trigger named before_insert_cdr as it stood on the live table before the
// rebuild, which the rename takes to the kept table.
struct FoundTrigger {
  std::string timing;  // BEFORE
  std::string event;   // INSERT
  std::string body;    // its statement, as the server keeps it
  // What makes it again as it was: its CREATE TRIGGER as SHOW CREATE TRIGGER
  // gives it (its DEFINER included), and the sql_mode, client character set
  // and connection collation it was made under. Empty in a record that an
  // older installer wrote: the trigger is then made from the three above.
  std::string statement = {};
  std::string sqlMode = {};
  std::string charset = {};
  std::string collation = {};
};

struct RebuildRecord {
  std::string table;
  Stage stage = Stage::building;
  // The run makes its filename trigger on this table and fills filename.
  bool fillsFilename = false;
  // None: the table had no before_insert_cdr.
  std::optional<FoundTrigger> trigger = std::nullopt;
  std::int64_t firstNewId = 0;          // the table built beside counts from here
  // Once swapped: the kept table, which nobody writes from then on.
  bool numbered = false;  // it has no id: its rows are numbered in its order
  std::uint64_t keptRows = 0;
  std::int64_t keptTopId = 0;  // the highest id that a kept row has or takes
  // The copy: rows copied, and the key of the last (0: none yet).
  std::uint64_t copiedRows = 0;
  std::int64_t copiedTo = 0;
  // Once swapped again: the table that took the PBX's records meanwhile.
  std::uint64_t midRows = 0;
  std::int64_t midTopId = 0;
  std::uint64_t movedRows = 0;
  std::int64_t movedTo = 0;  // the id of the last record moved (0: none yet)
  // The back-fill: the rows above keptTopId up to fillTopId, done up to filledTo.
  std::int64_t fillTopId = 0;
  std::int64_t filledTo = 0;

  // The run's trigger is made, or the table's own one put back, on the live table.
  bool makesTrigger() const { return fillsFilename || trigger.has_value(); }
  // The table is rebuilt: every stage before the trigger's is a rebuild's,
  // and from the swap on the table built beside counts its ids from
  // firstNewId, which is never 0. A record at the trigger's stage or later
  // whose firstNewId is 0 is of cdr left as it was, on which --online made
  // the run's trigger and fills filename: its ladder is the stages trigger,
  // filling and verifying alone, and it keeps no table.
  bool rebuilt() const { return firstNewId != 0 || stage < Stage::trigger; }
};

// Makes the table of rebuilds where it is missing.
Status createRebuildBook(db::Connection& db);
std::string rebuildBookStatement();

// The columns that a table of rebuilds made by an older installer lacks
// (those of the trigger as it was made), added to it where it lacks them; and
// the statement that adds them all, as the check shows it.
Status addLaterRecordColumns(db::Connection& db);
// The statement that addLaterRecordColumns would send, none where the table
// of rebuilds lacks none of the later columns (or is missing).
Result<std::optional<std::string>> laterRecordColumnsStatement(db::Connection& db);
std::string laterColumnsAdded();

// Writes the record as it is, in place of the table's earlier one.
Status writeRecord(db::Connection& db, const RebuildRecord& record);

// Every record, by table; none where the table of rebuilds is missing.
Result<std::map<std::string, RebuildRecord, std::less<>>> readRebuildRecords(db::Connection& db);

// A rebuild that an online run left unfinished: the table, and how it shows:
// by its record's stage, or, without a record (an earlier version of the
// installer), by the installer's working tables that stand beside it.
struct UnfinishedRebuild {
  std::string table;
  std::optional<Stage> stage;         // none: no record
  bool rebuilt = true;                // false: only the trigger and filename's back-fill
  std::vector<std::string> leftOver;  // the working tables found
};

// The read that lists the tables of the installer's working names.
inline constexpr std::string_view kWorkingTablesListing = "SHOW TABLES LIKE 'zorvak\\_%'";

// The rebuilds left unfinished, in the order of the telephony tables. One read
// where the database holds no table of the installer's working names
// (kWorkingTablesListing); the records are read only where it does.
Result<std::vector<UnfinishedRebuild>> unfinishedRebuilds(db::Connection& db);

// The reads of readRebuildRecords, in its order: whether the table of
// rebuilds is there, then its records.
std::vector<std::string> rebuildRecordReads();

// What the run and the check say of an unfinished rebuild, in Russian: what
// was found, and what to do.
std::string unfinishedText(const UnfinishedRebuild& rebuild);
std::string unfinishedAdvice(const UnfinishedRebuild& rebuild);

}  // namespace database
