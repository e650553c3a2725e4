// The upgrade of an installation to the version the vendor names, its check,
// and the rollback to the version kept: flows of their own beside the run's,
// made of the same steps. Which containers and images are the product's, and
// what a switch does with them, is decided in container/switch_plan.h.
#pragma once

#include <chrono>

#include "flow.h"

// --upgrade: the database brought to what the run leaves, the new image loaded
// before anything is stopped, the switch, the health check; 0 when the new
// version is healthy or there was nothing to do, 1 when it was rolled back,
// blocked or failed (the result document tells which).
int runUpgrade(Mode mode, const Driven& driven, std::chrono::seconds healthTimeout);

// --check --upgrade: what the upgrade needs, read without changing anything,
// and its plan; 0 when nothing stops it.
int runUpgradeCheck(Mode mode, const Driven& driven);

// --rollback: back to the version kept, checked the same way; 0 when it is
// healthy or there is no version to go back to.
int runRollback(const Driven& driven, std::chrono::seconds healthTimeout);
