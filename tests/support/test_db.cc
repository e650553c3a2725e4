/*
 * Gives each test a database and accounts of its own on the server named by the ZORVAK_TEST_DB_*
 * variables, and reads back what statements that server received. A ScratchDatabase creates its
 * database over a short-lived connection, then works on one bound to it; its exec and rows helpers
 * carry the fixtures and the schema queries. Accounts and the general log go through a single
 * connection per process, opened at first use. Setup trouble is thrown as std::runtime_error,
 * while destructors drop what was created and ignore failures. runStep runs an installer step in a
 * forked child against the same scratch database.
 */
#include "support/test_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>

#include "console/console.h"
#include "support/transcript.h"

namespace support {
namespace {

std::string requireEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    throw std::runtime_error(std::string("the test database server is not configured: ") + name +
                             " is not set (start one with scripts/test-mariadb.sh and export "
                             "ZORVAK_TEST_DB_HOST, ZORVAK_TEST_DB_PORT, ZORVAK_TEST_DB_USER, "
                             "ZORVAK_TEST_DB_PASSWORD)");
  }
  return value;
}

// Pings before handing the connection out, so a wrong address or password shows up here with host
// and port, not at a test's first statement.
db::Connection connectTo(const db::ConnectParams& params) {
  auto conn = db::Connection::open(params);
  if (!conn) throw std::runtime_error("open the test database connection: " + conn.error().text);
  if (Status ok = conn->ping(); !ok) {
    throw std::runtime_error("connect to the test database server " + params.host + ":" +
                             params.port + ": " + ok.error().text);
  }
  return std::move(conn.value());
}

// Builds names such as zt_4711_0_00c0ffee: process id, a counter for calls within the process, and
// eight random hex digits for a process id that comes round again. Only letters, digits and
// underscores occur, so TestAccount can put parts of it between quotes unescaped.
std::string uniqueName() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  char suffix[16];
  snprintf(suffix, sizeof suffix, "%08x", random());
  return "zt_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + suffix;
}

}  // namespace

db::ConnectParams testServerParams() {
  db::ConnectParams params;
  params.host = requireEnv("ZORVAK_TEST_DB_HOST");
  params.port = requireEnv("ZORVAK_TEST_DB_PORT");
  params.user = requireEnv("ZORVAK_TEST_DB_USER");
  params.password = requireEnv("ZORVAK_TEST_DB_PASSWORD");
  return params;
}

// Doubles each backtick inside the name, so a`b becomes `a``b` and cannot end the identifier
// early.
std::string quoteIdentifier(std::string_view name) {
  std::string quoted = "`";
  for (char c : name) {
    if (c == '`') quoted.push_back('`');
    quoted.push_back(c);
  }
  quoted.push_back('`');
  return quoted;
}

ScratchDatabase::ScratchDatabase(std::string_view nameSuffix)
    : ScratchDatabase(testServerParams(), nameSuffix) {}

// The suffix comes after the unique part and may hold characters that need quoting, hence
// quoteIdentifier wherever the name enters SQL.
ScratchDatabase::ScratchDatabase(const db::ConnectParams& server, std::string_view nameSuffix)
    : server_(server), name_(uniqueName()) {
  // The database does not exist yet, so the first connection must name none; params() puts the
  // name in afterwards.
  server_.dbname.clear();
  name_.append(nameSuffix);
  db::Connection admin = connectTo(server_);
  std::string create = "CREATE DATABASE " + quoteIdentifier(name_);
  if (Status ok = admin.execute(create); !ok) {
    throw std::runtime_error(create + ": " + ok.error().text);
  }
  conn_.emplace(connectTo(params()));
}

// The drop's result is discarded because a destructor must not throw. conn_ is empty here only
// after a reconnect that failed.
ScratchDatabase::~ScratchDatabase() {
  if (conn_) {
    (void)conn_->execute("DROP DATABASE IF EXISTS " + quoteIdentifier(name_));
  }
}

db::ConnectParams ScratchDatabase::params() const {
  db::ConnectParams params = server_;
  params.dbname = name_;
  return params;
}

db::Connection ScratchDatabase::connect() const { return connectTo(params()); }

// Lets go of the old connection before opening the next. If that throws, conn_ stays empty, and
// exec and rows must not be called then.
void ScratchDatabase::reconnect() {
  conn_.reset();
  conn_.emplace(connectTo(params()));
}

void ScratchDatabase::exec(std::string_view sql) {
  if (Status ok = conn_->execute(sql); !ok) {
    throw std::runtime_error("setup statement failed: " + std::string(sql) + ": " +
                             ok.error().text);
  }
}

void ScratchDatabase::execAll(const std::vector<std::string>& statements) {
  for (const auto& sql : statements) exec(sql);
}

