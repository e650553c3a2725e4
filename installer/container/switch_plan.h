// What a switch between two versions of the statistics system does, decided
// from what the engine holds alone (inventory.h): where it goes, which
// container it goes back to when the new one is not healthy, and what it
// removes once it is. A switch that was stopped half-way (a kill, a reboot of
// the host) is decided the same way and goes on from where it stood.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "container/docker.h"
#include "container/inventory.h"

namespace container {

struct SwitchPlan {
  enum class Kind {
    noInstallation,  // none of the product's containers: the installation comes first
    nothingToDo,     // the target's container alone is in service (its health still checked)
    unclear,         // more than one container could be the one in service
    go,              // the switch, or what remains of it
  };
  Kind kind = Kind::noInstallation;
  std::string target;  // the version switched to
  // The container that the switch goes back to when the target is not
  // healthy; none when there is nothing to go back to.
  std::optional<ProductContainer> back;
  bool createTarget = false;             // no container of the target yet
  std::vector<std::string> setAside;     // stopped, restart policy "no", before the target starts
  std::vector<std::string> removeAfter;  // containers removed once the target is healthy
  std::vector<std::string> imagesAfter;  // product images removed once the target is healthy
  std::string unclearWhy;                // for unclear: the containers named
};

// The switch to `version` (the vendor's): the previous version's image is kept,
// older ones are removed.
SwitchPlan planUpgrade(const Inventory& inventory, std::string_view version);

// The switch back to the kept previous version, or the undoing of a switch that
// stopped half-way; the image of the version left is removed with its container.
// nothingToDo when there is no previous version.
SwitchPlan planRollback(const Inventory& inventory);

// The switch's docker commands, in their order, as the check shows them:
// `deployment` is the target's container as the run gives it.
std::vector<std::vector<std::string>> switchCommands(const SwitchPlan& plan,
                                                     const Deployment& deployment, bool rollback);

}  // namespace container
