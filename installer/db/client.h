// A thin layer over MariaDB Connector/C: one connection to the MySQL server that
// holds the Asterisk tables, statements with or without bound values, and row
// sets read cell by cell or into text destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace db {

// Five values, handed to the client separately; none is parsed or combined, and
// none is ever replaced by a default of the client library or its environment.
struct ConnectParams {
  std::string host;
  std::string port;  // decimal text; refused before any network activity otherwise
  std::string dbname;
  std::string user;
  std::string password;
};

struct Null {};
// A value bound to a placeholder: text, integer or SQL NULL.
using Param = std::variant<std::string, std::int64_t, Null>;

// A destination of a row read: text (NULL is an error) or nullable text.
using Dest = std::variant<std::string*, std::optional<std::string>*>;

class RowSet {
 public:
  class Impl;
  explicit RowSet(std::unique_ptr<Impl> impl);
  RowSet(RowSet&&) noexcept;
  RowSet& operator=(RowSet&&) noexcept;
  ~RowSet();

  // Moves to the next row: false after the last row or on an error (see err()).
  bool next();
  // Number of columns of the result, the same for every row.
  std::size_t columnCount() const;
  // The current row's cell in `column` (from 0), nullopt for SQL NULL.
  Result<std::optional<std::string>> cell(std::size_t column) const;
  // The same, where NULL is an error.
  Result<std::string> text(std::size_t column) const;
  // The column-count error when the rows do not have exactly `count` columns.
  Status requireColumnCount(std::size_t count) const;
  // Reads the current row into the destinations in column order. A row whose
  // column count differs from the number of destinations gives the count error
  // before anything is stored; the same row can then be read again.
  Status scan(const std::vector<Dest>& dests);
  // After next() returned false: the error that ended reading, if any.
  Status err() const;
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// A row set held in memory, read like one from the server: every row has
// columnCount cells (missing cells are NULL, extra ones dropped), NULL as nullopt.
// For readers of rows that are tried without a server.
RowSet rowSetInMemory(std::size_t columnCount,
                      std::vector<std::vector<std::optional<std::string>>> rows);

// The server's words with every showing of `secret` replaced by ***: the whole
// value, plain or as the server writes bytes it cannot show (\xHH), and any
// quoted piece of it that the server cut out or cut short ('\xF0\x9F\x98\x80ab...').
std::string maskSecret(std::string_view text, std::string_view secret);

// The version of MariaDB Connector/C linked in ("3.3.20").
std::string connectorVersion();

// The server's report on a long statement (MariaDB reports ALTER TABLE copies
// and index builds): the stage it is in, from 1, of how many, and how far the
// stage has come, in percent.
struct Progress {
  unsigned stage = 0;
  unsigned stages = 0;
  double percent = 0;
};
using ProgressHandler = std::function<void(const Progress& progress)>;

class Connection {
 public:
  // Prepares the connection; no network activity. Fails on parameters the
  // client refuses: a port that is not a decimal number from 0 to 65535, an
  // empty user name (the library would put the system's login name in its place).
  static Result<Connection> open(const ConnectParams& params);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Before ping: asks the server to report the progress of long statements and
  // hands each report to the handler, on the thread that runs the statement.
  // Without it the server is not asked and reports nothing.
  Status reportProgress(ProgressHandler handler);

  // Opens the first connection (handshake, authentication, database) and tests
  // it. Port 0 and an empty host name reach no server: they fail as a port where
  // nothing listens and a host name that does not resolve.
  Status ping();
  // A statement that returns no rows. Without values it goes over the text
  // protocol; with values, as a server-side prepared statement. The value at
  // `secretValue` is a secret: where the server's error quotes it, the error's
  // text for the run's log has it masked (maskSecret).
  Status execute(std::string_view sql);
  Status execute(std::string_view sql, const std::vector<Param>& values,
                 std::optional<std::size_t> secretValue = {});
  // One statement of a long series (the rows of a table copy, a batch at a
  // time), run as execute runs it with values; gives back the rows it affected.
  // The run's log records the series as a whole, not each statement: only a
  // statement that fails is logged.
  Result<std::uint64_t> executeBatch(std::string_view sql, const std::vector<Param>& values);
  // A statement that returns rows, likewise.
  Result<RowSet> query(std::string_view sql);
  Result<RowSet> query(std::string_view sql, const std::vector<std::string>& values);
  void close();

 private:
  class Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace db