// Splits the file by lines, not by SQL syntax: a statement ends only where a line's last character
// is a semicolon, so a blank after it joins the next statement on. Lines that begin with -- are
// dropped, even in the middle of a statement.
void ScratchDatabase::execFixture(std::string_view fileName) {
  std::string path = std::string(ZORVAK_TESTS_DIR) + "/fixtures/" + std::string(fileName);
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read the fixture " + path);
  std::string statement;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("--")) continue;
    statement.append(line).append("\n");
    if (!line.empty() && line.back() == ';') {
      statement.resize(statement.size() - 2);  // the ";" and the newline
      exec(statement);
      statement.clear();
    }
  }
  if (statement.find_first_not_of(" \n") != std::string::npos)
    throw std::runtime_error("the fixture " + path + " ends inside a statement");
}

// Returns every cell as text, with SQL NULL as an empty optional.
std::vector<std::vector<std::optional<std::string>>> ScratchDatabase::rows(std::string_view sql) {
  auto result = conn_->query(sql);
  if (!result)
    throw std::runtime_error("query failed: " + std::string(sql) + ": " + result.error().text);
  std::vector<std::vector<std::optional<std::string>>> rows;
  while (result->next()) {
    std::vector<std::optional<std::string>> row(result->columnCount());
    std::vector<db::Dest> dests;
    // The destinations point into row, so it must keep its size until scan has filled it.
    for (auto& cell : row) dests.emplace_back(&cell);
    if (Status ok = result->scan(dests); !ok) {
      throw std::runtime_error("read a row of " + std::string(sql) + ": " + ok.error().text);
    }
    rows.push_back(std::move(row));
  }
  // next() also ends the loop when reading fails, so without this check a broken result would pass
  // for a short one.
  if (Status ok = result->err(); !ok) {
    throw std::runtime_error("read the rows of " + std::string(sql) + ": " + ok.error().text);
  }
  return rows;
}

// Takes the first cell of each row; NULL becomes the text "NULL", which a caller cannot tell from
// a string of that value.
std::vector<std::string> ScratchDatabase::column(std::string_view sql) {
  std::vector<std::string> values;
  for (auto& row : rows(sql)) {
    values.push_back(row.empty() ? "" : row[0].value_or("NULL"));
  }
  return values;
}

// Views are listed too, as information_schema.TABLES holds them. Sorting here gives byte order
// whatever order the server replies in.
std::vector<std::string> ScratchDatabase::tables() {
  std::vector<std::string> names =
      column("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
  std::sort(names.begin(), names.end());
  return names;
}

std::string ScratchDatabase::showCreateTable(std::string_view table) {
  auto all = rows("SHOW CREATE TABLE " + quoteIdentifier(table));
  if (all.size() != 1 || all[0].size() < 2 || !all[0][1]) {
    throw std::runtime_error("SHOW CREATE TABLE " + std::string(table) + ": unexpected reply");
  }
  return *all[0][1];
}

std::vector<std::string> ScratchDatabase::columns(std::string_view table) {
  std::vector<std::string> names;
  for (auto& row : rows("SHOW COLUMNS FROM " + quoteIdentifier(table))) names.push_back(*row[0]);
  return names;
}

// Maps each index name to its columns in key order: a primary key on (a, b) arrives as two rows
// and becomes PRIMARY with {a, b}.
std::map<std::string, std::vector<std::string>> ScratchDatabase::indexes(std::string_view table) {
  std::map<std::string, std::vector<std::string>> indexes;
  // Key_name is column 3, Column_name column 5; rows come in index order.
  for (auto& row : rows("SHOW INDEX FROM " + quoteIdentifier(table))) {
    indexes[*row[2]].push_back(*row[4]);
  }
  return indexes;
}

namespace {

// One connection of the test server's own account for the helpers below.
db::Connection& adminConnection() {
  static db::Connection conn = connectTo(testServerParams());
  return conn;
}

void adminExec(const std::string& sql) {
  if (Status ok = adminConnection().execute(sql); !ok) {
    throw std::runtime_error("statement failed: " + sql + ": " + ok.error().text);
  }
}

}  // namespace

TestAccount::TestAccount(const std::vector<std::string>& grants)
    : user_("zta_" + uniqueName().substr(3)), password_("Acct-pw-" + uniqueName().substr(3, 12)) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const std::string account = "'" + user_ + "'@'" + host + "'";
    adminExec("CREATE USER " + account + " IDENTIFIED BY '" + password_ + "'");
    for (const std::string& grant : grants) adminExec("GRANT " + grant + " TO " + account);
  }
}

TestAccount::~TestAccount() {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    (void)adminConnection().execute("DROP USER IF EXISTS '" + user_ + "'@'" + host + "'");
  }
}

db::ConnectParams TestAccount::params(const std::string& database) const {
  db::ConnectParams params = testServerParams();
  params.user = user_;
  params.password = password_;
  params.dbname = database;
  return params;
}

