// A small forward proxy for the tests: accepts on 127.0.0.1 (an ephemeral
// port), answers "CONNECT host:port" by connecting there and relaying bytes
// both ways, and records the targets it was asked for. Loopback targets only.
// It runs in a stand-in program of its own, started by start() and ended by stop().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace standin {

class StandinProcess;

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();  // stops
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  Status start();
  // Stops accepting and ends the open tunnels.
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the value for https_proxy.
  std::string url() const;
  // The "host:port" of every CONNECT received, in arrival order.
  std::vector<std::string> targets() const;

  // From the CONNECT numbered `first` on (counted from 0), answers
  // "403 Forbidden" instead of opening the tunnel.
  void refuseFrom(size_t first);
  // From the CONNECT numbered `first` on, opens the tunnel to `target`
  // ("host:port") whatever was asked for.
  void divertFrom(size_t first, std::string target);

 private:
  std::unique_ptr<StandinProcess> process_;
  int port_ = 0;
  std::vector<std::string> targetsAtStop_;
};

}  // namespace standin
