// What MariaDB Connector/C is given for the database host. The dynamically
// linked installer hands the host over as typed, and the library resolves it
// through the system's name service (nsswitch.conf: /etc/hosts, DNS, myhostname,
// sss, ...). The static release must never reach the C library's name service,
// so there the installer resolves the host itself (the numeric forms, then
// c-ares: /etc/hosts, then the servers of /etc/resolv.conf) and the library is
// only ever given an address.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace db {

// The hosts to give the library, in order; the next is tried only when no
// connection could be made to the one before. Dynamically linked: the host
// itself. Static: an IPv4 or IPv6 address is its own one address, in any form
// inet_aton takes ("127.1", "2130706433", "0x7f.1", given as dotted decimal)
// and with an IPv6 scope ("fe80::1%lo", given as typed); a name gives every
// address it has, in the resolver's order; "localhost" gives the loopback
// address when the hosts file does not name it. A name without addresses, or a
// resolver that cannot answer, gives the client library's own unknown-host error.
Result<std::vector<std::string>> libraryHosts(const std::string& host);

// The client library's text for a host it cannot resolve, naming at most 100
// bytes of the host, with getaddrinfo's code for the reason (EAI_NONAME: no such
// name; EAI_AGAIN: no answer from the name servers).
Error unknownHost(const std::string& host, int reason);

}  // namespace db
