#include "db/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "console/run_log.h"
#include "console/spinner.h"
#include "db/host.h"
#include "support/test_db.h"

namespace {

using Row = std::vector<std::optional<std::string>>;

bool isColumnCountError(const Error& error) {
  return error.text.find("destination arguments in") != std::string::npos;
}

// Sets environment variables for one test and restores them after it.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* before = std::getenv(name.c_str());
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, before] : saved_) {
      if (before) {
        setenv(name.c_str(), before->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A home directory whose option file names the test server, and every variable
// that Connector/C or the mysql tools read pointing at it: the connection must
// take none of them.
std::map<std::string, std::string> environmentNaming(const db::ConnectParams& server,
                                                     const std::string& home) {
  std::ofstream(home + "/.my.cnf")
      << "[client]\nhost=" << server.host << "\nport=" << server.port << "\nuser=" << server.user
      << "\npassword=" << server.password << "\ndatabase=mysql\n";
  return {{"MYSQL_TCP_PORT", server.port},
          {"MYSQL_HOST", server.host},
          {"MYSQL_PWD", server.password},
          {"USER", server.user},
          {"LOGNAME", server.user},
          {"MYSQL_UNIX_PORT", home + "/no-socket"},
          {"HOME", home},
          {"MYSQL_HOME", home},
          {"MARIADB_HOME", home}};
}

class HomeDir {
 public:
  HomeDir() {
    char pattern[] = "/tmp/zt-home-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~HomeDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A port that is not a decimal number from 0 to 65535 is refused by open,
// before any network activity: the host below does not exist.
TEST(DbClientOpen, RefusesPortThatIsNotADecimalNumber) {
  for (std::string port : {"abc", "70000", "65536", "-1", "", "+1", " 1", "1 ", "0x10", "3306a"}) {
    db::ConnectParams params{"no-such-host.invalid", port, "db", "user", "password"};
    auto conn = db::Connection::open(params);
    ASSERT_FALSE(conn.ok()) << "port \"" << port << "\"";
    EXPECT_NE(conn.error().text.find("port"), std::string::npos) << conn.error().text;
  }
}

TEST(DbClientOpen, AcceptsPortsFromZeroTo65535WithoutNetwork) {
  for (std::string port : {"0", "1", "3306", "65535", "00080"}) {
    db::ConnectParams params{"no-such-host.invalid", port, "db", "user", "password"};
    EXPECT_TRUE(db::Connection::open(params).ok()) << "port \"" << port << "\"";
  }
}

struct PingFailure {
  const char* name;
  std::string user;
  std::string password;
  bool unknownDatabase;
  std::string prefix;  // "Error <number>: " and the start of the server's message
};

TEST(DbClientPing, ReportsServerErrorsAsErrorNumberAndMessage) {
  support::ScratchDatabase scratch;
  db::ConnectParams good = scratch.params();
  const std::vector<PingFailure> cases = {
      {"wrong password", good.user, "wrong-password", false, "Error 1045: Access denied for user"},
      {"unknown user", "no_such_user", good.password, false, "Error 1045: Access denied for user"},
      {"unknown database", good.user, good.password, true, "Error 1049: Unknown database '"},
  };
  for (const auto& c : cases) {
    db::ConnectParams params = good;
    params.user = c.user;
    params.password = c.password;
    if (c.unknownDatabase) params.dbname = scratch.name() + "_missing";
    auto conn = db::Connection::open(params);
    ASSERT_TRUE(conn.ok()) << c.name;
    Status ok = conn->ping();
    ASSERT_FALSE(ok.ok()) << c.name;
    EXPECT_EQ(ok.error().text.substr(0, c.prefix.size()), c.prefix)
        << c.name << ": " << ok.error().text;
    EXPECT_EQ("Error " + std::to_string(ok.error().code) + ":",
              c.prefix.substr(0, c.prefix.find(':') + 1))
        << c.name;
  }
}

TEST(DbClientPing, ReportsNoServerOnThePortAsError) {
  db::ConnectParams params = support::testServerParams();
  params.port = "1";  // nothing listens on loopback port 1
  auto conn = db::Connection::open(params);
  ASSERT_TRUE(conn.ok());
  Status ok = conn->ping();
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().text.substr(0, 11), "Error 2002:") << ok.error().text;
}

// Connector/C takes port 0 for its default port (MYSQL_TCP_PORT, /etc/services
// or 3306), a server that nobody named. Port 0 fails like a port where nothing
// listens, before anything is sent, whatever the environment says.
TEST(DbClientPing, PortZeroReachesNoServerWhateverTheEnvironment) {
  db::ConnectParams server = support::testServerParams();
  HomeDir home;
  // Set before the library's first use in this process, which reads MYSQL_TCP_PORT.
  ScopedEnvironment environment(environmentNaming(server, home.path()));
  db::ConnectParams params = server;
  params.port = "0";
  auto conn = db::Connection::open(params);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  Status ok = conn->ping();
  ASSERT_FALSE(ok.ok()) << "port 0 reached a server";
  EXPECT_EQ(ok.error().text, "Error 2002: Can't connect to server on '" + server.host + "' (111)");

  // The same shape as a port where nothing listens.
  params.port = "1";
  auto refused = db::Connection::open(params);
  ASSERT_TRUE(refused.ok());
  Status refusedPing = refused->ping();
  ASSERT_FALSE(refusedPing.ok());
  const std::regex shape("Error 2002: Can't connect to server on '" + server.host +
                         "' \\([0-9]+\\)");
  EXPECT_TRUE(std::regex_match(refusedPing.error().text, shape)) << refusedPing.error().text;
  EXPECT_TRUE(std::regex_match(ok.error().text, shape)) << ok.error().text;
}

// An empty host would be localhost to the library; it reaches no server either.
TEST(DbClientPing, EmptyHostReachesNoServer) {
  db::ConnectParams server = support::testServerParams();
  HomeDir home;
  ScopedEnvironment environment(environmentNaming(server, home.path()));
  db::ConnectParams params = server;
  params.host = "";
  auto conn = db::Connection::open(params);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  Status ok = conn->ping();
  ASSERT_FALSE(ok.ok()) << "an empty host reached a server";
  EXPECT_EQ(ok.error().text, "Error 2005: Unknown server host '' (-2)");
}

// An empty user name would be the system's login name to the library.
TEST(DbClientOpen, RefusesAnEmptyUserName) {
  db::ConnectParams params{"127.0.0.1", "3306", "db", "", "password"};
  auto conn = db::Connection::open(params);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text, "Error: the user name is empty");
}

// The values given are the ones used, whatever the environment and option files say.
TEST(DbClientConnection, TakesNothingFromTheEnvironmentOrOptionFiles) {
  support::ScratchDatabase scratch;
  HomeDir home;
  db::ConnectParams other = scratch.params();
  other.host = "no-such-host.invalid";
  other.port = "1";
  other.user = "no_such_user";
  other.password = "wrong";
  ScopedEnvironment environment(environmentNaming(other, home.path()));
  db::Connection conn = scratch.connect();
  auto rows = conn.query("SELECT CURRENT_USER(), DATABASE(), @@port");
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_TRUE(rows->next());
  const db::ConnectParams given = scratch.params();
  EXPECT_EQ(rows->text(0).value(), given.user + "@127.0.0.1");
  EXPECT_EQ(rows->text(1).value(), scratch.name());
  EXPECT_EQ(rows->text(2).value(), given.port);
}

// Only the native password method and the SHA-2 methods are accepted: an
// account that the server authenticates by another method (here ed25519, which
// the test server loads) is refused by the client, not by the server.
TEST(DbClientPing, RefusesAuthenticationMethodsOutsideTheAllowedOnes) {
  support::ScratchDatabase scratch;
  const std::string user = "zt_ed_" + std::to_string(getpid());
  scratch.exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
  scratch.exec("CREATE USER '" + user +
               "'@'127.0.0.1' IDENTIFIED VIA ed25519 USING PASSWORD('pw')");
  db::ConnectParams params = scratch.params();
  params.dbname = "";  // the account holds no privilege; the handshake alone matters
  params.user = user;
  params.password = "pw";
  auto conn = db::Connection::open(params);
  ASSERT_TRUE(conn.ok());
  Status ok = conn->ping();
  scratch.exec("DROP USER '" + user + "'@'127.0.0.1'");
  ASSERT_FALSE(ok.ok());
  // The refusal is the client's, made from its list of allowed methods.
  EXPECT_EQ(ok.error().text.substr(0, 11), "Error 5010:") << ok.error().text;
  EXPECT_NE(ok.error().text.find("restricted_auth"), std::string::npos) << ok.error().text;
}

TEST(DbClientConnection, AnnouncesUtf8mb4GeneralCiAndNothingElse) {
  support::ScratchDatabase scratch;
  db::Connection conn = scratch.connect();
  auto rows = conn.query(
      "SELECT @@collation_connection, @@character_set_client, @@character_set_results, "
      "DATABASE()");
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_TRUE(rows->next());
  std::string collation, client, results, database;
  ASSERT_TRUE(rows->scan({&collation, &client, &results, &database}).ok());
  EXPECT_EQ(collation, "utf8mb4_general_ci");
  EXPECT_EQ(client, "utf8mb4");
  EXPECT_EQ(results, "utf8mb4");
  EXPECT_EQ(database, scratch.name());
}

TEST(DbClientConnection, UsesTcpWithoutTls) {
  support::ScratchDatabase scratch;
  db::Connection conn = scratch.connect();
  auto rows = conn.query("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_TRUE(rows->next());
  std::string name, cipher;
  ASSERT_TRUE(rows->scan({&name, &cipher}).ok());
  EXPECT_EQ(cipher, "");
  auto host =
      conn.query("SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()");
  ASSERT_TRUE(host.ok()) << host.error().text;
  ASSERT_TRUE(host->next());
  std::string peer;
  ASSERT_TRUE(host->scan({&peer}).ok());
  EXPECT_EQ(peer.substr(0, 10), "127.0.0.1:") << peer;
}

TEST(DbClientConnection, RefusesMultipleStatementsInOneRequest) {
  support::ScratchDatabase scratch;
  scratch.exec("CREATE TABLE t (a INT)");
  db::Connection conn = scratch.connect();
  Status ok = conn.execute("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().text.substr(0, 11), "Error 1064:") << ok.error().text;
  EXPECT_TRUE(scratch.rows("SELECT a FROM t").empty());
}

TEST(DbClientConnection, RefusesLoadDataLocal) {
  support::ScratchDatabase scratch;
  scratch.exec("CREATE TABLE t (a TEXT)");
  // The server allows it, so the refusal is the client's.
  EXPECT_EQ(scratch.column("SELECT @@global.local_infile"), (std::vector<std::string>{"1"}));
  db::Connection conn = scratch.connect();
  Status ok = conn.execute("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE t");
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().text.substr(0, 11), "Error 4166:") << ok.error().text;
  EXPECT_TRUE(scratch.rows("SELECT a FROM t").empty());
}

TEST(DbClientExecute, BindsTextIntegerAndNullExactly) {
  support::ScratchDatabase scratch;
  scratch.exec(
      "CREATE TABLE t (id INT PRIMARY KEY, s VARCHAR(255), n BIGINT, z VARCHAR(10)) CHARSET "
      "utf8mb4");
  db::Connection conn = scratch.connect();
  const std::string tricky = "O'Brien \\ \"quoted\" `tick`; DROP TABLE t; -- Ёж";
  Status ok = conn.execute("INSERT INTO t (id, s, n, z) VALUES (?, ?, ?, ?)",
                           {std::int64_t{1}, tricky, std::int64_t{-9007199254740993}, db::Null{}});
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(scratch.rows("SELECT id, s, n, z FROM t"),
            (std::vector<Row>{{"1", tricky, "-9007199254740993", std::nullopt}}));
}

TEST(DbClientExecute, ReportsStatementErrors) {
  support::ScratchDatabase scratch;
  scratch.exec("CREATE TABLE t (id INT PRIMARY KEY)");
  db::Connection conn = scratch.connect();
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?)", {std::int64_t{7}}).ok());
  Status bound = conn.execute("INSERT INTO t VALUES (?)", {std::int64_t{7}});
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().text, "Error 1062: Duplicate entry '7' for key 'PRIMARY'");
  EXPECT_EQ(bound.error().code, 1062u);
  Status plain = conn.execute("INSERT INTO t VALUES (7)");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text, "Error 1062: Duplicate entry '7' for key 'PRIMARY'");
  EXPECT_EQ(plain.error().code, 1062u);
  Status missing = conn.execute("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text,
            "Error 1146: Table '" + scratch.name() + ".no_such_table' doesn't exist");
  EXPECT_EQ(missing.error().code, 1146u);
  Result<db::RowSet> rows = conn.query("SELECT * FROM no_such_table");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().code, 1146u);
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A secret value that a utf8mb3 column refuses (a four-byte character): the
// error keeps the server's words, and the run's log has them with every showing
// of the value masked, plain or escaped, whole or cut short.
TEST(DbClientExecute, TheLogNeverQuotesTheSecretValueInTheServersError) {
  support::ScratchDatabase scratch;
  scratch.exec("CREATE TABLE a_user (email VARCHAR(255), password VARCHAR(255)) CHARSET utf8mb3");
  db::Connection conn = scratch.connect();
  HomeDir dir;
  const std::string path = dir.path() + "/run.log";
  console::run_log::open(path.c_str());
  const std::vector<std::string> secrets = {
      "\xF0\x9F\x98\x80",           // the character alone
      "Kq\xF0\x9F\x98\x80zx-Pw'7",  // cut short by the server after six bytes
      "Ключ\xF0\x9F\x94\x91",       // after two-byte characters
      "\xF0\x9F\x8E\x89\xF0\x9F\x8E\x89"
      "ab",  // two of them
  };
  std::vector<std::string> errors;
  for (const std::string& secret : secrets) {
    Status ok = conn.execute("INSERT INTO a_user (email, password) VALUES (?, ?)",
                             {std::string("admin@x.test"), secret}, 1);
    ASSERT_FALSE(ok.ok()) << "the server took a four-byte character into utf8mb3";
    EXPECT_TRUE(ok.error().text.starts_with("Error 1366: Incorrect string value: '\\xF0\\x9F"))
        << ok.error().text;
    errors.push_back(ok.error().text);
  }
  console::run_log::close();
  const std::string log = readWhole(path);
  EXPECT_NE(log.find("-> Error 1366: Incorrect string value: '***"), std::string::npos) << log;
  EXPECT_NE(log.find(" for column `" + scratch.name() + "`.`a_user`.`password` at row 1"),
            std::string::npos)
      << log;
  for (size_t i = 0; i < secrets.size(); ++i) {
    // What the server quoted of the value, as it quoted it.
    const size_t open = errors[i].find('\'') + 1;
    std::string quoted = errors[i].substr(open, errors[i].find('\'', open) - open);
    if (quoted.ends_with("...")) quoted.resize(quoted.size() - 3);
    EXPECT_EQ(log.find(quoted), std::string::npos) << quoted << " in\n" << log;
    EXPECT_EQ(log.find(secrets[i]), std::string::npos) << log;
  }
  for (const char* piece : {"\\xF0", "\\x9F", "\xF0", "Kq", "zx-Pw", "Ключ"}) {
    EXPECT_EQ(log.find(piece), std::string::npos) << piece << " in\n" << log;
  }
}

TEST(DbClientMaskSecret, MasksEveryShowingOfTheValue) {
  struct Case {
    std::string text;
    std::string secret;
    std::string masked;
  };
  const Case cases[] = {
      {"Error 1366: Incorrect string value: '\\xF0\\x9F\\x98\\x80ab...' for column `d`.`t`.`p` at "
       "row 1",
       "x\xF0\x9F\x98\x80"
       "abcdef",
       "Error 1366: Incorrect string value: '***...' for column `d`.`t`.`p` at row 1"},
      {"Error 1366: Incorrect string value: '\\xf0\\x9f\\x98\\x80' for column `p`",
       "\xF0\x9F\x98\x80", "Error 1366: Incorrect string value: '***' for column `p`"},
      {"Error 1062: Duplicate entry 'pa'ss' for key 'PRIMARY'", "pa'ss",
       "Error 1062: Duplicate entry '***' for key 'PRIMARY'"},
      {"Error 1406: Data too long for column 'password' at row 1", "Pw-77",
       "Error 1406: Data too long for column 'password' at row 1"},
      {"Error: 'Ж\\xF0\\x9F' and secret again: Ж\xF0\x9F\x98\x80", "Ж\xF0\x9F\x98\x80",
       "Error: '***' and secret again: ***"},
  };
  for (const Case& c : cases) EXPECT_EQ(db::maskSecret(c.text, c.secret), c.masked) << c.text;
}

// Statements that some servers refuse to prepare go over the text protocol.
TEST(DbClientExecute, RunsTriggerAndListingStatementsWithoutValues) {
  support::ScratchDatabase scratch;
  scratch.exec("CREATE TABLE t (a VARCHAR(10), b VARCHAR(10))");
  db::Connection conn = scratch.connect();
  Status ok = conn.execute(
      "CREATE TRIGGER t_bi BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.b = NEW.a; END");
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  for (const char* listing : {"SHOW TRIGGERS", "DESCRIBE t", "SHOW INDEX FROM t", "SHOW TABLES"}) {
    auto rows = conn.query(listing);
    EXPECT_TRUE(rows.ok()) << listing << ": " << rows.error().text;
  }
}

TEST(DbClientQuery, BindsTextParameters) {
  support::ScratchDatabase scratch;
  scratch.exec("CREATE TABLE t (k VARCHAR(20), v INT, w VARCHAR(20))");
  scratch.exec("INSERT INTO t VALUES ('a''b', 1, NULL), ('c\\\\d', 2, ''), ('e', 3, 'x')");
  db::Connection conn = scratch.connect();
  struct Case {
    std::string key;
    Row expected;
  };
  for (const auto& c : std::vector<Case>{{"a'b", {"1", std::nullopt}}, {"c\\d", {"2", ""}}}) {
    auto rows = conn.query("SELECT v, w FROM t WHERE k = ?", {c.key});
    ASSERT_TRUE(rows.ok()) << rows.error().text;
    EXPECT_EQ(rows->columnCount(), 2u);
    ASSERT_TRUE(rows->next()) << c.key;
    std::string v;
    std::optional<std::string> w = "unchanged";
    ASSERT_TRUE(rows->scan({&v, &w}).ok());
    EXPECT_EQ((Row{v, w}), c.expected) << c.key;
    EXPECT_FALSE(rows->next());
    EXPECT_TRUE(rows->err().ok());
  }
}

// Both protocols read rows the same way: the same checks run over each.
class DbClientRows : public ::testing::TestWithParam<bool> {
 protected:
  Result<db::RowSet> select(db::Connection& conn, const std::string& columns) {
    // A WHERE with a bound value makes the query a prepared statement.
    if (GetParam()) return conn.query("SELECT " + columns + " FROM DUAL WHERE ? = 'x'", {"x"});
    return conn.query("SELECT " + columns);
  }
};

TEST_P(DbClientRows, NullIntoTextIsAnErrorAndNullableTakesIt) {
  support::ScratchDatabase scratch;
  db::Connection conn = scratch.connect();
  auto rows = select(conn, "'a', NULL");
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_TRUE(rows->next());
  std::string a = "before", b = "before";
  Status refused = rows->scan({&a, &b});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(isColumnCountError(refused.error())) << refused.error().text;
  std::optional<std::string> nullable = "before";
  ASSERT_TRUE(rows->scan({&a, &nullable}).ok());
  EXPECT_EQ(a, "a");
  EXPECT_EQ(nullable, std::nullopt);
}

TEST_P(DbClientRows, ColumnCountMismatchStoresNothingAndTheRowCanBeReadAgain) {
  support::ScratchDatabase scratch;
  db::Connection conn = scratch.connect();
  auto rows = select(conn, "'one', 'two', 3");
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  EXPECT_EQ(rows->columnCount(), 3u);
  ASSERT_TRUE(rows->next());
  for (size_t count : {1u, 2u, 4u}) {
    std::vector<std::string> values(count, "untouched");
    std::vector<db::Dest> dests;
    for (auto& v : values) dests.emplace_back(&v);
    Status refused = rows->scan(dests);
    ASSERT_FALSE(refused.ok()) << count;
    EXPECT_TRUE(isColumnCountError(refused.error())) << refused.error().text;
    EXPECT_NE(refused.error().text.find("destination arguments in"), std::string::npos);
    EXPECT_EQ(values, std::vector<std::string>(count, "untouched"));
  }
  std::string one, two, three;
  ASSERT_TRUE(rows->scan({&one, &two, &three}).ok());
  EXPECT_EQ(one + "," + two + "," + three, "one,two,3");
  EXPECT_FALSE(rows->next());
  EXPECT_TRUE(rows->err().ok());
}

TEST_P(DbClientRows, ReadsLongAndBinaryValuesWhole) {
  support::ScratchDatabase scratch;
  db::Connection conn = scratch.connect();
  auto rows = select(conn, "REPEAT('ж', 5000), CAST(x'00ff0a' AS BINARY), ''");
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  ASSERT_TRUE(rows->next());
  std::string longText, binary, empty = "x";
  ASSERT_TRUE(rows->scan({&longText, &binary, &empty}).ok());
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "ж";
  EXPECT_EQ(longText, expected);
  EXPECT_EQ(binary, std::string("\x00\xff\n", 3));
  EXPECT_EQ(empty, "");
}

INSTANTIATE_TEST_SUITE_P(TextAndPrepared, DbClientRows, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Prepared" : "Text"; });

TEST(DbClientRows, ReadsEveryRowInOrder) {
  support::ScratchDatabase scratch;
  scratch.exec("CREATE TABLE t (a INT)");
  scratch.exec("INSERT INTO t VALUES (1), (2), (3)");
  db::Connection conn = scratch.connect();
  auto rows = conn.query("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> seen;
  while (rows->next()) {
    std::string a;
    ASSERT_TRUE(rows->scan({&a}).ok());
    seen.push_back(a);
  }
  EXPECT_TRUE(rows->err().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
  rows->close();
  EXPECT_FALSE(rows->next());
}

TEST(DbClientRows, StatementsCanRunWhileARowSetIsOpen) {
  support::ScratchDatabase scratch;
  scratch.exec("CREATE TABLE t (a INT)");
  scratch.exec("INSERT INTO t VALUES (1), (2)");
  db::Connection conn = scratch.connect();
  auto rows = conn.query("SELECT a FROM t WHERE a > ?", {"0"});
  ASSERT_TRUE(rows.ok());
  while (rows->next()) {
    std::string a;
    ASSERT_TRUE(rows->scan({&a}).ok());
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?)", {std::int64_t{10} + std::stoi(a)}).ok());
  }
  EXPECT_EQ(scratch.column("SELECT a FROM t ORDER BY a"),
            (std::vector<std::string>{"1", "2", "11", "12"}));
}

// A row set in memory reads like the server's: the same rows, count and NULL
// errors, and the same row read again after a refused scan.
TEST(DbClientRows, InMemoryRowSetReadsLikeTheServers) {
  support::ScratchDatabase scratch;
  db::Connection conn = scratch.connect();
  auto server = conn.query("SELECT 'a', NULL UNION ALL SELECT 'b', 'c'");
  ASSERT_TRUE(server.ok());
  db::RowSet memory = db::rowSetInMemory(2, {{"a", std::nullopt}, {"b", "c"}});
  for (db::RowSet* rows : {&server.value(), &memory}) {
    EXPECT_EQ(rows->columnCount(), 2u);
    ASSERT_TRUE(rows->next());
    std::string a, b;
    std::optional<std::string> nullable;
    EXPECT_TRUE(isColumnCountError(rows->scan({&a}).error()));
    EXPECT_EQ(rows->scan({&a, &b}).error().text,
              "Error: column 2 is NULL and cannot be read as text");
    ASSERT_TRUE(rows->scan({&a, &nullable}).ok());
    EXPECT_EQ(a, "a");
    EXPECT_EQ(nullable, std::nullopt);
    ASSERT_TRUE(rows->next());
    ASSERT_TRUE(rows->scan({&a, &b}).ok());
    EXPECT_EQ(b, "c");
    EXPECT_FALSE(rows->next());
    EXPECT_TRUE(rows->err().ok());
  }
}

// One cell at a time: text refuses NULL, cell gives it, a column past the
// row's last is an error; the count check names both counts.
TEST(DbClientRows, ReadsOneCellByIndex) {
  db::RowSet rows = db::rowSetInMemory(3, {{"a", std::nullopt, ""}});
  EXPECT_FALSE(rows.text(0).ok());  // no current row yet
  ASSERT_TRUE(rows.next());
  EXPECT_EQ(rows.columnCount(), 3u);
  EXPECT_EQ(rows.text(0).value(), "a");
  EXPECT_EQ(rows.cell(1).value(), std::nullopt);
  EXPECT_EQ(rows.text(1).error().text, "Error: column 2 is NULL and cannot be read as text");
  EXPECT_EQ(rows.text(2).value(), "");
  EXPECT_EQ(rows.cell(3).error().text, "Error: the row has 3 columns; there is no column 4");
  EXPECT_TRUE(rows.requireColumnCount(3).ok());
  Status count = rows.requireColumnCount(12);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().text,
            "Error: the row has 3 columns; expected as many destination arguments in the read, "
            "got 12");
}

}  // namespace

namespace {

// A table whose copy takes a few seconds, so that the server reports its
// progress at least once a second.
void fillLargeTable(support::ScratchDatabase& scratch) {
  scratch.exec(
      "CREATE TABLE big (id INT PRIMARY KEY, a VARCHAR(255), b VARCHAR(255)) ENGINE=InnoDB");
  scratch.exec(
      "INSERT INTO big SELECT seq, REPEAT('x', 255), REPEAT('y', 255) FROM seq_1_to_600000");
}

// The statement of the run that copies a table, under a spinner drawn in
// colour as on a terminal; the server reports progress every second.
support::Captured copyUnderSpinner(const support::ScratchDatabase& scratch, bool askForProgress) {
  return support::runCaptured([&] {
    console::Spinner spinner({"|", "/", "-", "\\"}, std::chrono::milliseconds(100), true);
    Result<db::Connection> conn = db::Connection::open(scratch.params());
    if (!conn) _exit(2);
    if (askForProgress) {
      Status asked = conn->reportProgress([&](const db::Progress& progress) {
        spinner.showProgress(progress.stage, progress.stages, progress.percent);
      });
      if (!asked) _exit(3);
    }
    if (!conn->ping() || !conn->execute("SET SESSION progress_report_time = 1")) _exit(4);
    spinner.start();
    Status altered = conn->execute("ALTER TABLE big FORCE, ALGORITHM=COPY");
    spinner.stop();
    _exit(altered ? 0 : 5);
  });
}

TEST(DbClientProgress, TheServersProgressShowsAfterTheSpinnersGlyph) {
  support::ScratchDatabase scratch;
  fillLargeTable(scratch);
  support::Captured run = copyUnderSpinner(scratch, true);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  static const std::regex frameWithProgress(
      "\r\x1b\\[K\r\x1b\\[37m[-|/\\\\]\x1b\\[0m (stage \\d+ of \\d+, )?\\d{1,3}%");
  EXPECT_TRUE(std::regex_search(run.out, frameWithProgress)) << support::escaped(run.out);
  // The spinner's erase ends it all: the line is empty afterwards.
  EXPECT_TRUE(run.out.ends_with("\r\x1b[K")) << support::escaped(run.out);
}

TEST(DbClientProgress, NotAskedForNothingIsShown) {
  support::ScratchDatabase scratch;
  fillLargeTable(scratch);
  support::Captured run = copyUnderSpinner(scratch, false);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out.find('%'), std::string::npos) << support::escaped(run.out);
}

TEST(DbClientProgress, AskedForOnlyBeforeConnecting) {
  support::ScratchDatabase scratch;
  db::Connection conn = scratch.connect();
  EXPECT_FALSE(conn.reportProgress([](const db::Progress&) {}).ok());
}

}  // namespace

