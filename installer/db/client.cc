#include "db/client.h"

#include <errmsg.h>
#include <mysql.h>
#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "console/run_log.h"
#include "db/host.h"

namespace db {
namespace {

// Authentication methods the connection accepts; the old password method and
// the clear-text method are not among them. Over a plain connection the SHA-2
// methods fetch the server's public key themselves. The static release links a
// Connector/C with all three methods built in (scripts/release-libs.sh) and must
// never load a plugin file (the host's C library would come with it), so there
// the plugin directory is one where no file can be: the library tries to load a
// method that the server names even when the method is not allowed.
constexpr const char* kAllowedAuth = "mysql_native_password,caching_sha2_password,sha256_password";
#ifdef ZORVAK_STATIC
constexpr bool kNoPluginFiles = true;
#else
constexpr bool kNoPluginFiles = false;
#endif
constexpr const char* kNoPluginDirectory = "/dev/null";

// Before Connector/C's first initialisation: LIBMYSQL_PLUGINS is cleared, so that
// it loads no plugin file, and in the static release (where the archive exposes
// it) its default port is set, so that it does not look the "mysql" service up
// in the system's services database (every connection names its port). The
// client then never reaches the C library's name service.
void prepareLibrary() {
  static const bool prepared = [] {
#ifdef ZORVAK_STATIC
    if (mysql_port == 0) mysql_port = 3306;
#endif
    unsetenv("LIBMYSQL_PLUGINS");
    return true;
  }();
  (void)prepared;
}

Error serverError(MYSQL* handle) {
  Error error{"Error " + std::to_string(mysql_errno(handle)) + ": " + mysql_error(handle)};
  error.code = mysql_errno(handle);
  return error;
}

Error statementError(MYSQL_STMT* stmt) {
  Error error{"Error " + std::to_string(mysql_stmt_errno(stmt)) + ": " + mysql_stmt_error(stmt)};
  error.code = mysql_stmt_errno(stmt);
  return error;
}

// A decimal number from 0 to 65535, digits only.
std::optional<unsigned> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return value;
}

struct StmtCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Prepares sql and binds the values to its placeholders. The bind array points
// into `values`, which must outlive the execution.
Result<StmtHandle> prepareAndExecute(MYSQL* handle, std::string_view sql,
                                     const std::vector<Param>& values) {
  StmtHandle stmt(mysql_stmt_init(handle));
  if (!stmt) return serverError(handle);
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0)
    return statementError(stmt.get());
  if (mysql_stmt_param_count(stmt.get()) != values.size()) {
    return Error{"Error: the statement has " + std::to_string(mysql_stmt_param_count(stmt.get())) +
                 " placeholders, " + std::to_string(values.size()) + " values given"};
  }
  std::vector<MYSQL_BIND> binds(values.size());
  std::vector<unsigned long> lengths(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    MYSQL_BIND& bind = binds[i];
    bind = MYSQL_BIND{};
    if (const auto* text = std::get_if<std::string>(&values[i])) {
      lengths[i] = text->size();
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(text->data());
      bind.buffer_length = text->size();
      bind.length = &lengths[i];
    } else if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = const_cast<std::int64_t*>(number);
    } else {
      bind.buffer_type = MYSQL_TYPE_NULL;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0) {
    return statementError(stmt.get());
  }
  if (mysql_stmt_execute(stmt.get()) != 0) return statementError(stmt.get());
  return stmt;
}

// The library's text for a connection refused, which names at most 100 bytes of the host.
Error connectionRefused(const std::string& host) {
  Error error{"Error " + std::to_string(CR_CONNECTION_ERROR) + ": Can't connect to server on '" +
              host.substr(0, 100) + "' (" + std::to_string(ECONNREFUSED) + ")"};
  error.code = CR_CONNECTION_ERROR;
  return error;
}

Error columnCountError(std::size_t columns, std::size_t destinations) {
  return Error{"Error: the row has " + std::to_string(columns) +
               " columns; expected as many destination arguments in the read, got " +
               std::to_string(destinations)};
}

Error nullTextError(std::size_t column) {
  return Error{"Error: column " + std::to_string(column + 1) +
               " is NULL and cannot be read as text"};
}

