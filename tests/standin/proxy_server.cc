/*
 * Runs a small CONNECT proxy on threads: one accepts, and each accepted connection gets its own,
 * which reads the request head, decides the answer and relays bytes. These threads and the caller
 * share the target list, the refusal and diversion settings and the thread list under one mutex;
 * the stop flag is atomic so that the loops can read it without the lock. After a stop the proxy
 * can be started again, and the targets and settings carry over.
 */
#include "standin/proxy_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace standin {
namespace {

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL makes a write to a
    // closed peer fail with an error instead of raising SIGPIPE, which would by default end the
    // process.
    ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool isLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

// Connects to "host:port" when every address it names is on loopback; -1 otherwise.
int connectLoopback(const std::string& target) {
  // Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:8443" gives
  // "[::1]" and "8443", and the brackets are then removed for getaddrinfo.
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  bool allLoopback = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) allLoopback &= isLoopback(a->ai_addr);
  for (addrinfo* a = found; allLoopback && a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

ProxyServer::~ProxyServer() { stop(); }

Status ProxyServer::start() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return Error{std::string("proxy socket: ") + std::strerror(errno)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it picked.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Error error{std::string("proxy listen: ") + std::strerror(errno)};
    close(listener_);
    listener_ = -1;
    return error;
  }
  port_ = ntohs(address.sin_port);
  stopping_ = false;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {};
}

void ProxyServer::stop() {
  // listener_ doubles as the started flag, so a second stop(), or the destructor after one, does
  // nothing.
  if (listener_ < 0) return;
  stopping_ = true;
  // Wakes the acceptor's accept().
  shutdown(listener_, SHUT_RDWR);
  // The acceptor is joined before the listener is closed, so it cannot call accept on a reused
  // descriptor number, and before the thread list is taken, so no thread is added afterwards.
  acceptor_.join();
  close(listener_);
  listener_ = -1;
  std::vector<std::thread> tunnels;
  {
    // The threads are joined outside the lock: one of them may still need mutex_ to record its
    // target before it can finish.
    std::lock_guard lock(mutex_);
    tunnels.swap(tunnels_);
  }
  for (auto& tunnel : tunnels) tunnel.join();
}

std::vector<std::string> ProxyServer::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ProxyServer::refuseFrom(size_t first) {
  std::lock_guard lock(mutex_);
  refuseFrom_ = first;
}

void ProxyServer::divertFrom(size_t first, std::string target) {
  std::lock_guard lock(mutex_);
  divertFrom_ = first;
  divertTo_ = std::move(target);
}

void ProxyServer::acceptLoop() {
  while (!stopping_) {
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // These errors concern a signal or a single lost connection, so accepting goes on; any
      // other, including the one caused by the shutdown in stop(), ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    tunnels_.emplace_back([this, client] { serve(client); });
  }
}

void ProxyServer::serve(int client) {
  std::string head;
  char buffer[16384];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    // The limit is checked before each read, so head never holds more than 8192 + 16384 = 24576
    // bytes.
    if (head.size() > 8192) return (void)close(client);
    ssize_t got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return (void)close(client);
    head.append(buffer, static_cast<size_t>(got));
  }
  std::string early = head.substr(end + 4);  // bytes the client sent after its request
  std::string line = head.substr(0, head.find("\r\n"));
  if (line.rfind("CONNECT ", 0) != 0) {
    const char notConnect[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    writeAll(client, notConnect, sizeof notConnect - 1);
    return (void)close(client);
  }
  std::string target = line.substr(8, line.find(' ', 8) - 8);
  bool refuse = false;
  {
    std::lock_guard lock(mutex_);
    // The size before the push is this request's number, so the first is 0 and refuseFrom(1) lets
    // just that one through. The target is recorded before any diversion, so targets() shows what
    // the client asked for. When both settings apply, refusal wins.
    const size_t number = targets_.size();
    targets_.push_back(target);
    refuse = refuseFrom_ && number >= *refuseFrom_;
    if (divertFrom_ && number >= *divertFrom_) target = divertTo_;
  }
  if (refuse) {
    const char forbidden[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    writeAll(client, forbidden, sizeof forbidden - 1);
    return (void)close(client);
  }
  int upstream = connectLoopback(target);
  if (upstream < 0) {
    const char refused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    writeAll(client, refused, sizeof refused - 1);
    return (void)close(client);
  }
  const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  bool open = writeAll(client, established, sizeof established - 1) &&
              writeAll(upstream, early.data(), early.size());
  // Relays until either side closes; checks for stop() between waits.
  while (open && !stopping_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    // The 100 ms limit bounds how long an idle tunnel overlooks stopping_. After a timeout or
    // EINTR, revents is still zero for both sockets and the loop below does nothing.
    int ready = poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = recv(fds[i].fd, buffer, sizeof buffer, 0);
      // Index 1 - i is the opposite side. An end of input, an error or a failed write on one side
      // ends the tunnel in both directions.
      open = got > 0 && writeAll(fds[1 - i].fd, buffer, static_cast<size_t>(got));
    }
  }
  close(upstream);
  close(client);
}

}  // namespace standin
