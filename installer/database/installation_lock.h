// One installer at a time on a database: the server's named lock (GET_LOCK),
// named after the database, taken by the run's connection before its first
// write and held by it to the run's end. The server lets it go when that
// connection ends, also when the installer dies or is killed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/client.h"
#include "error.h"

namespace database {

// The lock's name for the database `dbname`: "zorvak_installer.<dbname>", or,
// for a name that would make it longer than the 64 characters a server takes,
// the prefix with a digest of the database's name.
std::string installationLockName(std::string_view dbname);

// The installation that holds the lock, as far as the server can say: its
// connection, the host and port it connects from (where this account may see
// it in the process list) and the installer's process (where the server keeps
// the clients' connection attributes: performance_schema).
struct LockHolder {
  std::string connection;
  std::optional<std::string> host = {};
  std::optional<std::string> process = {};
};

// "подключение 12 с 127.0.0.1:40312, процесс 4711", each part only where known.
std::string holderText(const LockHolder& holder);

// Who holds the lock of `dbname`; none when it is free. Reads only.
Result<std::optional<LockHolder>> installationLockHolder(db::Connection& db,
                                                         std::string_view dbname);

// The statement that takes the lock, the lock's name bound to it.
inline constexpr std::string_view kTakeInstallationLock = "SELECT GET_LOCK(?, 0)";

// Takes the lock of `dbname` on this connection, without waiting. Fails with
// the run's message (that another installation is in progress, from where)
// when another connection holds it; nothing else is sent then.
Status takeInstallationLock(db::Connection& db, std::string_view dbname);

}  // namespace database
