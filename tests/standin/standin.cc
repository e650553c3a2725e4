/*
 * Forwards calls as JSON control requests to the child program, which holds the fixtures, the log
 * and the real server. This side keeps only the options and whether the server is running. The
 * program exists from construction on, so fixtures can be set before start().
 */
#include "standin/standin.h"

#include "standin/standin_process.h"
#include "standin/wire.h"

namespace standin {

using nlohmann::json;

StandinService::StandinService(Options options)
    : options_(std::move(options)), process_(std::make_unique<StandinProcess>()) {}

// The program stops the server when it ends.
StandinService::~StandinService() = default;

void StandinService::addCustomer(const std::string& fid, Customer customer) {
  process_->mustCall("/service/customer", {{"fid", bytesJson(fid)}, {"customer", customer}});
}

void StandinService::queueReply(Service service, Reply reply) {
  process_->mustCall("/service/queue", {{"service", service}, {"reply", reply}});
}

void StandinService::serve(const std::string& path, PathReply reply) {
  process_->mustCall("/service/path", {{"path", bytesJson(path)}, {"reply", reply}});
}

std::vector<RecordedRequest> StandinService::requests() const {
  return process_->mustCall("/service/requests").at("requests").get<std::vector<RecordedRequest>>();
}

std::vector<RecordedRequest> StandinService::requestsTo(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  // Fetches the whole log and filters it here; the list is a temporary, so matches can be moved
  // out.
  for (RecordedRequest& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

void StandinService::clearRequests() { process_->mustCall("/service/clear"); }

Status StandinService::start() {
  if (running_) return {};
  Result<json> started = process_->call("/service/start", {{"options", options_}});
  if (!started.ok()) return started.error();
  // Replaces a requested port of 0 with the real one, which port() and baseUrl() then report. A
  // start after stop() asks for that same port again.
  options_.port = started->at("port").get<int>();
  running_ = true;
  return {};
}

void StandinService::stop() {
  if (!running_) return;
  process_->mustCall("/service/stop");
  running_ = false;
}

std::string StandinService::baseUrl() const {
  return options_.host.find(':') == std::string::npos
             ? "https://" + options_.host + ":" + std::to_string(options_.port)
             : "https://[" + options_.host + "]:" + std::to_string(options_.port);
}

}  // namespace standin
