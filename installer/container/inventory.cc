#include "container/inventory.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "container/docker.h"
#include "statistics_system.h"

namespace container {

namespace {

using Json = nlohmann::json;

// A name that a version may hold: letters, digits and "._-", as a docker name allows.
bool nameCharacters(std::string_view version) {
  return !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// The lines that a reading command wrote, or its failure with what it said.
Result<std::vector<std::string>> linesOf(const std::string& docker,
                                         const std::vector<std::string>& args) {
  CommandOutcome outcome = readCommand(docker, args);
  if (!outcome.status) {
    std::string said = outcome.stdBuffer;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return Error{"docker " + args.front() + ": " +
                 (said.empty() ? outcome.status.error().text
                               : said + " (" + outcome.status.error().text + ")")};
  }
  std::vector<std::string> lines;
  std::istringstream in(outcome.stdBuffer);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The customer and the host directory of the mount where the container reads
// the customer's recordings.
void readRecordingsMount(const Json& mounts, ProductContainer& container) {
  if (!mounts.is_array()) return;
  const std::string prefix(statistics_system::kCustomersDirectory);
  const std::string suffix(statistics_system::kRecordingsInCustomerDirectory);
  for (const Json& mount : mounts) {
    std::string destination = mount.value("Destination", "");
    if (!destination.ends_with("/")) destination += "/";
    if (!destination.starts_with(prefix) || !destination.ends_with(suffix) ||
        destination.size() <= prefix.size() + suffix.size()) {
      continue;
    }
    container.fid =
        destination.substr(prefix.size(), destination.size() - prefix.size() - suffix.size());
    container.recordings = mount.value("Source", "");
  }
}

}  // namespace

std::optional<std::string> versionOfName(std::string_view name) {
  if (name.starts_with("/")) name.remove_prefix(1);  // the engine's own spelling
  if (!name.starts_with(statistics_system::kNamePrefix)) return std::nullopt;
  name.remove_prefix(statistics_system::kNamePrefix.size());
  if (!nameCharacters(name)) return std::nullopt;
  return std::string(name);
}

const ProductContainer* Inventory::container(std::string_view version) const {
  for (const ProductContainer& each : containers) {
    if (each.version == version) return &each;
  }
  return nullptr;
}

bool Inventory::hasImage(std::string_view version) const {
  return std::find(imageVersions.begin(), imageVersions.end(), version) != imageVersions.end();
}

Result<std::vector<ProductContainer>> parseContainers(std::string_view inspected) {
  Json all = Json::parse(inspected, nullptr, false);
  if (all.is_discarded() || !all.is_array()) {
    return Error{"docker container inspect: not the JSON array it writes"};
  }
  std::vector<ProductContainer> containers;
  for (const Json& each : all) {
    if (!each.is_object()) continue;
    std::optional<std::string> version = versionOfName(each.value("Name", ""));
    if (!version) continue;
    ProductContainer container;
    container.name = statistics_system::imageName(*version);
    container.version = *version;
    container.created = each.value("Created", "");
    const Json& state = each.contains("State") ? each["State"] : Json::object();
    container.running = state.is_object() && state.value("Running", false);
    if (each.contains("HostConfig") && each["HostConfig"].is_object() &&
        each["HostConfig"].contains("RestartPolicy") &&
        each["HostConfig"]["RestartPolicy"].is_object()) {
      container.restartPolicy = each["HostConfig"]["RestartPolicy"].value("Name", "");
    }
    if (container.restartPolicy.empty()) container.restartPolicy = "no";  // the engine's default
    if (each.contains("Config") && each["Config"].is_object() &&
        each["Config"].contains("Labels") && each["Config"]["Labels"].is_object()) {
      const Json& labels = each["Config"]["Labels"];
      const std::string_view label = kRollbackLabel;
      const std::string key(label.substr(0, label.find('=')));
      const std::string value(label.substr(label.find('=') + 1));
      container.rollbackTarget = labels.contains(key) && labels[key] == value;
    }
    if (each.contains("Mounts")) readRecordingsMount(each["Mounts"], container);
    containers.push_back(std::move(container));
  }
  std::sort(containers.begin(), containers.end(),
            [](const ProductContainer& a, const ProductContainer& b) { return a.name < b.name; });
  return containers;
}

Result<Inventory> readInventory(const std::string& docker) {
  Inventory inventory;
  Result<std::vector<std::string>> names =
      linesOf(docker, {"ps", "-a", "--no-trunc", "--format", "{{.Names}}"});
  if (!names) return names.error();
  std::vector<std::string> inspect{"container", "inspect"};
  for (const std::string& name : *names) {
    if (versionOfName(name)) inspect.push_back(name);
  }
  if (inspect.size() > 2) {
    CommandOutcome outcome = readCommand(docker, inspect);
    if (!outcome.status) {
      return Error{"docker container inspect: " + outcome.stdBuffer + outcome.status.error().text};
    }
    Result<std::vector<ProductContainer>> containers = parseContainers(outcome.stdBuffer);
    if (!containers) return containers.error();
    inventory.containers = std::move(containers).value();
  }
  Result<std::vector<std::string>> images =
      linesOf(docker, {"images", "--format", "{{.Repository}}"});
  if (!images) return images.error();
  for (const std::string& repository : *images) {
    std::optional<std::string> version = versionOfName(repository);
    if (version && !inventory.hasImage(*version)) inventory.imageVersions.push_back(*version);
  }
  std::sort(inventory.imageVersions.begin(), inventory.imageVersions.end());
  return inventory;
}

}  // namespace container
