#include "container/health.h"

#include <thread>

#include "console/run_log.h"
#include "container/readiness.h"
#include "https/https_client.h"
#include "statistics_system.h"

namespace container {

Result<long> webInterfaceStatus() {
  https::Request request;
  request.url = "http://127.0.0.1:" + std::string(statistics_system::kWebPort) + "/";
  Result<https::Reply> reply = https::fetch(https::Configuration::healthCheck, request);
  if (!reply) return reply.error();
  return reply->head.status;
}

Status waitUntilHealthy(const std::string& docker, std::string_view name,
                        std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  std::string last = "no answer yet";
  for (int attempt = 0;; ++attempt) {
    Result<long> status = webInterfaceStatus();
    if (status && healthyStatus(*status)) {
      console::run_log::write(
          "health", "http://127.0.0.1:" + std::string(statistics_system::kWebPort) + "/ answered " +
                        std::to_string(*status) + " after " + std::to_string(attempt + 1) +
                        " requests");
      return {};
    }
    last = status ? "answered " + std::to_string(*status) : status.error().text;
    // The container's own state every ten requests: one that has exited will not answer.
    if (attempt % 10 == 0) {
      Result<bool> running = containerRunning(docker, name);
      if (running && !*running) {
        return Error{"container " + std::string(name) + " is not running (" + last + ")"};
      }
    }
    if (Clock::now() - started >= timeout) {
      return Error{
          "no healthy answer within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
          " s (" + last + ")"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace container