std::string affectedText(my_ulonglong rows, unsigned warnings) {
  std::string text = rows == static_cast<my_ulonglong>(-1)
                         ? std::string("no rows affected")
                         : std::to_string(rows) + " rows affected";
  return text + ", " + std::to_string(warnings) + " warnings";
}

// Logs a statement with its outcome (rows affected and warnings) or its error,
// and hands its status back unchanged.
Status logged(std::string_view sql, const console::run_log::Stopwatch& clock, MYSQL* handle,
              Status status, my_ulonglong affected) {
  if (!console::run_log::isOpen()) return status;
  std::string outcome =
      status ? affectedText(affected, mysql_warning_count(handle)) : status.error().logged();
  console::run_log::statement(sql, clock.elapsed(), outcome);
  return status;
}

// The server's version as its handshake announced it, for the log; nothing is
// sent for it, so the run's statements are the same with a log or without one.
void logServer(MYSQL* handle) {
  if (!console::run_log::isOpen()) return;
  console::run_log::write("server", std::string("server version ") + mysql_get_server_info(handle));
}

// Whether an error is Connector/C's own (2000 to 2999) rather than the server's.
bool isClientError(unsigned code) { return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR; }

// How much of `shown`, from its start, is a showing of bytes of `secret` from
// `from` on: each byte plain or as the server escapes it (\xHH, either case).
size_t shownFrom(std::string_view shown, std::string_view secret, size_t from) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t at = 0;
  for (size_t i = from; i < secret.size() && at < shown.size(); ++i) {
    const auto byte = static_cast<unsigned char>(secret[i]);
    if (shown.size() - at >= 4 && shown[at] == '\\' && shown[at + 1] == 'x' &&
        std::toupper(static_cast<unsigned char>(shown[at + 2])) == kHex[byte >> 4] &&
        std::toupper(static_cast<unsigned char>(shown[at + 3])) == kHex[byte & 0xF]) {
      at += 4;
    } else if (shown[at] == secret[i]) {
      at += 1;
    } else {
      break;
    }
  }
  return at;
}

// Whether all of `shown` shows a run of the secret's bytes.
bool showsSecret(std::string_view shown, std::string_view secret) {
  if (shown.empty()) return false;
  for (size_t from = 0; from < secret.size(); ++from) {
    if (shownFrom(shown, secret, from) == shown.size()) return true;
  }
  return false;
}

// The error for the run's log, when the statement carried a secret value.
Error withSecretMasked(Error error, const std::vector<Param>& values,
                       std::optional<std::size_t> secretValue) {
  if (!secretValue || *secretValue >= values.size()) return error;
  const auto* secret = std::get_if<std::string>(&values[*secretValue]);
  if (secret == nullptr || secret->empty()) return error;
  std::string masked = maskSecret(error.text, *secret);
  if (masked != error.text) error.logText = std::move(masked);
  return error;
}

}  // namespace

// A row set of either protocol, buffered on the client as a whole so that the
// connection is free for other statements while the rows are read. The current
// row is held as text cells, NULL as nullopt.
class RowSet::Impl {
 public:
  virtual ~Impl() = default;
  virtual size_t columnCount() const = 0;
  // Loads the next row into cells_: false at the end or on an error (err_).
  virtual bool fetch() = 0;

  std::vector<std::optional<std::string>> cells_;
  bool onRow_ = false;
  Status err_;
};

namespace {

class TextRows : public RowSet::Impl {
 public:
  explicit TextRows(MYSQL_RES* result) : result_(result) {}
  ~TextRows() override {
    if (result_ != nullptr) mysql_free_result(result_);
  }
  size_t columnCount() const override { return result_ ? mysql_num_fields(result_) : 0; }
  bool fetch() override {
    if (result_ == nullptr) return false;
    MYSQL_ROW row = mysql_fetch_row(result_);
    if (row == nullptr) return false;
    unsigned long* lengths = mysql_fetch_lengths(result_);
    size_t n = columnCount();
    cells_.assign(n, std::nullopt);
    for (size_t i = 0; i < n; ++i) {
      if (row[i] != nullptr) cells_[i].emplace(row[i], lengths[i]);
    }
    return true;
  }

