/*
 * Gives the kept rows consecutive numbers in the staged table, by one of two ways that
 * numberKeptRows chooses. Normally the rows travel through this connection: a HANDLER reads a
 * piece, and multi-row INSERTs write it back with its numbers in one transaction. A table with a
 * FLOAT or DOUBLE column is numbered by INSERT … SELECT instead, so its values never leave the
 * server. Both ways carry the count `done` forward piece by piece, ask mayGoOn and wait for the
 * server before each piece, and let PieceSize choose the next one's size.
 */
#include "database/numbering.h"

#include <algorithm>

#include "console/run_log.h"
#include "database/identifier.h"
#include "database/listing.h"
#include "database/pacing.h"
#include "database/readiness.h"

namespace database {

std::string keptOpened(std::string_view table) {
  return "HANDLER " + quoteIdentifier(keptName(table)) + " OPEN";
}

// LIMIT takes the offset first: with 200000 skipped and 100000 rows, the read returns rows 200001
// to 300000 and leaves the handler after them.
std::string keptReadFirst(std::string_view table, const std::string& skipped,
                          const std::string& rows) {
  return "HANDLER " + quoteIdentifier(keptName(table)) + " READ FIRST LIMIT " + skipped + ", " +
         rows;
}

std::string keptReadNext(std::string_view table, const std::string& rows) {
  return "HANDLER " + quoteIdentifier(keptName(table)) + " READ NEXT LIMIT " + rows;
}

std::string keptClosed(std::string_view table) {
  return "HANDLER " + quoteIdentifier(keptName(table)) + " CLOSE";
}

// Each row has one placeholder more than columnCount, for its number: 2 columns and 2 rows give
// "(?, ?, ?), (?, ?, ?)". The caller must bind the values in that order, number first.
std::string rowsNumberedFrom(std::string_view table, const std::string& columns,
                             std::size_t columnCount, std::size_t rows) {
  std::string row = "(?";
  for (std::size_t each = 0; each < columnCount; ++each) row += ", ?";
  row += ")";
  std::string sql = "INSERT INTO " + quoteIdentifier(stagedName(table)) + " (`zorvak_row`, " +
                    columns + ") VALUES ";
  for (std::size_t each = 0; each < rows; ++each) sql += (each == 0 ? "" : ", ") + row;
  return sql;
}

// The `numbering` subquery sets the variable to `from`, and each row adds one before it takes its
// number. With from 200 and rows 100, the piece skips 200 rows and numbers the next ones 201 to
// 300.
std::string rowsNumbered(std::string_view table, const std::string& columns,
                         const std::string& from, const std::string& rows) {
  return "INSERT INTO " + quoteIdentifier(stagedName(table)) + " (`zorvak_row`, " + columns +
         ") SELECT @zorvak_row := @zorvak_row + 1, " + columns + " FROM (SELECT " + columns +
         " FROM " + quoteIdentifier(keptName(table)) + " LIMIT " + from + ", " + rows +
         ") AS `piece`, (SELECT @zorvak_row := " + from + ") AS `numbering`";
}

namespace {

// The rows of one INSERT of the walk: within the placeholders that one
// prepared statement may have, and small enough for any packet.
constexpr std::size_t kRowsToAnInsert = 500;
constexpr std::size_t kMostPlaceholders = 65535;

// The same list names the INSERT's targets and, on the server's way, the SELECT's columns, so its
// order decides which value lands in which column.
std::string listOf(const std::vector<std::string>& columns) {
  std::string list;
  for (const std::string& column : columns) {
    if (!list.empty()) list.append(", ");
    list.append(quoteIdentifier(column));
  }
  return list;
}

// Whether a column of the kept table is of a type whose text does not give
// its value back byte for byte.
Result<bool> hasApproximateColumn(db::Connection& db, std::string_view table) {
  // One such column is enough to send the whole table the server's way, since a row is copied with
  // all its columns at once.
  Result<Rows> rows = readRows(
      db, "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
          "TABLE_NAME = ? AND DATA_TYPE IN ('float', 'double')",
      {std::string(table)});
  if (!rows) return rows.error();
  return !rows->empty() && cellNumber(rows->front().front()) > 0;
}



// The pieces' size after each: an eighth of the redo log, by what the last
// piece wrote (nextNumberingRows), with a line in the run's log where it changes.
struct PieceSize {
  std::size_t rows;
  // The ceiling passed to nextNumberingRows each time; it stays fixed while `rows` moves below it.
  std::size_t most;
  void after(db::Connection& db, std::string_view table, const ServerWait& before,
             std::uint64_t piece) {
    Result<ServerLoad> load = readServerLoad(db);
    // The load only tunes the pace, so a failure to read it keeps the present size and does not
    // fail the numbering.
    if (!load) return;
    // The counter covers the whole server, so other sessions' writes count too. Taking the smaller
    // value first keeps the unsigned difference from wrapping: 900 now against 1000 before gives
    // 0.
    const std::uint64_t written =
        load->redoWritten - std::min(load->redoWritten, before.load.redoWritten);
    const std::size_t next = nextNumberingRows(*load, written, piece, most);
    if (next == rows) return;
    console::run_log::write("online", "numbering of " + std::string(table) + ": " +
                                          std::to_string(piece) + " rows wrote " +
                                          std::to_string(written) + " bytes of redo; next " +
                                          std::to_string(next) + " rows to a statement");
    rows = next;
  }
};

// The numbering on the server alone (rowsNumbered), for a table whose values
// could not go through their text.
Status numberOnTheServer(db::Connection& db, const RowCopy& copy, const std::string& list,
                         std::uint64_t done, std::size_t most,
                         const std::function<Status()>& mayGoOn,
                         const std::function<void(std::uint64_t)>& progress) {
  const std::string what = "numbering of " + copy.table;
  PieceSize size{.rows = most, .most = most};
  // The count moves by the rows actually inserted, not by the size asked for: with 250000 kept
  // rows and 200000 done, a piece of 100000 inserts the last 50000 and the loop ends.
  while (done < copy.keptRows) {
    if (Status goesOn = mayGoOn(); !goesOn) return goesOn;
    Result<ServerWait> held = waitForTheServer(db, what);
    if (!held) return held.error();
    Result<std::uint64_t> piece = db.executeBatch(
        rowsNumbered(copy.table, list, std::to_string(done), std::to_string(size.rows)), {});
    if (!piece) return piece.error();
    // A piece without rows would leave `done` where it is and the loop would never end, so a table
    // shorter than keptRows is an error.
    if (*piece == 0) {
      return Error{"the numbering of " + keptName(copy.table) + " found " + std::to_string(done) +
                   " rows where " + std::to_string(copy.keptRows) + " were kept"};
    }
    done += *piece;
    progress(done);
    size.after(db, copy.table, *held, *piece);
  }
  return {};
}

// The walk over the kept table with its handler open: from `done` on.
Status walk(db::Connection& db, const RowCopy& copy, const std::vector<std::string>& columns,
            std::uint64_t done, std::size_t most, const std::function<Status()>& mayGoOn,
            const std::function<void(std::uint64_t)>& progress) {
  const std::string kept = keptName(copy.table);
  Result<std::vector<std::string>> order = columnsOf(db, kept);
  if (!order) return order.error();
  // Where each numbered column stands in the rows that the handler reads.
  std::vector<std::size_t> at;
  // The handler returns the kept table's columns in that table's own order, whatever `columns`
  // says. For a table (a, b, c) and columns {c, a} the positions are {2, 0}, which puts the values
  // in the order of the INSERT's list.
  for (const std::string& column : columns) {
    auto found = std::find_if(order->begin(), order->end(),
                              [&](const std::string& each) { return sameName(each, column); });
    if (found == order->end()) return Error{"no column " + column + " in " + kept};
    at.push_back(static_cast<std::size_t>(found - order->begin()));
  }
  const std::string list = listOf(columns);
  // Each row needs columns + 1 placeholders. Up to 130 columns the full 500 rows fit (500 × 131 =
  // 65500); with 200 columns, 65535 / 201 gives 326 rows.
  const std::size_t toAnInsert =
      std::max<std::size_t>(1, std::min(kRowsToAnInsert, kMostPlaceholders / (columns.size() + 1)));
  const std::string what = "numbering of " + copy.table;
  PieceSize size{.rows = most, .most = most};
  bool first = true;
  while (done < copy.keptRows) {
    if (Status goesOn = mayGoOn(); !goesOn) return goesOn;
    Result<ServerWait> held = waitForTheServer(db, what);
    if (!held) return held.error();
    // Only the first read skips the rows numbered earlier; the later ones go on from the handler's
    // position, so no offset is read over again.
    const std::string read = first ? keptReadFirst(copy.table, std::to_string(done),
                                                   std::to_string(size.rows))
                                   : keptReadNext(copy.table, std::to_string(size.rows));
    first = false;
    Result<db::RowSet> rows = db.query(read);
    if (!rows) return rows.error();
    // The piece is read to its end before anything is inserted, so a read error or a wrong row
    // count below leaves the staged table untouched.
    std::vector<std::vector<db::Param>> piece;
    while (rows->next()) {
      std::vector<db::Param> row;
      row.reserve(at.size() + 1);
      // piece.size() is still the count of the rows before this one: with done at 200000, the
      // first row of the piece takes 200001.
      row.emplace_back(std::in_place_type<std::int64_t>,
                       static_cast<std::int64_t>(done + piece.size() + 1));
      for (std::size_t column : at) {
        Result<std::optional<std::string>> cell = rows->cell(column);
        if (!cell) return cell.error();
        // A NULL is bound as Null and not as an empty string, which would be a different value.
        if (*cell) {
          row.emplace_back(std::in_place_type<std::string>, std::move(**cell));
        } else {
          row.emplace_back(std::in_place_type<db::Null>);
        }
      }
      piece.push_back(std::move(row));
    }
    if (Status read = rows->err(); !read) return read;
    // An empty piece would repeat the loop forever, and one that passes keptRows would give out
    // numbers beyond those expected: 200 done and 60 read are refused where 250 were kept.
    if (piece.empty() || done + piece.size() > copy.keptRows) {
      return Error{"the numbering of " + kept + " found " + std::to_string(done + piece.size()) +
                   " rows where " + std::to_string(copy.keptRows) + " were kept"};
    }
    // One transaction spans the piece's INSERTs, so the staged rows grow by whole pieces and
    // `done` moves only after the commit.
    if (Status begun = db.execute("START TRANSACTION"); !begun) return begun;
    for (std::size_t from = 0; from < piece.size(); from += toAnInsert) {
      // The last INSERT takes what is left: 1200 rows at 500 to an INSERT go as 500, 500 and 200.
      const std::size_t count = std::min(toAnInsert, piece.size() - from);
      std::vector<db::Param> values;
      for (std::size_t each = from; each < from + count; ++each) {
        values.insert(values.end(), piece[each].begin(), piece[each].end());
      }
      Result<std::uint64_t> inserted =
          db.executeBatch(rowsNumberedFrom(copy.table, list, columns.size(), count), values);
      // The ROLLBACK's own result is dropped so that the caller sees the INSERT's error.
      if (!inserted) {
        (void)db.execute("ROLLBACK");
        return inserted.error();
      }
    }
    if (Status committed = db.execute("COMMIT"); !committed) return committed;
    done += piece.size();
    progress(done);
    size.after(db, copy.table, *held, piece.size());
  }
  // The handler read every kept row once: a walk that the server began anew
  // (its table flushed meanwhile) would find rows beyond the last.
  Result<db::RowSet> beyond = db.query(keptReadNext(copy.table, "1"));
  if (!beyond) return beyond.error();
  const bool more = beyond->next();
  if (Status read = beyond->err(); !read) return read;
  // The staged numbers no longer match the kept rows one to one, so they are dropped and not left
  // to be continued.
  if (more) {
    (void)db.execute("DROP TABLE IF EXISTS " + quoteIdentifier(stagedName(copy.table)));
    return Error{"the numbering of " + kept + " read more rows than were kept: the server reopened "
                 "the table during the numbering"};
  }
  return {};
}

}  // namespace

Status numberKeptRows(db::Connection& db, const RowCopy& copy,
                      const std::vector<std::string>& columns, std::uint64_t done,
                      std::size_t most, const std::function<Status()>& mayGoOn,
                      const std::function<void(std::uint64_t numbered)>& progress) {
  // With nothing left to number, progress is not called and the session is not touched.
  if (done >= copy.keptRows) return {};
  progress(done);
  // A size of 0 would read empty pieces, which the loops treat as an error.
  most = std::max<std::size_t>(1, most);
  Result<bool> approximate = hasApproximateColumn(db, keptName(copy.table));
  if (!approximate) return approximate.error();
  Status numbered;
  if (*approximate) {
    numbered = numberOnTheServer(db, copy, listOf(columns), done, most, mayGoOn, progress);
  } else {
    // The values go through their text and back: TIMESTAMP values as UTC,
    // which has no hour that comes twice.
    Result<Rows> zone = readRows(db, "SELECT @@SESSION.time_zone");
    if (!zone) return zone.error();
    if (Status utc = db.execute("SET SESSION time_zone = '+00:00'"); !utc) return utc;
    if (Status opened = db.execute(keptOpened(copy.table)); !opened) return opened;
    // The result is held and not returned at once, so that the handler is closed and the time zone
    // given back also after a failed walk.
    numbered = walk(db, copy, columns, done, most, mayGoOn, progress);
    Status closed = db.execute(keptClosed(copy.table));
    Status restored = db.execute("SET SESSION time_zone = ?",
                                 {zone->empty() ? std::string("SYSTEM")
                                                : zone->front().front().value_or("SYSTEM")});
    // The earliest failure is the one reported: the walk's, then the close's, then the time
    // zone's.
    if (numbered) numbered = closed;
    if (numbered) numbered = restored;
  }
  logHolds();
  return numbered;
}

}  // namespace database