namespace {

// Every form of the host that Connector/C's resolver takes reaches the server;
// the static release reads the numeric ones itself (db_host_test.cc).
TEST(DbClientPing, ReachesTheServerByEveryFormOfItsHost) {
  db::ConnectParams server = support::testServerParams();
  if (server.host != "127.0.0.1") GTEST_SKIP() << "the test server is not on 127.0.0.1";
  for (const char* host : {"127.0.0.1", "127.1", "2130706433", "0x7f.1", "0177.0.0.1", "localhost",
                           "::ffff:127.0.0.1"}) {
    db::ConnectParams params = server;
    params.host = host;
    auto conn = db::Connection::open(params);
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    Status ok = conn->ping();
    EXPECT_TRUE(ok.ok()) << host << ": " << ok.error().text;
  }
}

// The library's own errors name the host as it was answered; the server's are
// the server's words, which name the address the server saw.
TEST(DbClientPing, ErrorsNameTheHostAsTheirAuthorSawIt) {
  db::ConnectParams server = support::testServerParams();
  if (server.host != "127.0.0.1") GTEST_SKIP() << "the test server is not on 127.0.0.1";
  for (const char* host : {"localhost", "127.1", "2130706433"}) {
    db::ConnectParams params = server;
    params.host = host;
    params.password = "wrong-password";
    auto denied = db::Connection::open(params);
    ASSERT_TRUE(denied.ok());
    Status deniedPing = denied->ping();
    ASSERT_FALSE(deniedPing.ok()) << host;
    EXPECT_EQ(deniedPing.error().text, "Error 1045: Access denied for user '" + server.user +
                                           "'@'127.0.0.1' (using password: YES)")
        << host;

    params.password = server.password;
    params.port = "1";
    auto refused = db::Connection::open(params);
    ASSERT_TRUE(refused.ok());
    Status refusedPing = refused->ping();
    ASSERT_FALSE(refusedPing.ok()) << host;
    // The library's errno is that of its connect or of its wait for it (ECONNREFUSED or
    // EINPROGRESS, depending on how fast the refusal comes): the host is what counts here.
    EXPECT_TRUE(refusedPing.error().text.starts_with("Error 2002: Can't connect to server on '" +
                                                     std::string(host) + "' ("))
        << refusedPing.error().text;
  }
}

// The dynamically linked installer gives Connector/C the host as typed.
TEST(DbHost, TheLibraryIsGivenTheHostAsTyped) {
  for (const std::string host : {"127.1", "db.zorvak.test", "fe80::1%lo", "localhost"}) {
    auto hosts = db::libraryHosts(host);
    ASSERT_TRUE(hosts.ok()) << hosts.error().text;
    EXPECT_EQ(*hosts, std::vector<std::string>{host});
  }
}

}  // namespace