 private:
  MYSQL_RES* result_;
};

class StatementRows : public RowSet::Impl {
 public:
  explicit StatementRows(StmtHandle stmt) : stmt_(std::move(stmt)) {}
  ~StatementRows() override {
    if (stmt_) mysql_stmt_free_result(stmt_.get());
  }

  // Buffers the rows and binds every column as text of unknown length; each
  // value is then fetched column by column at its real length.
  Status bind() {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_.get());
    count_ = meta ? mysql_num_fields(meta) : 0;
    if (meta != nullptr) mysql_free_result(meta);
    if (count_ == 0) return {};
    if (mysql_stmt_store_result(stmt_.get()) != 0) return statementError(stmt_.get());
    binds_.assign(count_, MYSQL_BIND{});
    lengths_.assign(count_, 0);
    nulls_.assign(count_, 0);
    errors_.assign(count_, 0);
    for (size_t i = 0; i < count_; ++i) {
      binds_[i].buffer_type = MYSQL_TYPE_STRING;
      binds_[i].buffer = &scratch_;
      binds_[i].buffer_length = 0;
      binds_[i].length = &lengths_[i];
      binds_[i].is_null = &nulls_[i];
      binds_[i].error = &errors_[i];
    }
    if (mysql_stmt_bind_result(stmt_.get(), binds_.data()) != 0) return statementError(stmt_.get());
    return {};
  }

  size_t columnCount() const override { return count_; }

  bool fetch() override {
    if (count_ == 0) return false;
    int rc = mysql_stmt_fetch(stmt_.get());
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) {
      err_ = statementError(stmt_.get());
      return false;
    }
    cells_.assign(count_, std::nullopt);
    for (size_t i = 0; i < count_; ++i) {
      if (nulls_[i]) continue;
      std::string value(lengths_[i], '\0');
      if (!value.empty()) {
        MYSQL_BIND bind{};
        unsigned long length = 0;
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = value.data();
        bind.buffer_length = value.size();
        bind.length = &length;
        if (mysql_stmt_fetch_column(stmt_.get(), &bind, static_cast<unsigned>(i), 0) != 0) {
          err_ = statementError(stmt_.get());
          return false;
        }
      }
      cells_[i] = std::move(value);
    }
    return true;
  }

 private:
  StmtHandle stmt_;
  size_t count_ = 0;
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
  char scratch_ = 0;
};

class MemoryRows : public RowSet::Impl {
 public:
  MemoryRows(size_t count, std::vector<std::vector<std::optional<std::string>>> rows)
      : count_(count), rows_(std::move(rows)) {}
  size_t columnCount() const override { return count_; }
  bool fetch() override {
    if (next_ == rows_.size()) return false;
    cells_ = std::move(rows_[next_++]);
    cells_.resize(count_);
    return true;
  }

 private:
  size_t count_;
  std::vector<std::vector<std::optional<std::string>>> rows_;
  size_t next_ = 0;
};

}  // namespace

RowSet rowSetInMemory(std::size_t columnCount,
                      std::vector<std::vector<std::optional<std::string>>> rows) {
  return RowSet(std::make_unique<MemoryRows>(columnCount, std::move(rows)));
}

RowSet::RowSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RowSet::RowSet(RowSet&&) noexcept = default;
RowSet& RowSet::operator=(RowSet&&) noexcept = default;
RowSet::~RowSet() = default;

bool RowSet::next() {
  if (!impl_) return false;
  impl_->onRow_ = impl_->fetch();
  return impl_->onRow_;
}

std::size_t RowSet::columnCount() const { return impl_ ? impl_->columnCount() : 0; }

Result<std::optional<std::string>> RowSet::cell(std::size_t column) const {
  if (!impl_ || !impl_->onRow_) return Error{"Error: no current row to read"};
  if (column >= impl_->cells_.size()) {
    return Error{"Error: the row has " + std::to_string(impl_->cells_.size()) +
                 " columns; there is no column " + std::to_string(column + 1)};
  }
  return impl_->cells_[column];
}

Result<std::string> RowSet::text(std::size_t column) const {
  auto value = cell(column);
  if (!value) return value.error();
  if (!value.value()) return nullTextError(column);
  return std::move(*value.value());
}

