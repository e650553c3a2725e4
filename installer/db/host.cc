/*
 * Turns the host typed for the database into the list of hosts the client library will try.
 * Without ZORVAK_STATIC the list is that one string, unresolved. With it, libraryHosts tries the
 * numeric forms first and returns before any resolver is set up. Only a name starts a c-ares
 * query, whose callback onAddresses fills a Lookup that wait polls for. A failure becomes the text
 * built by unknownHost.
 */
#include "db/host.h"

#include <errmsg.h>
#include <netdb.h>

#ifdef ZORVAK_STATIC
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <optional>

#include "db/ares_channel.h"
#endif

namespace db {

#ifdef ZORVAK_STATIC
namespace {

// An IPv4 address in any form inet_aton takes (as glibc's getaddrinfo does, for
// the dynamically linked installer), as dotted decimal. inet_aton would ignore
// whatever follows a blank; getaddrinfo refuses it.
std::optional<std::string> ipv4Address(const std::string& host) {
  const bool blank = std::any_of(host.begin(), host.end(),
                                 [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  in_addr address{};
  if (host.empty() || blank || inet_aton(host.c_str(), &address) == 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = "";
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

// An IPv6 address, with or without a scope after "%": an interface's name
// (if_nametoindex asks the kernel, not the name service) or number.
bool isIpv6Address(const std::string& host) {
  const size_t percent = host.find('%');
  in6_addr address{};
  // With no "%", percent is npos and substr gives the whole string; "fe80::1%lo" is tested as
  // "fe80::1".
  if (inet_pton(AF_INET6, host.substr(0, percent).c_str(), &address) != 1) return false;
  if (percent == std::string::npos) return true;
  const std::string scope = host.substr(percent + 1);
  // Must come before all_of, which is true for an empty range and would accept "fe80::1%".
  if (scope.empty()) return false;
  if (std::all_of(scope.begin(), scope.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return if_nametoindex(scope.c_str()) != 0;
}

// Shared by libraryHosts, which owns it on its stack, the callback that writes it and wait, which
// reads done. It has to outlive the query, as c-ares holds only a raw pointer to it.
struct Lookup {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::vector<std::string> addresses;
};

// c-ares may call this from within ares_getaddrinfo, for instance on a hosts file match, and then
// wait returns without polling. The result belongs to the callback, which frees it after copying
// the addresses out as text; on failure it may be null.
void onAddresses(void* argument, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto& lookup = *static_cast<Lookup*>(argument);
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
      if (events != 0) fds[count++] = pollfd{.fd = sockets[i], .events = events, .revents = 0};
    }
    timeval limit{};
    timeval* next = ares_timeout(channel.get(), nullptr, &limit);
    const int milliseconds =
        next == nullptr ? -1 : static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
    if (poll(fds, count, milliseconds) <= 0) {
      // Also reached when a signal interrupts poll. Without this call an expired query would be
      // neither retried nor failed, and done would stay false.
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Errors and hang-ups count as readable so that c-ares reads the socket and learns of the
      // failure; ignored, they would make poll return at once, over and over.
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel.get(), readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace
#endif

Error unknownHost(const std::string& host, int reason) {
  return Error{"Error " + std::to_string(CR_UNKNOWN_HOST) + ": Unknown server host '" +
               host.substr(0, 100) + "' (" + std::to_string(reason) + ")"};
}

#ifndef ZORVAK_STATIC
Result<std::vector<std::string>> libraryHosts(const std::string& host) {
  return std::vector<std::string>{host};
}
#else
Result<std::vector<std::string>> libraryHosts(const std::string& host) {
  if (std::optional<std::string> address = ipv4Address(host)) {
    return std::vector<std::string>{*address};
  }
  if (isIpv6Address(host)) return std::vector<std::string>{host};
  // Runs once per process and keeps its status, so a failure here fails every later name lookup,
  // while numeric addresses still work.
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
  wait(channel, lookup);
  if (lookup.status == ARES_SUCCESS && !lookup.addresses.empty()) return lookup.addresses;
  // Applies after any failed lookup, time-outs included, and in any letter case.
  if (strcasecmp(host.c_str(), "localhost") == 0) return std::vector<std::string>{"127.0.0.1"};
  // ARES_SUCCESS gets this far only with an empty address list, so it counts as no such name.
  // Other statuses, such as ARES_ETIMEOUT, become EAI_AGAIN.
  const bool noSuchName = lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENODATA ||
                          lookup.status == ARES_EBADNAME || lookup.status == ARES_SUCCESS;
  return unknownHost(host, noSuchName ? EAI_NONAME : EAI_AGAIN);
}
#endif

}  // namespace db
