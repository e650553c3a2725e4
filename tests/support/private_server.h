// A MariaDB server of a test's own (scripts/test-mariadb.sh), for server
// settings that the shared test server must not have or for a server that the
// test kills. It ends with the test however the test ends: the script's
// watcher stops it once this process's end of a pipe closes, which a test
// killed by CTest closes too.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "db/client.h"

namespace support {

class PrivateServer {
 public:
  // Starts the server on a free loopback port, each option given to mariadbd
  // after the usual ones; a start that finds its port taken meanwhile is tried
  // again on another.
  explicit PrivateServer(const std::vector<std::string>& options = {});
  // Stops the server; a server that will not stop fails the test.
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool started() const { return started_; }
  // What the last start wrote.
  const std::string& startLog() const { return startLog_; }
  const std::string& port() const { return port_; }
  // The mariadbd process; -1 when its pid file cannot be read.
  pid_t pid() const;
  // Serves the server's data again with the same options, on the same port
  // unless another program took it meanwhile, as it is, after killing
  // the server (SIGKILL) where it still runs, as a crash or a power cut would
  // end it: the server recovers its data. False when it does not come back;
  // startLog() says why.
  bool restart();
  // The server's own account (all rights), on `database`.
  db::ConnectParams params(const std::string& database = "") const;

 private:
  std::string dir_;
  std::vector<std::string> options_;  // given to mariadbd at each start
  std::string port_;
  std::string startLog_;
  bool started_ = false;
  int lifeline_ = -1;  // the write end of the watcher's pipe
};

}  // namespace support
