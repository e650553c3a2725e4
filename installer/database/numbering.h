// The numbering of a kept table without id: its rows take 1, 2, 3… in the
// order in which the server reads the table, the order in which the run's
// ADD `id` would number them, into a table of the installer's own
// (stagedName), a piece at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/online.h"
#include "db/client.h"
#include "error.h"

namespace database {

// The statements of the walk: the kept table opened for reading in its own
// order (HANDLER), the next `rows` rows of it after the first `skipped` (the
// first read of a run, from where an earlier run stopped), the rows after the
// last read, and the table closed. The server reads each row once: the
// handler stays where its last read ended.
std::string keptOpened(std::string_view table);
std::string keptReadFirst(std::string_view table, const std::string& skipped,
                          const std::string& rows);
std::string keptReadNext(std::string_view table, const std::string& rows);
std::string keptClosed(std::string_view table);

// The rows read, numbered: `rows` rows of the numbered columns (`columns`, a
// list for SQL), each its number and its values as placeholders.
std::string rowsNumberedFrom(std::string_view table, const std::string& columns,
                             std::size_t columnCount, std::size_t rows);

// One piece of the numbering on the server alone, for a kept table with a
// column whose text does not give its value back exactly (FLOAT, DOUBLE): the
// `rows` kept rows that follow the first `from`, numbered from `from` + 1 on.
// The server reads the table up to the piece's start again for each piece.
std::string rowsNumbered(std::string_view table, const std::string& columns,
                         const std::string& from, const std::string& rows);

// Numbers the kept rows of `copy` from `done` on (the rows 1 to `done` are
// numbered already), `most` to a piece at most, each piece a transaction of
// its own, held back while the server is loaded as the copy's statements are;
// `mayGoOn` is asked before each piece, and `progress` hears the rows
// numbered so far after each. `columns`: the kept columns that the copy reads.
Status numberKeptRows(db::Connection& db, const RowCopy& copy,
                      const std::vector<std::string>& columns, std::uint64_t done,
                      std::size_t most, const std::function<Status()>& mayGoOn,
                      const std::function<void(std::uint64_t numbered)>& progress);

}  // namespace database
