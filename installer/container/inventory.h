// The one place that tells which of the engine's containers and images are the
// statistics system's and which version each holds (their names are
// "quorvel_local_<version>"), and what a switch between versions left on them.
// Every docker command here only reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace container {

// The version that a container's or image's name holds, "2.3" for
// "quorvel_local_2.3"; none for a name that is not the product's.
std::optional<std::string> versionOfName(std::string_view name);

// The label that a rollback's switch gives the container it creates: a switch
// that stops half-way is then known to have been going back to it.
inline constexpr std::string_view kRollbackLabel = "zorvak.switch=rollback";

// One of the product's containers as the engine holds it.
struct ProductContainer {
  std::string name;     // "quorvel_local_<version>"
  std::string version;  // from the name
  bool running = false;
  // "always" as the run gives it; "no" when a switch set it aside (it then
  // stays stopped across a restart of the engine or the host).
  std::string restartPolicy;
  std::string fid;              // the customer whose recordings directory is mounted
  std::string recordings;       // the host's directory mounted there
  bool rollbackTarget = false;  // created by a rollback (kRollbackLabel)
  std::string created;          // the engine's creation time, RFC 3339

  bool setAside() const { return restartPolicy == "no"; }
};

// The product's containers and images on the engine.
struct Inventory {
  std::vector<ProductContainer> containers;  // in the order of their names
  std::vector<std::string> imageVersions;    // the versions of the product's images

  const ProductContainer* container(std::string_view version) const;
  bool hasImage(std::string_view version) const;
};

// The product's containers in the JSON that `docker container inspect` writes
// for them; the others are left out.
Result<std::vector<ProductContainer>> parseContainers(std::string_view inspected);

// The product's containers and images, as the engine lists them.
Result<Inventory> readInventory(const std::string& docker);

}  // namespace container
