// Whether a version of the statistics system is healthy: its container runs
// and its web interface on this host's port answers http://127.0.0.1:8768/
// with a 2xx or 3xx reply.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.h"

namespace container {

// The web interface's reply status to one GET, or why none came.
Result<long> webInterfaceStatus();

// Whether a reply status shows a web interface that serves.
inline bool healthyStatus(long status) { return status >= 200 && status < 400; }

// Asks the web interface every 100 ms until it answers healthily, the
// container `name` stops running, or `timeout` has passed; the failure says
// which, with the last answer.
Status waitUntilHealthy(const std::string& docker, std::string_view name,
                        std::chrono::milliseconds timeout);

}  // namespace container
