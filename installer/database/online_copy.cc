// The kept rows copied into the table built beside, and the copy verified
// against them by checksums.
#include "database/online.h"

#include <algorithm>

#include "database/identifier.h"
#include "database/listing.h"
#include "database/numbering.h"
#include "database/online_parts.h"
#include "database/pacing.h"

namespace database {

namespace {

// The values of `expressions` in one row as one text that tells every value
// apart, byte for byte: each value's bytes in hexadecimal, in the one character
// set that both sides of a comparison convert to, NULL as N, between commas.
std::string rowText(const std::vector<std::string>& expressions) {
  std::string row = "CONCAT_WS(','";
  for (const std::string& expression : expressions) {
    row += ", IFNULL(HEX(CONVERT(" + expression + " USING utf8mb4)), 'N')";
  }
  return row + ")";
}

// The rows that a checksum reads in one statement: a scan of a whole table
// would hold one read view (and the server's purge of old row versions) for
// as long as it runs.
constexpr std::size_t kSumRows = 100000;

}  // namespace

// The rows of `from` whose `key` is above `above` and up to `upTo` (either
// none: no bound), and two checksums of their texts, a CRC32 and the first 32
// bits of an MD5, each summed over the rows, so that the order of the rows
// does not count and two differing rows almost never agree in both. Read
// kSumRows rows of the key at a time and added up; a table without a key
// (`key` empty) in one statement.
Result<std::vector<std::int64_t>> rowSums(db::Connection& db,
                                          const std::vector<std::string>& expressions,
                                          const std::string& from, const std::string& key,
                                          std::optional<std::int64_t> above,
                                          std::optional<std::int64_t> upTo) {
  const std::string row = rowText(expressions);
  auto sums = [&](const KeyRange& range) {
    return readNumbers(db, "SELECT COUNT(*), SUM(CRC32(`r`)), SUM(CAST(CONV(LEFT(MD5(`r`), 8), "
                           "16, 10) AS UNSIGNED)) FROM (SELECT " + row + " AS `r` FROM " +
                           quoteIdentifier(from) + range.where + ") AS `rows`",
                       range.values);
  };
  if (key.empty()) return sums({});
  auto text = [](std::optional<std::int64_t> number) {
    return number ? std::optional<std::string>(std::to_string(*number)) : std::nullopt;
  };
  std::vector<std::int64_t> total(3, 0);
  std::optional<std::string> low = text(above);
  while (true) {
    Result<std::optional<std::string>> end = batchEnd(db, from, key, kSumRows, low, text(upTo));
    if (!end) return end.error();
    const std::optional<std::string> high = *end ? *end : text(upTo);
    Result<std::vector<std::int64_t>> part = sums(keyRange(key, low, high));
    if (!part) return part.error();
    for (std::size_t each = 0; each < total.size(); ++each) total[each] += (*part)[each];
    if (!*end) return total;
    low = high;
  }
}

std::string sumsText(const std::vector<std::int64_t>& sums) {
  return std::to_string(sums[0]) + " rows, checksums " + std::to_string(sums[1]) + "/" +
         std::to_string(sums[2]);
}

Result<RowCopy> rowCopyOf(db::Connection& db, const RebuildRecord& record) {
  const std::string& table = record.table;
  Result<std::vector<std::string>> keptColumns = columnsOf(db, keptName(table));
  if (!keptColumns) return keptColumns.error();
  Result<std::vector<std::string>> liveColumns = columnsOf(db, table);
  if (!liveColumns) return liveColumns.error();
  RowCopy copy{.table = table,
               .into = besideName(table),
               .columns = {},
               .zeroed = {},
               .numbered = record.numbered,
               .fillsFilename = record.fillsFilename,
               .keptRows = record.keptRows,
               .keptTopId = record.keptTopId};
  for (const std::string& column : *keptColumns) {
    if (holds(*liveColumns, column)) copy.columns.push_back(column);
  }
  Result<std::vector<RequiredColumn>> required = requiredColumnsOf(db, table);
  if (!required) return required.error();
  for (RequiredColumn& column : *required) {
    if (holds(copy.columns, column.name) || (copy.numbered && sameName(column.name, "id"))) {
      continue;
    }
    if (copy.fillsFilename && sameName(column.name, "filename")) continue;
    copy.zeroed.push_back(std::move(column));
  }
  return copy;
}

Result<CopySource> copySource(db::Connection& db, const RowCopy& copy,
                              const std::vector<std::string>& columns,
                              const std::function<Status()>& mayGoOn, std::size_t numberingRows,
                              const std::function<void(std::uint64_t)>& numberedSoFar) {
  if (!copy.numbered) return CopySource{.table = keptName(copy.table), .key = "id"};
  const std::string staged = stagedName(copy.table);
  const CopySource source{.table = staged, .key = "zorvak_row"};
  // Each piece numbers its rows in a transaction of its own, so the rows an
  // earlier run numbered are 1 to their count; anything else is made again.
  Result<bool> there = tableExists(db, staged);
  if (!there) return there.error();
  std::optional<std::uint64_t> numbered;  // none: the numbering starts anew
  if (*there) {
    Result<std::vector<std::int64_t>> rows = readNumbers(
        db, "SELECT COUNT(*), COALESCE(MAX(`zorvak_row`), 0) FROM " + quoteIdentifier(staged));
    if (!rows) return rows.error();
    if ((*rows)[0] == (*rows)[1] && static_cast<std::uint64_t>((*rows)[0]) <= copy.keptRows) {
      numbered = static_cast<std::uint64_t>((*rows)[0]);
    } else if (Status dropped = db.execute(dropTable(staged)); !dropped) {
      return dropped.error();
    }
  }
  const std::string list = columnList(columns);
  if (!numbered) {
    if (Status made = db.execute(numberedTable(copy.table, list)); !made) return made.error();
  }
  if (Status walked = numberKeptRows(db, copy, columns, numbered.value_or(0), numberingRows,
                                     mayGoOn, numberedSoFar);
      !walked) {
    return walked.error();
  }
  return source;
}

Status copyKeptRows(db::Connection& db, const RowCopy& copy, RebuildRecord& record,
                    const std::function<void(std::uint64_t copied)>& progress,
                    const std::function<Status()>& mayGoOn, std::size_t batchRows,
                    std::size_t numberingRows,
                    const std::function<void(std::uint64_t numbered)>& numberedSoFar) {
  if (record.copiedRows >= copy.keptRows) return {};

  // The columns read, and those written: the numbered id first, then the
  // kept columns, then filename where the run fills it from recordingfile.
  std::vector<std::string> kept;
  bool hasRecordingfile = false;
  for (const std::string& column : copy.columns) {
    if (copy.fillsFilename && sameName(column, "filename")) continue;
    if (sameName(column, "recordingfile")) hasRecordingfile = true;
    kept.push_back(column);
  }
  Result<CopySource> source = copySource(db, copy, kept, mayGoOn, numberingRows, numberedSoFar);
  if (!source) return source.error();
  const std::string from = quoteIdentifier(source->table);
  const std::string key = quoteIdentifier(source->key);

  std::vector<std::string> written;
  std::string read;
  if (copy.numbered) {
    written.push_back("id");
    read = key + ", ";
  }
  written.insert(written.end(), kept.begin(), kept.end());
  read += columnList(kept);
  if (copy.fillsFilename && hasRecordingfile) {
    written.push_back("filename");
    read += ", `recordingfile`";
  }
  for (const RequiredColumn& column : copy.zeroed) {
    written.push_back(column.name);
    read += ", " + column.zero;
  }

  // Strict for the copy alone: a value that the live table's columns cannot
  // hold fails the copy instead of being changed. The session's own mode
  // comes back with the copy's end, so that what follows (the trigger above
  // all) is made under it.
  Result<std::optional<std::string>> mode = readValue(db, "SELECT @@SESSION.sql_mode");
  if (!mode) return mode.error();
  if (Status strict = db.execute(
          "SET SESSION sql_mode = CONCAT_WS(',', @@SESSION.sql_mode, 'STRICT_ALL_TABLES')");
      !strict) {
    return strict;
  }
  auto sessionMode = [&] {
    return db.execute("SET SESSION sql_mode = ?", {mode->value_or("")});
  };
  // The key of the last row copied (the key of the kept order is the id that
  // the row takes in the live table), none before the first.
  std::optional<std::string> last;
  if (record.copiedRows > 0) last = std::to_string(record.copiedTo);
  progress(record.copiedRows);
  // Each statement copies the next batchRows rows in a transaction of its
  // own, which also records how far the copy has come.
  CopyPace pace{.rows = std::max<std::size_t>(1, batchRows), .most = std::max<std::size_t>(1, batchRows)};
  while (record.copiedRows < copy.keptRows) {
    Result<std::optional<std::string>> upper =
        batchEnd(db, source->table, source->key, pace.rows, last);
    if (!upper) return upper.error();
    const KeyRange range = keyRange(source->key, last, *upper);
    const std::vector<db::Param> values(range.values.begin(), range.values.end());
    const std::string sql = rowsCopied(copy.into, columnList(written), read, from, range.where, key);
    if (Status goesOn = mayGoOn(); !goesOn) {
      (void)sessionMode();
      return goesOn;
    }
    Result<ServerWait> held = waitForTheServer(db, "copy of " + copy.table);
    if (!held) {
      (void)sessionMode();
      return held.error();
    }
    if (held->heldToTheEnd) pace.rows = std::min<std::size_t>(pace.rows, 100);
    if (Status begun = db.execute("START TRANSACTION"); !begun) return begun;
    const auto started = std::chrono::steady_clock::now();
    Result<std::uint64_t> inserted = db.executeBatch(sql, values);
    if (!inserted) {
      (void)db.execute("ROLLBACK");
      (void)sessionMode();
      return inserted.error();
    }
    RebuildRecord advanced = record;
    advanced.copiedRows += *inserted;
    advanced.copiedTo = *upper ? std::stoll(**upper) : copy.keptTopId;
    if (Status noted = writeRecord(db, advanced); !noted) {
      (void)db.execute("ROLLBACK");
      return noted;
    }
    if (Status committed = db.execute("COMMIT"); !committed) return committed;
    record = advanced;
    pace.after(copy.table, std::chrono::steady_clock::now() - started);
    progress(record.copiedRows);
    if (!*upper) break;
    last = *upper;
  }
  logHolds();
  return sessionMode();
}

Status verifyCopy(db::Connection& db, const RowCopy& copy) {
  // The kept values against the copy's, byte for byte: filename, where the
  // copy fills it, against the kept recordingfile; a numbered row's id
  // against the number it was given in the kept order.
  std::vector<std::string> kept;
  std::vector<std::string> live;
  for (const std::string& column : copy.columns) {
    if (copy.fillsFilename && sameName(column, "filename")) continue;
    kept.push_back(quoteIdentifier(column));
  }
  live = kept;
  // The live table has filename: the run's steps gave it one.
  if (copy.fillsFilename && holds(copy.columns, "recordingfile")) {
    kept.push_back("`recordingfile`");
    live.push_back("`filename`");
  }
  const std::string keptTable = keptName(copy.table);
  auto differs = [&](const std::string& what, const std::vector<std::int64_t>& expected,
                     const std::vector<std::int64_t>& found) -> Status {
    if (expected == found) return {};
    return Error{"the copy of " + keptTable + " differs (" + what + "): " + sumsText(expected) +
                 " kept, " + sumsText(found) + " copied"};
  };
  Result<std::vector<std::int64_t>> keptSums =
      rowSums(db, kept, keptTable, copy.numbered ? "" : "id");
  if (!keptSums) return keptSums.error();
  Result<std::vector<std::int64_t>> liveValues =
      rowSums(db, live, copy.into, "id", std::nullopt, copy.keptTopId);
  if (!liveValues) return liveValues.error();
  if (Status same = differs("values", *keptSums, *liveValues); !same) return same;
  if (!copy.numbered) return {};
  // The numbering: each numbered row's id is the number it was given, while
  // the numbered rows are there (an earlier run checked them before it
  // dropped them).
  Result<bool> staged = tableExists(db, stagedName(copy.table));
  if (!staged) return staged.error();
  if (!*staged) return {};
  std::vector<std::string> numberedKept = {"`zorvak_row`"};
  std::vector<std::string> numberedLive = {"`id`"};
  for (const std::string& column : copy.columns) {
    if (copy.fillsFilename && sameName(column, "filename")) continue;
    numberedKept.push_back(quoteIdentifier(column));
    numberedLive.push_back(quoteIdentifier(column));
  }
  Result<std::vector<std::int64_t>> stagedSums =
      rowSums(db, numberedKept, stagedName(copy.table), "zorvak_row");
  if (!stagedSums) return stagedSums.error();
  Result<std::vector<std::int64_t>> liveSums =
      rowSums(db, numberedLive, copy.into, "id", std::nullopt, copy.keptTopId);
  if (!liveSums) return liveSums.error();
  return differs("numbering", *stagedSums, *liveSums);
}

}  // namespace database
