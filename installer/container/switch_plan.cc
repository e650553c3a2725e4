/*
 * Works out from an inventory alone how to move from one version's container to another, then
 * spells that out as docker commands. planUpgrade and planRollback each look for the target and
 * the container to go back to, or return early with a plan of another kind; fill then derives from
 * the target what to stop and what to remove. switchCommands orders the steps of a plan of kind go
 * and gives an empty list for the other kinds. Nothing here runs docker or remembers an earlier
 * attempt: an interrupted switch shows only in its containers' running state, restart policy and
 * rollback label.
 */
#include "container/switch_plan.h"

#include <algorithm>

#include "container/docker.h"
#include "statistics_system.h"

namespace container {

namespace {

std::string names(const std::vector<const ProductContainer*>& containers) {
  std::string text;
  for (const ProductContainer* each : containers) text += (text.empty() ? "" : ", ") + each->name;
  return text;
}

// The containers other than the target's, and the ones of them that could be
// in service: running, or left with the run's restart policy.
std::vector<const ProductContainer*> othersThan(const Inventory& inventory,
                                                std::string_view version) {
  // The pointers lead into inventory.containers, so they hold only while that vector lives
  // unchanged.
  std::vector<const ProductContainer*> others;
  for (const ProductContainer& each : inventory.containers) {
    if (each.version != version) others.push_back(&each);
  }
  return others;
}

// What every switch does around its target and the container it goes back to.
void fill(SwitchPlan& plan, const Inventory& inventory) {
  // Needs plan.target to be set already: createTarget and both lists are worked out from it.
  plan.kind = SwitchPlan::Kind::go;
  plan.createTarget = inventory.container(plan.target) == nullptr;
  for (const ProductContainer* each : othersThan(inventory, plan.target)) {
    // A container stopped with policy "no" is not stopped again but is still removed later. One
    // with policy "no" that is still running, as after a kill between the two steps, is set aside
    // again.
    if (each->running || !each->setAside()) plan.setAside.push_back(each->name);
    plan.removeAfter.push_back(each->name);
  }
}

}  // namespace

SwitchPlan planUpgrade(const Inventory& inventory, std::string_view version) {
  SwitchPlan plan;
  plan.target = std::string(version);
  if (inventory.containers.empty()) return plan;
  const std::vector<const ProductContainer*> others = othersThan(inventory, version);
  // The one to go back to: the only other container, else the one in service.
  const ProductContainer* back = others.size() == 1 ? others.front() : nullptr;
  // Among several others exactly one must look in service. For target 2.4, running 2.2 and 2.3
  // give unclear, while 2.2 set aside and stopped beside a running 2.3 gives 2.3.
  if (others.size() > 1) {
    std::vector<const ProductContainer*> inService;
    for (const ProductContainer* each : others) {
      if (each->running || !each->setAside()) inService.push_back(each);
    }
    if (inService.size() != 1) {
      plan.kind = SwitchPlan::Kind::unclear;
      plan.unclearWhy = names(others);
      return plan;
    }
    back = inService.front();
  }
  // Not null when back is null: the inventory is not empty and holds no other version.
  const ProductContainer* target = inventory.container(version);
  if (back == nullptr) {
    // The target's container alone: in service as the run left it, or to be started.
    if (target->running && !target->setAside()) {
      plan.kind = SwitchPlan::Kind::nothingToDo;
      return plan;
    }
    // No other container exists, so the plan only renews the restart policy and starts the target;
    // back stays empty.
    fill(plan, inventory);
    return plan;
  }
  plan.back = *back;
  fill(plan, inventory);
  for (const std::string& image : inventory.imageVersions) {
    // The image of the version left is spared because planRollback finds its target among the
    // images.
    if (image != version && image != back->version) plan.imagesAfter.push_back(image);
  }
  return plan;
}

SwitchPlan planRollback(const Inventory& inventory) {
  SwitchPlan plan;
  if (inventory.containers.empty()) return plan;
  const ProductContainer* targetContainer = nullptr;
  const ProductContainer* back = nullptr;
  if (inventory.containers.size() == 2) {
    // A switch stopped half-way: a rollback's goes on to its target; an
    // upgrade's is undone, back to the container it set aside or, when it had
    // not set one aside yet, to the one still running.
    const ProductContainer& first = inventory.containers[0];
    const ProductContainer& second = inventory.containers[1];
    // Chooses only when exactly one of the two fits; both or neither gives null, and the next test
    // decides.
    auto pick = [&](auto&& chosen) -> const ProductContainer* {
      if (chosen(first) && !chosen(second)) return &first;
      if (chosen(second) && !chosen(first)) return &second;
      return nullptr;
    };
    // The label stays on a container for life, so both may carry one from separate rollbacks. The
    // policy then tells the target from the container being left.
    targetContainer =
        pick([](const ProductContainer& c) { return c.rollbackTarget && !c.setAside(); });
    if (targetContainer == nullptr) {
      targetContainer = pick([](const ProductContainer& c) { return c.setAside(); });
    }
    if (targetContainer == nullptr) {
      targetContainer = pick([](const ProductContainer& c) { return c.running; });
    }
    if (targetContainer == nullptr) {
      plan.kind = SwitchPlan::Kind::unclear;
      plan.unclearWhy = first.name + ", " + second.name;
      return plan;
    }
    back = targetContainer == &first ? &second : &first;
  } else if (inventory.containers.size() == 1) {
    back = &inventory.containers.front();
    // With one container the target has to come from the images: 2.4 in place with images 2.3 and
    // 2.4 gives 2.3.
    std::vector<std::string> previous;
    for (const std::string& image : inventory.imageVersions) {
      if (image != back->version) previous.push_back(image);
    }
    if (previous.empty()) {
      plan.kind = SwitchPlan::Kind::nothingToDo;
      plan.target = back->version;
      return plan;
    }
    if (previous.size() > 1) {
      plan.kind = SwitchPlan::Kind::unclear;
      for (const std::string& each : previous) {
        plan.unclearWhy +=
            (plan.unclearWhy.empty() ? "" : ", ") + statistics_system::imageName(each);
      }
      return plan;
    }
    plan.target = previous.front();
  } else {
    std::vector<const ProductContainer*> all;
    for (const ProductContainer& each : inventory.containers) all.push_back(&each);
    plan.kind = SwitchPlan::Kind::unclear;
    plan.unclearWhy = names(all);
    return plan;
  }
  if (targetContainer != nullptr) plan.target = targetContainer->version;
  plan.back = *back;
  fill(plan, inventory);
  // If this image stayed, the next rollback would take it for the previous version and switch
  // forward to it.
  if (inventory.hasImage(back->version)) plan.imagesAfter.push_back(back->version);
  return plan;
}

std::vector<std::vector<std::string>> switchCommands(const SwitchPlan& plan,
                                                     const Deployment& deployment, bool rollback) {
  std::vector<std::vector<std::string>> commands;
  if (plan.kind != SwitchPlan::Kind::go) return commands;
  const std::string target = statistics_system::imageName(plan.target);
  // `deployment` must describe plan.target: the created container gets its name from there, while
  // the start below uses the plan's.
  if (plan.createTarget) {
    commands.push_back(
        createArgs(deployment, rollback ? std::vector<std::string>{std::string(kRollbackLabel)}
                                        : std::vector<std::string>{}));
  } else {
    // An earlier switch may have left the target with policy "no".
    commands.push_back({"update", "--restart=always", target});
  }
  for (const std::string& name : plan.setAside) {
    // The policy changes before the stop, so an interruption after the stop leaves nothing that
    // the engine would start again by itself.
    commands.push_back({"update", "--restart=no", name});
    commands.push_back({"stop", name});
  }
  commands.push_back({"start", target});
  for (const std::string& name : plan.removeAfter) commands.push_back({"rm", "-f", name});
  for (const std::string& version : plan.imagesAfter) {
    // Images go last, as docker refuses to remove one that a container still uses.
    commands.push_back({"rmi", statistics_system::imageName(version)});
  }
  return commands;
}

}  // namespace container
