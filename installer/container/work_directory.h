// One installer at a time in a working directory, where the run keeps its log
// and downloads the image archive: an exclusive lock (flock) on the directory
// itself, so that nothing is made there for it. The kernel lets it go when the
// installer ends, however it ends.
#pragma once

#include <optional>
#include <string>

#include "error.h"

namespace container {

// The process that holds the lock on `directory`, as the kernel lists it
// (/proc/locks): its id, or none where the lock is free or the list is not
// readable. Takes nothing.
std::optional<std::string> workDirectoryHolder(const std::string& directory);

// Takes the lock on `directory` for the rest of the process's life (the
// descriptor is closed on exec, so no child holds it). Fails with the run's
// message, naming the process that holds it, when another one does.
Status lockWorkDirectory(const std::string& directory);

}  // namespace container