// Chooses the table as the log's destination before switching the log on, so its entries land
// where loggedStatements reads. Both settings are global and reach every session of the server.
void startGeneralLog(db::Connection& admin) {
  for (const char* sql : {"SET GLOBAL log_output = 'TABLE'", "SET GLOBAL general_log = ON"}) {
    if (Status ok = admin.execute(sql); !ok) {
      throw std::runtime_error(std::string("statement failed: ") + sql + ": " + ok.error().text);
    }
  }
}

// The static's initialiser runs once per process, and again at the next call if it threw.
void startGeneralLog() {
  static const bool started = [] {
    startGeneralLog(adminConnection());
    return true;
  }();
  (void)started;
}

// Switching the log on here does not recover earlier statements: call startGeneralLog before the
// work to be examined.
std::vector<std::string> loggedStatements(const std::string& user) {
  startGeneralLog();
  return loggedStatements(adminConnection(), user);
}

// user_host starts with the user name and an opening bracket, so the bracket in the pattern keeps
// user "ab" from matching "abc[abc]". Prepared statements count when executed; their Prepare
// entries are left out.
std::vector<std::string> loggedStatements(db::Connection& admin, const std::string& user) {
  auto rows = admin.query(
      "SELECT argument FROM mysql.general_log WHERE user_host LIKE CONCAT(?, '[%') AND "
      "command_type IN ('Query', 'Execute')",
      {user});
  if (!rows) throw std::runtime_error("read the general log: " + rows.error().text);
  std::vector<std::string> statements;
  while (rows->next()) {
    auto argument = rows->text(0);
    if (!argument) throw std::runtime_error("read the general log: " + argument.error().text);
    statements.push_back(std::move(argument).value());
  }
  if (Status ok = rows->err(); !ok) throw std::runtime_error("general log: " + ok.error().text);
  return statements;
}

// Strips blanks at both ends and any closing semicolons: " SELECT 1 ;\n" becomes "SELECT 1". Text
// of blanks alone becomes empty.
std::string asLogged(std::string statement) {
  statement.erase(0, statement.find_first_not_of(" \t\r\n"));
  while (!statement.empty() &&
         std::string_view(" \t\r\n;").find(statement.back()) != std::string_view::npos) {
    statement.pop_back();
  }
  return statement;
}

// Looks at the first 64 characters only, in upper case, and wants a space after the keyword.
// "handler t read first" counts as a read, "handler t open" does not.
bool isRead(std::string_view sql) {
  std::string upper;
  for (char c : sql.substr(0, 64)) upper.push_back(static_cast<char>(std::toupper(c)));
  upper.erase(0, upper.find_first_not_of(" \t\r\n"));
  for (std::string_view read : {"SELECT ", "SHOW ", "DESCRIBE ", "DESC ", "EXPLAIN "}) {
    if (upper.starts_with(read)) return true;
  }
  // A walk over a table by its handler reads it.
  return upper.starts_with("HANDLER ") && upper.find(" READ ") != std::string::npos;
}

// Numbers the statements from 1 under "-- 1" lines and puts <database> for the database's name,
// which differs from run to run. An empty name replaces nothing.
std::string pinnedList(const std::vector<std::string>& statements, const std::string& database) {
  std::string text;
  int number = 0;
  for (std::string statement : statements) {
    for (size_t at = database.empty() ? std::string::npos : statement.find(database);
         at != std::string::npos; at = statement.find(database, at)) {
      statement.replace(at, database.size(), "<database>");
    }
    text += "-- " + std::to_string(++number) + "\n" + statement + "\n";
  }
  return text;
}

// Returns an empty string when both texts agree. An unreadable pinned file reads as empty, so it
// shows as a difference unless nothing was sent.
std::string differenceFromPinned(const std::string& sent, const std::string& pinnedPath) {
  const std::string pinned = readFile(pinnedPath);
  if (sent == pinned) return "";
  // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole path as the
  // name.
  const std::string name = pinnedPath.substr(pinnedPath.rfind('/') + 1);
  const std::string actual = ::testing::TempDir() + "sent-" + name;
  std::ofstream(actual, std::ios::binary) << sent;
  return "the statements sent differ from " + pinnedPath + " (all of them: " + actual + ")\n" +
         firstDifference(sent, pinned);
}

// The child opens its own connection, as two processes talking over one inherited socket would
// garble the protocol. runCaptured throws if this process has other threads, so they must have
// ended first.
Captured runStep(const ScratchDatabase& scratch,
                 const std::function<Status(db::Connection&)>& step) {
  db::ConnectParams params = scratch.params();
  return runCaptured([&] {
    auto conn = db::Connection::open(params);
    if (!conn || !conn->ping().ok()) {
      console::writeLine("runStep: cannot connect to the scratch database");
      // Status 99 tells a failed connection from an escaped exception (kBodyThrew, 86).
      std::_Exit(99);
    }
    if (Status done = step(*conn); !done) console::fail(done.error());
  });
}

}  // namespace support
