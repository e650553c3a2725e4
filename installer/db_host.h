// The database host answer turned into the addresses the client connects to,
// by the same resolver as the HTTPS requests (c-ares: /etc/hosts, then the
// servers of /etc/resolv.conf) and never through the C library's name service.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace db {

// An IPv4 or IPv6 address is its own one address. A name gives every address
// it has, in the resolver's order; "localhost" gives the loopback address when
// the hosts file does not name it. A name without addresses, or a resolver that
// cannot answer, gives the client library's own unknown-host error.
Result<std::vector<std::string>> resolveHost(const std::string& host);

// The client library's text for a host it cannot resolve, naming at most 100
// bytes of the host, with getaddrinfo's code for the reason (EAI_NONAME: no such
// name; EAI_AGAIN: no answer from the name servers).
Error unknownHost(const std::string& host, int reason);

}  // namespace db
