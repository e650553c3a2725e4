// Scratch databases on the throwaway MariaDB server that scripts/test-mariadb.sh
// starts, for tests that need a real server.
//
// The server is found through the environment:
//   ZORVAK_TEST_DB_HOST, ZORVAK_TEST_DB_PORT, ZORVAK_TEST_DB_USER, ZORVAK_TEST_DB_PASSWORD
// (the script's account: host 127.0.0.1, user zorvak_test, password Zt-pass-1).
// When one is missing, every helper here throws std::runtime_error naming it,
// so the test fails with that message instead of being skipped.
//
// Every helper throws std::runtime_error (text: what was attempted, the SQL and
// the server's error) on failure; GoogleTest reports it as a failure of the test.
//
// Typical use:
//   support::ScratchDatabase scratch;                 // CREATE DATABASE zt_...
//   scratch.exec("CREATE TABLE t (a INT)");         // setup SQL
//   db::Connection conn = scratch.connect();        // opened and pinged
//   ... run the step under test on conn ...
//   EXPECT_EQ(scratch.columns("t"), (std::vector<std::string>{"a"}));
//   // the destructor drops the database
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/spinner.h"
#include "db/client.h"
#include "support/capture.h"

namespace support {

// The connection values of the test server, without a database.
db::ConnectParams testServerParams();

// A database of its own for one test, with a unique name, dropped on destruction.
class ScratchDatabase {
 public:
  // `nameSuffix` is appended to the generated name as it is (it may hold
  // apostrophes or other characters that need quoting).
  explicit ScratchDatabase(std::string_view nameSuffix = "");
  // The same on another server (a PrivateServer's), reached with `server`.
  explicit ScratchDatabase(const db::ConnectParams& server, std::string_view nameSuffix = "");
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Connection values that select this database.
  db::ConnectParams params() const;
  // A new connection to this database, opened and pinged.
  db::Connection connect() const;
  // Opens this helper's own connection again, after its server was restarted.
  void reconnect();

  // Runs one statement (setup SQL) in this database, over the text protocol.
  void exec(std::string_view sql);
  // Runs several statements in order.
  void execAll(const std::vector<std::string>& statements);
  // Runs the statements of a fixture file of tests/fixtures ("asterisk_cdr.sql"):
  // statements end with ";" at the end of a line, lines starting "--" are comments.
  void execFixture(std::string_view fileName);
  // All rows of a query, every value as text, NULL as nullopt.
  std::vector<std::vector<std::optional<std::string>>> rows(std::string_view sql);
  // The first column of every row; NULL becomes "NULL".
  std::vector<std::string> column(std::string_view sql);
  // The table names of this database, sorted bytewise (views included).
  std::vector<std::string> tables();
  // The second column of SHOW CREATE TABLE (or VIEW) of `table`.
  std::string showCreateTable(std::string_view table);
  // Column names of `table` in table order.
  std::vector<std::string> columns(std::string_view table);
  // Index name -> its columns in index order.
  std::map<std::string, std::vector<std::string>> indexes(std::string_view table);

 private:
  db::ConnectParams server_;
  std::string name_;
  std::optional<db::Connection> conn_;
};

// `name` between backquotes, every backquote inside doubled. The bench keeps a
// quoting of its own on purpose: the SQL that tests build must not depend on the
// installer's code that it checks.
std::string quoteIdentifier(std::string_view name);

// An account of its own on the test server, from 127.0.0.1 and localhost, with
// the grants given ("ALL PRIVILEGES ON `db`.*"), dropped on destruction. Its
// statements can be told apart in the server's general log by its name.
class TestAccount {
 public:
  explicit TestAccount(const std::vector<std::string>& grants);
  ~TestAccount();
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The test server with this account, on `database`.
  db::ConnectParams params(const std::string& database) const;

 private:
  std::string user_;
  std::string password_;
};

// What the connections of `user` sent the test server, in order, from its
// general log: each statement over the text protocol and each execution of a
// prepared statement, its values in place. The log is switched on (into the
// table mysql.general_log) by the first call in a process and stays on, since
// tests run in parallel; statements before that call are not in it.
std::vector<std::string> loggedStatements(const std::string& user);
// Switches the general log on, for statements that follow.
void startGeneralLog();
// The same on another server, through a connection of an account that may.
std::vector<std::string> loggedStatements(db::Connection& admin, const std::string& user);
void startGeneralLog(db::Connection& admin);

// A statement as the general log holds it: without the blanks before it and
// without the blanks and semicolons after it.
std::string asLogged(std::string statement);

// Whether a statement only reads: SELECT, SHOW, DESCRIBE, DESC or EXPLAIN.
// Any other first word is not a read, a SET of any kind (SET NAMES, SET SESSION)
// and USE among them: they change how the connection's later statements behave.
bool isRead(std::string_view sql);

// Statements as a pinned list holds them: each after a line "-- <number>" and
// followed by a line feed, exactly as the general log holds it (values bound to
// it in place), every occurrence of `database` written as <database>.
std::string pinnedList(const std::vector<std::string>& statements, const std::string& database);
// An empty text when `sent` (a pinnedList) is the pinned file's content byte
// for byte; else where they first differ, and the path of a file (in the
// tests' temporary directory) that holds all of `sent`.
std::string differenceFromPinned(const std::string& sent, const std::string& pinnedPath);

// Runs `step` in a child process through runCaptured, with a fresh connection
// to `scratch` made inside the child, so that what it shows can be checked byte
// for byte; a failure that it returns is shown and ends the child as the run
// ends on it (console::fail). The run's spinner draws without colour there,
// standard output being a pipe.
Captured runStep(const ScratchDatabase& scratch,
                 const std::function<Status(db::Connection&)>& step);

// Runs a step here, in the test's own process, for the value it returns (what it
// shows goes to the test's output), then stops the run's spinner, which a
// failing statement leaves turning.
template <typename Step>
auto runHere(Step&& step) {
  auto outcome = step();
  console::spinner().stop();
  return outcome;
}

}  // namespace support
