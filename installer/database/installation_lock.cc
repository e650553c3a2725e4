/*
 * Keeps two installations out of one database by means of a lock that the database server holds
 * under a name derived from the database's. takeInstallationLock asks for it and, when refused,
 * uses installationLockHolder and holderText to tell the user who has it. The name always comes
 * from installationLockName, so taking and looking up mean the same lock. Such a lock belongs to
 * its connection, so `db` must stay open for as long as the lock is needed.
 */
#include "database/installation_lock.h"

#include <cstdio>

#include "console/console.h"

namespace database {
namespace {

constexpr std::string_view kLockPrefix = "zorvak_installer.";
constexpr std::size_t kLongestLockName = 64;

// FNV-1a: the same digest on every host, for a name too long to be the lock's.
std::string digest(std::string_view text) {
  // Every installer must compute the same value, so changing these constants would let two
  // versions of the program miss each other's lock. The multiplication wraps at 64 bits, as
  // unsigned arithmetic does.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Sixteen hex digits and the closing zero.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// The first cell of the first row of `sql` with `values`; none for NULL or no row.
Result<std::optional<std::string>> firstCell(db::Connection& db, const std::string& sql,
                                             const std::vector<std::string>& values) {
  Result<db::RowSet> rows = db.query(sql, values);
  if (!rows) return rows.error();
  std::optional<std::string> value;
  if (rows->next()) {
    Result<std::optional<std::string>> cell = rows->cell(0);
    if (!cell) return cell.error();
    value = *cell;
    // Reads on to the end, so that err() below is asked about the complete result.
    while (rows->next()) {
    }
  }
  if (Status read = rows->err(); !read) return read.error();
  return value;
}

}  // namespace

std::string installationLockName(std::string_view dbname) {
  std::string name = std::string(kLockPrefix) + std::string(dbname);
  // The prefix takes 17 bytes, so a database name of up to 47 bytes is used as it is. One of 48
  // would make 65, and the digest form takes its place with 17 + 16 = 33.
  if (name.size() <= kLongestLockName) return name;
  return std::string(kLockPrefix) + digest(dbname);
}

std::string holderText(const LockHolder& holder) {
  // Connection 42 from localhost with process 4711 gives "подключение 42 с localhost, процесс
  // 4711"; without host and process only "подключение 42" remains.
  std::string text = "подключение " + holder.connection;
  if (holder.host) text += " с " + *holder.host;
  if (holder.process) text += ", процесс " + *holder.process;
  return text;
}

Result<std::optional<LockHolder>> installationLockHolder(db::Connection& db,
                                                         std::string_view dbname) {
  Result<std::optional<std::string>> connection =
      firstCell(db, "SELECT IS_USED_LOCK(?)", {installationLockName(dbname)});
  if (!connection) return connection.error();
  // NULL from IS_USED_LOCK means that the lock is free, which is a result and not an error.
  if (!*connection) return std::optional<LockHolder>();
  LockHolder holder{.connection = **connection};
  // What the server shows of that connection to this account; nothing where
  // it shows nothing, or where the reads are refused.
  Result<std::optional<std::string>> host = firstCell(
      db, "SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = ?", {holder.connection});
  // A failed, missing or empty answer only leaves the field out; the connection's id is enough for
  // a holder.
  if (host && *host && !(*host)->empty()) holder.host = **host;
  Result<std::optional<std::string>> process =
      firstCell(db,
                "SELECT ATTR_VALUE FROM performance_schema.session_connect_attrs "
                "WHERE PROCESSLIST_ID = ? AND ATTR_NAME = '_pid'",
                {holder.connection});
  if (process && *process && !(*process)->empty()) holder.process = **process;
  return std::optional<LockHolder>(std::move(holder));
}

Status takeInstallationLock(db::Connection& db, std::string_view dbname) {
  Result<std::optional<std::string>> taken =
      firstCell(db, std::string(kTakeInstallationLock), {installationLockName(dbname)});
  if (!taken) return stepFailed(taken.error());
  // Any other answer, NULL included, counts as not taken.
  if (*taken == "1") return {};
  std::string from;
  // Asked after the refusal, so the holder may be gone by now. Then, or when the lookup fails, the
  // message goes out without a name.
  Result<std::optional<LockHolder>> holder = installationLockHolder(db, dbname);
  if (holder && *holder) from = " (" + holderText(**holder) + ")";
  return stepFailed(
      Error{"installation lock of " + std::string(dbname) + " held by another connection"},
      "Установка остановлена, в БД ничего не изменено: в эту БД уже идёт другая установка" + from +
          ".\nЧто делать: дождитесь её конца и запустите установщик снова; если её процесс "
          "остановлен, продолжите его (kill -CONT) или завершите.\n",
      std::string(console::kYellow));
}

}  // namespace database
