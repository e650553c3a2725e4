// What the installer and the statistics system's container agree on: the name
// of its archive, image and container, the port of its web interface, and where
// it looks for a customer's call recordings. Included by the seed rows (the company
// row) and by the container steps; includes nothing of either.
#pragma once

#include <string>
#include <string_view>

namespace statistics_system {

// Followed by the version, names the archive (and ".tgz"), the image and the container.
inline constexpr std::string_view kNamePrefix = "quorvel_local_";

// The image and the container of this version: "quorvel_local_<version>".
inline std::string imageName(std::string_view version) {
  std::string name(kNamePrefix);
  name.append(version);
  return name;
}

// The host port of the web interface; the container serves it on its port 80.
inline constexpr std::string_view kWebPort = "8768";

// Inside the container each customer has a directory of its own: this, then
// the customer identifier.
inline constexpr std::string_view kCustomersDirectory = "/var/www/html/public/user/";

// Where in the customer's directory the statistics system reads the call
// recordings: the company row's `audioTarget` names it, and the host's
// recordings directory is mounted there.
inline constexpr std::string_view kRecordingsInCustomerDirectory = "/some/path/to/files/";

}  // namespace statistics_system
