/*
 * Controls the proxy through calls to its own process; a non-null process_ means it is running,
 * which refuseFrom() and divertFrom() require.
 */
#include "standin/connect_proxy.h"

#include "standin/standin_process.h"

namespace standin {

ConnectProxy::ConnectProxy() = default;

// Defined here because unique_ptr needs the complete StandinProcess to delete it.
ConnectProxy::~ConnectProxy() = default;

Status ConnectProxy::start() {
  if (process_) return {};
  auto process = std::make_unique<StandinProcess>();
  Result<nlohmann::json> started = process->call("/proxy/start");
  if (!started.ok()) return started.error();
  port_ = started->at("port").get<int>();
  // Stored only after success, so a failed start() can be tried again.
  process_ = std::move(process);
  return {};
}

void ConnectProxy::stop() {
  if (!process_) return;
  // Fetched before the reset, since targets() has to ask the live process.
  targetsAtStop_ = targets();
  process_.reset();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::targets() const {
  if (!process_) return targetsAtStop_;
  return process_->mustCall("/proxy/targets").at("targets").get<std::vector<std::string>>();
}

void ConnectProxy::refuseFrom(size_t first) {
  process_->mustCall("/proxy/refuse", {{"from", first}});
}

void ConnectProxy::divertFrom(size_t first, std::string target) {
  process_->mustCall("/proxy/divert", {{"from", first}, {"target", std::move(target)}});
}

}  // namespace standin