Status RowSet::requireColumnCount(std::size_t count) const {
  if (columnCount() != count) return columnCountError(columnCount(), count);
  return {};
}

Status RowSet::scan(const std::vector<Dest>& dests) {
  if (!impl_ || !impl_->onRow_) return Error{"Error: no current row to read"};
  const auto& cells = impl_->cells_;
  if (cells.size() != dests.size()) return columnCountError(cells.size(), dests.size());
  // Every check comes before the first store, so a refused row is left as it was.
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i] && std::holds_alternative<std::string*>(dests[i])) return nullTextError(i);
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    if (auto* text = std::get_if<std::string*>(&dests[i])) {
      **text = *cells[i];
    } else {
      *std::get<std::optional<std::string>*>(dests[i]) = cells[i];
    }
  }
  return {};
}

Status RowSet::err() const { return impl_ ? impl_->err_ : Status{}; }

void RowSet::close() { impl_.reset(); }

namespace {

// Connector/C's progress callback gets the connection's handle and nothing of
// the caller's: each handle's handler is found here.
std::mutex progressMutex;
std::map<const MYSQL*, ProgressHandler> progressHandlers;

void onProgress(const MYSQL* handle, unsigned stage, unsigned maxStage, double percent,
                const char* /*procInfo*/, unsigned /*procInfoLength*/) {
  ProgressHandler handler;
  {
    std::lock_guard lock(progressMutex);
    auto found = progressHandlers.find(handle);
    if (found == progressHandlers.end()) return;
    handler = found->second;
  }
  handler(Progress{stage, maxStage, percent});
}

}  // namespace

class Connection::Impl {
 public:
  Impl(MYSQL* handle, ConnectParams params, unsigned port)
      : handle(handle), params(std::move(params)), port(port) {}
  ~Impl() {
    {
      std::lock_guard lock(progressMutex);
      progressHandlers.erase(handle);
    }
    mysql_close(handle);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The library puts its own choice in place of a value left out: for port 0
  // its default port (MYSQL_TCP_PORT, /etc/services or 3306), for an empty host
  // localhost. Neither is a server that was named, so neither is tried.
  Status refuseUnnamedServer() const {
    if (params.host.empty()) return unknownHost(params.host, EAI_NONAME);
    if (port == 0) return connectionRefused(params.host);
    return {};
  }

  // Connects to what the library is given for the host (db/host.h): the host
  // itself, or in the static release its addresses, tried as the library tries
  // a name's, the next only when no connection could be made to the one before.
  // The library's own errors then name the address it was given: they name the
  // host as it was answered instead. A server's error is the server's, word for word.
  Status connect() {
    Result<std::vector<std::string>> hosts = libraryHosts(params.host);
    if (!hosts) return hosts.error();
    Error last;
    for (const std::string& host : *hosts) {
      // No CLIENT_MULTI_STATEMENTS: one statement per request.
      if (mysql_real_connect(handle, host.c_str(), params.user.c_str(), params.password.c_str(),
                             params.dbname.c_str(), port, nullptr,
                             progress ? CLIENT_PROGRESS : 0) != nullptr) {
        return {};
      }
      const unsigned code = mysql_errno(handle);
      last = serverError(handle);
      const std::string quoted = "'" + host + "'";
      if (size_t at = last.text.find(quoted);
          isClientError(code) && at != std::string::npos && host != params.host) {
        last.text.replace(at + 1, host.size(), params.host, 0, 100);
      }
      if (code != CR_CONNECTION_ERROR && code != CR_CONN_HOST_ERROR) break;
    }
    return last;
  }

  MYSQL* handle;
  ConnectParams params;
  unsigned port;
  bool connected = false;
  bool progress = false;  // the server is asked to report progress
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const ConnectParams& params) {
  std::optional<unsigned> port = parsePort(params.port);
  if (!port) {
    return Error{"Error: port \"" + params.port + "\" is not a decimal number from 0 to 65535"};
  }
  if (params.user.empty()) return Error{"Error: the user name is empty"};
  prepareLibrary();
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) return Error{"Error: the MySQL client could not be initialised"};
  auto impl = std::make_unique<Impl>(handle, params, *port);

