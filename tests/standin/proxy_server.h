// The CONNECT proxy as the stand-in program runs it: accepts on 127.0.0.1 (an
// ephemeral port), answers "CONNECT host:port" by connecting there and relaying
// bytes both ways, and records the targets it was asked for. Loopback targets only.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"

namespace standin {

class ProxyServer {
 public:
  ProxyServer() = default;
  ~ProxyServer();  // stops
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  Status start();
  // Stops accepting and waits for the open tunnels to end.
  void stop();
  int port() const { return port_; }
  // The "host:port" of every CONNECT received, in arrival order.
  std::vector<std::string> targets() const;

  // From the CONNECT numbered `first` on (counted from 0), answers
  // "403 Forbidden" instead of opening the tunnel.
  void refuseFrom(size_t first);
  // From the CONNECT numbered `first` on, opens the tunnel to `target`
  // ("host:port") whatever was asked for.
  void divertFrom(size_t first, std::string target);

 private:
  void acceptLoop();
  void serve(int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::optional<size_t> refuseFrom_;
  std::optional<size_t> divertFrom_;
  std::string divertTo_;
  std::vector<std::thread> tunnels_;
};

}  // namespace standin
