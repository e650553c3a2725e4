/*
 * Checks the switch plans, their docker commands and the reading of the engine's names and
 * inspection, all on values in memory with no engine needed. Containers are written as short
 * phrases that made and inventory turn into the planner's input, and expectPlan compares the
 * outcome with an Expected. The two plan tests walk tables of states in which a switch can be
 * interrupted, so a change in the planner's rules shows up as a named case.
 */
#include "container/switch_plan.h"

#include <gtest/gtest.h>

namespace container {
namespace {

// A container as the tests write it: "2.3" running with the run's policy;
// "2.3 stopped", "2.3 aside" (restart policy no), "2.3 rollback" (a rollback's).
ProductContainer made(std::string written) {
  // The words after the version combine freely: "2.3 aside stopped" gives version 2.3, not
  // running, policy "no", while a bare "2.3" is running with policy "always".
  ProductContainer c;
  c.version = written.substr(0, written.find(' '));
  // Has to match the name that statistics_system::imageName gives for a version, since the command
  // test compares the two in one list.
  c.name = "quorvel_local_" + c.version;
  c.running = written.find("stopped") == std::string::npos;
  c.restartPolicy = written.find("aside") == std::string::npos ? "always" : "no";
  c.rollbackTarget = written.find("rollback") != std::string::npos;
  c.fid = "F12345";
  c.recordings = "/var/spool/asterisk/monitor";
  return c;
}

Inventory inventory(std::vector<std::string> containers, std::vector<std::string> images) {
  Inventory held;
  for (const std::string& each : containers) held.containers.push_back(made(each));
  held.imageVersions = std::move(images);
  return held;
}

struct Expected {
  // The cases fill these fields by position, so their order is part of every table below; fields
  // left off at the end keep their defaults.
  SwitchPlan::Kind kind = SwitchPlan::Kind::go;
  std::string target = {};
  std::string back = {};  // empty: none
  bool createTarget = false;
  std::vector<std::string> setAside = {};
  std::vector<std::string> removeAfter = {};
  std::vector<std::string> imagesAfter = {};
};

void expectPlan(const SwitchPlan& plan, const Expected& want, const std::string& what) {
  EXPECT_EQ(plan.kind, want.kind) << what;
  // Past the kind, only a plan of kind go is compared. A nothingToDo plan may therefore carry a
  // target that its case does not list, as planUpgrade's does.
  if (plan.kind != want.kind || want.kind != SwitchPlan::Kind::go) return;
  EXPECT_EQ(plan.target, want.target) << what;
  // An absent container is compared as an empty string, which is how Expected writes "none".
  EXPECT_EQ(plan.back ? plan.back->version : "", want.back) << what;
  EXPECT_EQ(plan.createTarget, want.createTarget) << what;
  EXPECT_EQ(plan.setAside, want.setAside) << what;
  EXPECT_EQ(plan.removeAfter, want.removeAfter) << what;
  EXPECT_EQ(plan.imagesAfter, want.imagesAfter) << what;
}

using Kind = SwitchPlan::Kind;
const std::string k23 = "quorvel_local_2.3";
const std::string k24 = "quorvel_local_2.4";

// Every state that an upgrade to 2.4 can stop in, and what the next one does.
TEST(PlanUpgrade, GoesOnFromWhereverASwitchStood) {
  // `what` is printed with a failure and is the only thing that tells the cases of the loop apart.
  struct Case {
    std::string what;
    std::vector<std::string> containers;
    std::vector<std::string> images;
    Expected want;
  };
  // The cases follow one upgrade step by step, and setAside shrinks as it advances. With "2.3
  // aside" still running, 2.3 is listed to be stopped again; with "2.3 aside stopped" the list is
  // empty, yet 2.3 remains in removeAfter. In the last case 2.3 is stopped but has policy
  // "always", so it counts as possibly in service and is set aside.
  for (const Case& each : std::vector<Case>{
           {"nothing installed", {}, {}, {Kind::noInstallation, "", ""}},
           {"2.4 in service alone", {"2.4"}, {"2.3", "2.4"}, {Kind::nothingToDo, "", ""}},
           {"2.3 in service, older images",
            {"2.3"},
            {"2.1", "2.2", "2.3", "2.4"},
            {Kind::go, "2.4", "2.3", true, {k23}, {k23}, {"2.1", "2.2"}}},
           {"killed after creating 2.4",
            {"2.3", "2.4 stopped"},
            {"2.3", "2.4"},
            {Kind::go, "2.4", "2.3", false, {k23}, {k23}}},
           {"killed after setting 2.3 aside, before stopping it",
            {"2.3 aside", "2.4 stopped"},
            {"2.3", "2.4"},
            {Kind::go, "2.4", "2.3", false, {k23}, {k23}}},
           {"killed between stopping 2.3 and the health check",
            {"2.3 aside stopped", "2.4 stopped"},
            {"2.3", "2.4"},
            {Kind::go, "2.4", "2.3", false, {}, {k23}}},
           {"killed during the health check",
            {"2.3 aside stopped", "2.4"},
            {"2.3", "2.4"},
            {Kind::go, "2.4", "2.3", false, {}, {k23}}},
           {"killed after going back had removed 2.4",
            {"2.3 aside stopped"},
            {"2.3"},
            {Kind::go, "2.4", "2.3", true, {}, {k23}}},
           {"two containers in service", {"2.2", "2.3", "2.4 stopped"}, {}, {Kind::unclear}},
           {"a rollback from 2.4 to 2.3 stopped half-way",
            {"2.3 rollback stopped", "2.4 aside stopped"},
            {"2.3", "2.4"},
            {Kind::go, "2.4", "2.3", false, {k23}, {k23}}},
       }) {
    // The target is 2.4 in every case, so "2.4" among the containers means that the target's
    // container exists and createTarget is false.
    expectPlan(planUpgrade(inventory(each.containers, each.images), "2.4"), each.want, each.what);
  }
}

TEST(PlanRollback, GoesBackToTheKeptVersionOrUndoesAHalfMadeSwitch) {
  struct Case {
    std::string what;
    std::vector<std::string> containers;
    std::vector<std::string> images;
    Expected want;
  };
  // The two-container cases pass through the planner's three tests in turn. "2.3 rollback stopped"
  // is picked by its label, "2.3 aside stopped" by its policy, and "2.3" beside "2.4 stopped"
  // because it alone runs. With both running and neither marked, no test separates them and the
  // plan is unclear. With two kept versions it is the images 2.2 and 2.3 that leave the choice
  // open.
  for (const Case& each : std::vector<Case>{
           {"nothing installed", {}, {}, {Kind::noInstallation}},
           {"no previous version", {"2.4"}, {"2.4"}, {Kind::nothingToDo}},
           {"after an upgrade",
            {"2.4"},
            {"2.3", "2.4"},
            {Kind::go, "2.3", "2.4", true, {k24}, {k24}, {"2.4"}}},
           {"an upgrade killed between stopping 2.3 and the health check",
            {"2.3 aside stopped", "2.4 stopped"},
            {"2.3", "2.4"},
            {Kind::go, "2.3", "2.4", false, {k24}, {k24}, {"2.4"}}},
           {"an upgrade killed before setting 2.3 aside",
            {"2.3", "2.4 stopped"},
            {"2.3", "2.4"},
            {Kind::go, "2.3", "2.4", false, {k24}, {k24}, {"2.4"}}},
           {"a rollback killed after stopping 2.4",
            {"2.3 rollback stopped", "2.4 aside stopped"},
            {"2.3", "2.4"},
            {Kind::go, "2.3", "2.4", false, {}, {k24}, {"2.4"}}},
           {"two kept versions", {"2.4"}, {"2.2", "2.3", "2.4"}, {Kind::unclear}},
           {"two in service", {"2.3", "2.4"}, {"2.3", "2.4"}, {Kind::unclear}},
       }) {
    expectPlan(planRollback(inventory(each.containers, each.images)), each.want, each.what);
  }
}

// The plan's commands: never two containers in service on the port at once,
// the one left stopped only after its restart policy is "no".
TEST(SwitchCommands, SetAsideBeforeTheTargetStartsAndRemoveOnlyAfter) {
  // Image 2.4 is not in the inventory, and the plan is made all the same: a missing target image
  // does not change it. Image 2.2 is neither the target nor the version left, so it ends in the
  // rmi.
  const SwitchPlan plan = planUpgrade(inventory({"2.3"}, {"2.2", "2.3"}), "2.4");
  const Deployment deployment{
      .fid = "F12345", .localIP = "192.0.2.1", .path2records = "/rec", .version = "2.4"};
  // The whole list is compared, order included. The new container is created first but not
  // started, so 2.3 can serve until its stop, and the start follows at once.
  const std::vector<std::vector<std::string>> want = {
      {"create", "--name=quorvel_local_2.4", "-p", "8768:80", "-v",
       "/rec:/var/www/html/public/user/F12345/some/path/to/files/", "--restart=always",
       "quorvel_local_2.4"},
      {"update", "--restart=no", k23},
      {"stop", k23},
      {"start", k24},
      {"rm", "-f", k23},
      {"rmi", "quorvel_local_2.2"},
  };
  EXPECT_EQ(switchCommands(plan, deployment, false), want);
  // Only the creation differs with `rollback` set, so this part looks at the first command alone.
  std::vector<std::vector<std::string>> back = switchCommands(
      planRollback(inventory({"2.4"}, {"2.3", "2.4"})),
      {.fid = "F12345", .localIP = "", .path2records = "/rec", .version = "2.3"}, true);
  ASSERT_FALSE(back.empty());
  // The label is the last option, just before the image name: docker reads what follows the image
  // as the container's command.
  EXPECT_EQ(back.front()[back.front().size() - 2], "--label=zorvak.switch=rollback");
}

TEST(VersionOfName, OnlyTheProductsNames) {
  EXPECT_EQ(versionOfName("quorvel_local_2.3"), "2.3");
  // The engine writes names with a leading slash, which is dropped; a hyphen and an underscore may
  // be part of a version.
  EXPECT_EQ(versionOfName("/quorvel_local_2.3-rc_1"), "2.3-rc_1");
  // A bare prefix has no version, and the next two names fail for a slash inside the version and
  // for a prefix that is not at the start.
  EXPECT_EQ(versionOfName("quorvel_local_"), std::nullopt);
  EXPECT_EQ(versionOfName("quorvel_local_2.3/x"), std::nullopt);
  EXPECT_EQ(versionOfName("my_quorvel_local_2.3"), std::nullopt);
  EXPECT_EQ(versionOfName("nginx"), std::nullopt);
}

TEST(ParseContainers, ReadsTheEnginesInspection) {
  // The second entry is another product's and lacks most fields, so it must be skipped without
  // failing the rest. The third has null labels and no mounts, which must read as no rollback
  // label.
  const std::string inspected = R"([
    {"Name": "/quorvel_local_2.3", "Created": "2027-01-04T10:00:00Z",
     "State": {"Running": false, "Status": "exited"},
     "HostConfig": {"RestartPolicy": {"Name": "no", "MaximumRetryCount": 0}},
     "Config": {"Labels": {"zorvak.switch": "rollback"}},
     "Mounts": [{"Type": "bind", "Source": "/var/spool/asterisk/monitor",
                 "Destination": "/var/www/html/public/user/F12345/some/path/to/files"}]},
    {"Name": "/other", "State": {"Running": true}},
    {"Name": "/quorvel_local_2.4", "State": {"Running": true},
     "HostConfig": {"RestartPolicy": {"Name": "always"}}, "Config": {"Labels": null}}
  ])";
  Result<std::vector<ProductContainer>> parsed = parseContainers(inspected);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  // Stops here on a wrong count, before the indexing below.
  ASSERT_EQ(parsed->size(), 2u);
  const ProductContainer& old = (*parsed)[0];
  EXPECT_EQ(old.name, k23);
  EXPECT_FALSE(old.running);
  EXPECT_TRUE(old.setAside());
  EXPECT_TRUE(old.rollbackTarget);
  // The fid appears only in the mount's destination, and the recordings directory is the source of
  // the same mount.
  EXPECT_EQ(old.fid, "F12345");
  EXPECT_EQ(old.recordings, "/var/spool/asterisk/monitor");
  const ProductContainer& now = (*parsed)[1];
  EXPECT_TRUE(now.running);
  EXPECT_FALSE(now.setAside());
  EXPECT_FALSE(now.rollbackTarget);
  // Text that is not JSON, such as a message of the client, is an error and not an empty list.
  EXPECT_FALSE(parseContainers("Error: No such container").ok());
}

}  // namespace
}  // namespace container