  // The connection's whole configuration; nothing else is set, before or after
  // the handshake. No TLS option is set, so the connection stays plain, and no
  // time-out is set, so the library's defaults (none) apply. No option file is
  // named, so the library reads none; TCP keeps it off the local socket
  // (MYSQL_UNIX_PORT); the password is always given, so MYSQL_PWD is not read.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  unsigned int localInfile = 0;
  // utf8mb4 is looked up as its default collation, utf8mb4_general_ci (45),
  // which the handshake announces.
  if (mysql_optionsv(handle, MYSQL_OPT_PROTOCOL, &protocol) != 0 ||
      mysql_optionsv(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0 ||
      mysql_optionsv(handle, MYSQL_OPT_LOCAL_INFILE, &localInfile) != 0 ||
      mysql_optionsv(handle, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuth) != 0 ||
      (kNoPluginFiles && mysql_optionsv(handle, MYSQL_PLUGIN_DIR, kNoPluginDirectory) != 0)) {
    return serverError(handle);
  }
  return Connection(std::move(impl));
}

Status Connection::reportProgress(ProgressHandler handler) {
  if (!impl_ || impl_->connected) return Error{"Error: progress is asked for before connecting"};
  using Callback = void (*)(const MYSQL*, unsigned, unsigned, double, const char*, unsigned);
  Callback callback = &onProgress;
  if (mysql_optionsv(impl_->handle, MYSQL_PROGRESS_CALLBACK, reinterpret_cast<void*>(callback)) !=
      0) {
    return serverError(impl_->handle);
  }
  std::lock_guard lock(progressMutex);
  progressHandlers[impl_->handle] = std::move(handler);
  impl_->progress = true;
  return {};
}

Status Connection::ping() {
  if (!impl_) return Error{"Error: the connection is closed"};
  MYSQL* handle = impl_->handle;
  if (!impl_->connected) {
    if (Status named = impl_->refuseUnnamedServer(); !named) return named;
    const ConnectParams& p = impl_->params;
    console::run_log::Stopwatch clock;
    Status connected = impl_->connect();
    // The password is never logged.
    console::run_log::write("server", "connect to " + p.host + " port " + p.port + ", database \"" +
                                          p.dbname + "\", user \"" + p.user + "\" -> " +
                                          (connected ? "ok" : connected.error().text) + ", " +
                                          console::run_log::durationText(clock.elapsed()));
    if (!connected) return connected;
    impl_->connected = true;
    if (mysql_ping(handle) != 0) return serverError(handle);
    logServer(handle);
    return {};
  }
  if (mysql_ping(handle) != 0) return serverError(handle);
  return {};
}

Status Connection::execute(std::string_view sql) {
  if (!impl_ || !impl_->connected) return Error{"Error: not connected"};
  MYSQL* handle = impl_->handle;
  console::run_log::Stopwatch clock;
  if (mysql_real_query(handle, sql.data(), sql.size()) != 0) {
    return logged(sql, clock, handle, serverError(handle), 0);
  }
  my_ulonglong affected = mysql_affected_rows(handle);
  if (mysql_field_count(handle) > 0) {
    MYSQL_RES* result = mysql_store_result(handle);
    if (result == nullptr) return logged(sql, clock, handle, serverError(handle), 0);
    mysql_free_result(result);
  }
  return logged(sql, clock, handle, {}, affected);
}

Status Connection::execute(std::string_view sql, const std::vector<Param>& values,
                           std::optional<std::size_t> secretValue) {
  if (values.empty()) return execute(sql);
  if (!impl_ || !impl_->connected) return Error{"Error: not connected"};
  // The statement's text with its placeholders is logged; the bound values never
  // are, nor the secret one where the server's error quotes it.
  console::run_log::Stopwatch clock;
  auto stmt = prepareAndExecute(impl_->handle, sql, values);
  if (!stmt) {
    return logged(sql, clock, impl_->handle, withSecretMasked(stmt.error(), values, secretValue),
                  0);
  }
  my_ulonglong affected = mysql_stmt_affected_rows(stmt->get());
  if (mysql_stmt_field_count(stmt->get()) > 0 && mysql_stmt_store_result(stmt->get()) != 0) {
    return logged(sql, clock, impl_->handle,
                  withSecretMasked(statementError(stmt->get()), values, secretValue), 0);
  }
  return logged(sql, clock, impl_->handle, {}, affected);
}

Result<std::uint64_t> Connection::executeBatch(std::string_view sql,
                                               const std::vector<Param>& values) {
  if (!impl_ || !impl_->connected) return Error{"Error: not connected"};
  console::run_log::Stopwatch clock;
  auto stmt = prepareAndExecute(impl_->handle, sql, values);
  if (!stmt) return logged(sql, clock, impl_->handle, stmt.error(), 0).error();
  return static_cast<std::uint64_t>(mysql_stmt_affected_rows(stmt->get()));
}

namespace {

// A statement over the text protocol, its rows held whole on the client.
Result<RowSet> textQuery(MYSQL* handle, std::string_view sql) {
  console::run_log::Stopwatch clock;
  if (mysql_real_query(handle, sql.data(), sql.size()) != 0) {
    return logged(sql, clock, handle, serverError(handle), 0).error();
  }
  MYSQL_RES* result = nullptr;
  if (mysql_field_count(handle) > 0) {
    result = mysql_store_result(handle);
    if (result == nullptr) return logged(sql, clock, handle, serverError(handle), 0).error();
  }
  if (console::run_log::isOpen()) {
    console::run_log::statement(sql, clock.elapsed(),
                                std::to_string(result ? mysql_num_rows(result) : 0) + " rows, " +
                                    std::to_string(mysql_warning_count(handle)) + " warnings");
  }
  return RowSet(std::make_unique<TextRows>(result));
}

}  // namespace

Result<RowSet> Connection::query(std::string_view sql) {
  if (!impl_ || !impl_->connected) return Error{"Error: not connected"};
  return textQuery(impl_->handle, sql);
}

Result<RowSet> Connection::query(std::string_view sql, const std::vector<std::string>& values) {
  if (values.empty()) return query(sql);
  if (!impl_ || !impl_->connected) return Error{"Error: not connected"};
  std::vector<Param> params(values.begin(), values.end());
  console::run_log::Stopwatch clock;
  auto stmt = prepareAndExecute(impl_->handle, sql, params);
  if (!stmt) return logged(sql, clock, impl_->handle, stmt.error(), 0).error();
  MYSQL_STMT* handle = stmt->get();
  auto rows = std::make_unique<StatementRows>(std::move(stmt.value()));
  if (Status bound = rows->bind(); !bound) {
    return logged(sql, clock, impl_->handle, bound, 0).error();
  }
  if (console::run_log::isOpen()) {
    console::run_log::statement(sql, clock.elapsed(),
                                std::to_string(mysql_stmt_num_rows(handle)) + " rows, " +
                                    std::to_string(mysql_warning_count(impl_->handle)) +
                                    " warnings");
  }
  return RowSet(std::move(rows));
}

void Connection::close() { impl_.reset(); }

std::string maskSecret(std::string_view text, std::string_view secret) {
  std::string masked;
  size_t at = 0;
  while (at < text.size()) {
    // The whole value, wherever it stands.
    if (!secret.empty() && text.substr(at).starts_with(secret)) {
      masked += "***";
      at += secret.size();
      continue;
    }
    // A quoted piece that shows bytes of the value, perhaps cut short ("...");
    // the longest one, as the value may hold quotes itself.
    if (text[at] == '\'') {
      size_t pieceEnd = std::string_view::npos;
      for (size_t close = text.find('\'', at + 1); close != std::string_view::npos;
           close = text.find('\'', close + 1)) {
        std::string_view piece = text.substr(at + 1, close - at - 1);
        if (piece.ends_with("...")) piece.remove_suffix(3);
        if (showsSecret(piece, secret)) pieceEnd = at + 1 + piece.size();
      }
      if (pieceEnd != std::string_view::npos) {
        masked += "'***";
        at = pieceEnd;
        continue;
      }
    }
    masked += text[at++];
  }
  return masked;
}

std::string connectorVersion() { return mysql_get_client_info(); }

}  // namespace db
