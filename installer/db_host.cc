/*
 * Resolves a database host to address texts with c-ares, blocking until the lookup ends. A host
 * that is already an address returns before the library is touched. Otherwise a query is started
 * with a pointer to a local Lookup, the callback fills it, and a poll loop drives the channel
 * until the callback has marked it done. The status and addresses left there then decide between
 * the list, the localhost fallback and an error.
 */
#include "db_host.h"

#include <arpa/inet.h>
#include <errmsg.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>

#include "ares_channel.h"

namespace db {
namespace {

bool isAddress(const std::string& host) {
  // Sized for IPv6, the larger of the two forms, so either parse fits; the parsed bytes are
  // dropped.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

struct Lookup {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::vector<std::string> addresses;
};

void onAddresses(void* argument, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto& lookup = *static_cast<Lookup*>(argument);
  // Set before the null check, so a failed lookup that brings no result still ends the loop in
  // wait.
  lookup.done = true;
  lookup.status = status;
  if (result == nullptr) return;
  for (ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* address = nullptr;
    if (node->ai_family == AF_INET) {
      address = &reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr;
    } else if (node->ai_family == AF_INET6) {
      address = &reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr;
    }
    if (address != nullptr && inet_ntop(node->ai_family, address, text, sizeof text) != nullptr) {
      lookup.addresses.emplace_back(text);
    }
  }
  // The callback owns the result; the addresses were copied out as text above.
  ares_freeaddrinfo(result);
}

// Runs the channel until the lookup has its answer.
void wait(const AresChannel& channel, const Lookup& lookup) {
  while (!lookup.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel.get(), sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const short events = static_cast<short>((ARES_GETSOCK_READABLE(mask, i) ? POLLIN : 0) |
                                              (ARES_GETSOCK_WRITABLE(mask, i) ? POLLOUT : 0));
      // Slots with neither bit set are left out, so fds is packed and count may be 0, which makes
      // poll a plain sleep.
      if (events != 0) fds[count++] = pollfd{.fd = sockets[i], .events = events, .revents = 0};
    }
    timeval limit{};
    timeval* next = ares_timeout(channel.get(), nullptr, &limit);
    // No pending timer gives -1, an unlimited wait; 2 s and 500000 µs give 2500.
    const int milliseconds =
        next == nullptr ? -1 : static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
    if (poll(fds, count, milliseconds) <= 0) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Errors and hang-ups count as readable, so that c-ares reads the socket and meets the
      // failure itself.
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel.get(), readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace

Error unknownHost(const std::string& host, int reason) {
  return Error{"Error " + std::to_string(CR_UNKNOWN_HOST) + ": Unknown server host '" +
               host.substr(0, 100) + "' (" + std::to_string(reason) + ")"};
}

Result<std::vector<std::string>> resolveHost(const std::string& host) {
  if (isAddress(host)) return std::vector<std::string>{host};
  // A function static: the library is set up once per process, and later calls reuse the stored
  // outcome.
  static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
  AresChannel channel;
  if (initialised != ARES_SUCCESS || channel.init() != ARES_SUCCESS) {
    return unknownHost(host, EAI_SYSTEM);
  }
  Lookup lookup;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No service: c-ares never looks a port name up.
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, &onAddresses, &lookup);
  // The callback holds a pointer to the local lookup, so this must not return before it has run.
  wait(channel, lookup);
  if (lookup.status == ARES_SUCCESS && !lookup.addresses.empty()) return lookup.addresses;
  if (strcasecmp(host.c_str(), "localhost") == 0) return std::vector<std::string>{"127.0.0.1"};
  // ARES_SUCCESS gets this far only with an empty address list, which counts as no such name. A
  // time-out, for one, gives EAI_AGAIN.
  const bool noSuchName = lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENODATA ||
                          lookup.status == ARES_EBADNAME || lookup.status == ARES_SUCCESS;
  return unknownHost(host, noSuchName ? EAI_NONAME : EAI_AGAIN);
}

}  // namespace db
