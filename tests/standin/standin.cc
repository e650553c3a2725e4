#include "standin/standin.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "settings.h"

namespace standin {
namespace {

// "https://127.0.0.1:18443/api" -> authority "127.0.0.1:18443" and path "/api".
struct UrlParts {
  std::string authority;
  std::string path;
};

UrlParts splitUrl(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), "/"};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A JSON string literal of any bytes (the fixtures' versions are plain text).
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

constexpr const char* kNoRecord = R"({"status":"error","data":false})";

void answer(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  res.set_content(reply.body, reply.contentType.c_str());
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalNoCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  auto found = params.find(std::string(name));
  if (found == params.end()) return std::nullopt;
  return found->second;
}

std::string testCaDir() {
  std::string bundle = settings::caBundle;
  size_t slash = bundle.rfind('/');
  return slash == std::string::npos ? "." : bundle.substr(0, slash);
}

Options optionsWithCertificate(std::string_view name) {
  Options options;
  std::string authority = splitUrl(settings::versionApiUrl).authority;
  options.port = std::atoi(authority.substr(authority.rfind(':') + 1).c_str());
  std::string base = testCaDir() + "/" + std::string(name);
  options.certFile = base + ".pem";
  options.keyFile = base + ".key";
  return options;
}

Options defaultOptions() { return optionsWithCertificate("server"); }

std::string versionPath() { return splitUrl(settings::versionApiUrl).path; }
std::string companyPath() { return splitUrl(settings::companyApiUrl).path; }

StandinService::StandinService(Options options)
    : options_(std::move(options)),
      server_(std::make_unique<httplib::SSLServer>(options_.certFile.c_str(),
                                                   options_.keyFile.c_str())) {
  server_->set_keep_alive_timeout(1);
  // Recorded before the reply is written, so a client that has its reply
  // finds its request in the log.
  server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.target = req.target;
    size_t question = req.target.find('?');
    if (question != std::string::npos) recorded.query = req.target.substr(question + 1);
    recorded.headers.assign(req.headers.begin(), req.headers.end());
    recorded.body = req.body;
    recorded.params.insert(req.params.begin(), req.params.end());
    record(recorded);
  });
  registerVendorRoutes();
}

StandinService::~StandinService() { stop(); }

void StandinService::registerVendorRoutes() {
  server_->Get(versionPath(), [this](const httplib::Request& req, httplib::Response& res) {
    if (auto queued = takeQueued(Service::version)) return answer(res, *queued);
    std::string version;
    {
      std::lock_guard lock(mutex_);
      auto customer = customers_.find(req.get_param_value("fid"));
      if (req.get_param_value("action") == "get_stat_version" && customer != customers_.end() &&
          !customer->second.version.empty()) {
        version = customer->second.version;
      }
    }
    if (version.empty()) return answer(res, Reply{200, R"({"status":"error"})"});
    answer(res, Reply{200, R"({"status":"success","data":)" + jsonString(version) + "}"});
  });

  server_->Post(companyPath(), [this](const httplib::Request& req, httplib::Response& res) {
    const std::string action = req.get_param_value("action");
    const bool user = action == "get_user_fields_for_installer";
    if (auto queued = takeQueued(user ? Service::user : Service::company)) {
      return answer(res, *queued);
    }
    const char* token = user ? settings::userFieldsAuth : settings::companyFieldsAuth;
    if (req.get_param_value("auth") != token ||
        (!user && action != "get_company_fields_for_installer")) {
      return answer(res, Reply{403, kNoRecord});
    }
    std::string body;
    {
      std::lock_guard lock(mutex_);
      auto customer = customers_.find(req.get_param_value("fid"));
      if (customer != customers_.end()) {
        body = user ? customer->second.userJson : customer->second.companyJson;
      }
    }
    answer(res, Reply{200, body.empty() ? kNoRecord : body});
  });
}

void StandinService::addCustomer(const std::string& fid, Customer customer) {
  std::lock_guard lock(mutex_);
  customers_[fid] = std::move(customer);
}

void StandinService::queueReply(Service service, Reply reply) {
  std::lock_guard lock(mutex_);
  queued_[service].push_back(std::move(reply));
}

std::optional<Reply> StandinService::takeQueued(Service service) {
  std::lock_guard lock(mutex_);
  auto& queue = queued_[service];
  if (queue.empty()) return std::nullopt;
  Reply reply = std::move(queue.front());
  queue.pop_front();
  return reply;
}

void StandinService::record(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  log_.push_back(request);
}

std::vector<RecordedRequest> StandinService::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<RecordedRequest> StandinService::requestsTo(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& request : log_) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

void StandinService::clearRequests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void StandinService::mount(const std::function<void(httplib::Server&)>& registerRoutes) {
  registerRoutes(*server_);
}

httplib::Server& StandinService::server() { return *server_; }

Status StandinService::start() {
  if (running_) return {};
  if (!server_->is_valid()) {
    return Error{"stand-in service: cannot load " + options_.certFile + " / " + options_.keyFile};
  }
  if (options_.port == 0) {
    const int port = server_->bind_to_any_port(options_.host);
    if (port < 0) return Error{"stand-in service: cannot listen on " + options_.host};
    options_.port = port;
  } else if (!server_->bind_to_port(options_.host, options_.port)) {
    return Error{"stand-in service: cannot listen on " + options_.host + ":" +
                 std::to_string(options_.port)};
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  running_ = true;
  // stop() only takes effect once the server loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void StandinService::stop() {
  if (!running_) return;
  server_->stop();
  thread_.join();
  running_ = false;
}

std::string StandinService::baseUrl() const {
  return options_.host.find(':') == std::string::npos
             ? "https://" + options_.host + ":" + std::to_string(options_.port)
             : "https://[" + options_.host + "]:" + std::to_string(options_.port);
}

}  // namespace standin
