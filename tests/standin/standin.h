// The stand-in vendor service of the test bench: a real HTTPS server on
// loopback that answers the version request and the company and administrator
// requests from fixture records, lets a test dictate replies, and logs every
// request it receives. Other routes (the download site) mount on the same server.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "error.h"

namespace httplib {
class Server;
}

namespace standin {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path, without the query
  std::string target;  // raw request target as sent: path and query, still encoded
  std::string query;   // raw query: the part of target after '?', still encoded
  std::vector<std::pair<std::string, std::string>> headers;  // in no particular order
  std::string body;                                          // raw body
  // Decoded query and form fields (the service looks customers up by "fid").
  std::multimap<std::string, std::string> params;

  // Value of the first header of that name (any letter case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Value of the first decoded param of that name, or nullopt.
  std::optional<std::string> param(std::string_view name) const;
};

// What the service knows about one customer identifier: the bodies of its
// three replies. An empty text means "no such customer" for that service,
// which then answers {"status":"error"}.
struct Customer {
  std::string version = {};      // the version text, sent as {"status":"success","data":<version>}
  std::string companyJson = {};  // the whole company reply body
  std::string userJson = {};     // the whole administrator reply body
};

// A reply a test dictates for the next request to one service.
struct Reply {
  Reply(int status = 200, std::string body = "", std::string contentType = "application/json",
        std::string location = "")
      : status(status),
        body(std::move(body)),
        contentType(std::move(contentType)),
        location(std::move(location)) {}

  int status;
  std::string body;
  std::string contentType;
  std::string location;  // set: sent as the Location header (for a redirect status)
};

enum class Service { version, company, user };

// Where the server listens and which certificate it shows.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port, chosen when the service starts
  std::string certFile;
  std::string keyFile;
};

// Options from the test build's settings: the port of settings::versionApiUrl,
// server.pem/server.key beside settings::caBundle.
Options defaultOptions();
// The same, showing another certificate of the test CA directory, by its base
// name ("rogue", "other-host"): <dir>/<name>.pem and <dir>/<name>.key.
Options optionsWithCertificate(std::string_view name);
// Directory of settings::caBundle.
std::string testCaDir();

// The paths the service answers on, from the test build's settings: the path
// of settings::versionApiUrl ("/api") and of settings::companyApiUrl.
std::string versionPath();
std::string companyPath();

class StandinService {
 public:
  explicit StandinService(Options options = defaultOptions());
  ~StandinService();  // stops
  StandinService(const StandinService&) = delete;
  StandinService& operator=(const StandinService&) = delete;

  // Fixtures and dictated replies; callable at any time.
  void addCustomer(const std::string& fid, Customer customer);
  // Queues a reply: each request to that service takes the next queued reply;
  // with none queued the fixtures answer.
  void queueReply(Service service, Reply reply);

  // Every request received so far, in arrival order (all routes, mounted ones too).
  std::vector<RecordedRequest> requests() const;
  // Only those whose decoded path is `path`.
  std::vector<RecordedRequest> requestsTo(std::string_view path) const;
  void clearRequests();

  // Lets other code register routes on the same server; call before start().
  // The server's post-routing handler keeps the request log: leave it in place.
  void mount(const std::function<void(httplib::Server&)>& registerRoutes);
  httplib::Server& server();

  // Binds, then serves from a thread of its own. Fails when the port cannot be
  // bound or the certificate cannot be loaded.
  Status start();
  void stop();
  int port() const { return options_.port; }
  // "https://127.0.0.1:<port>"
  std::string baseUrl() const;

 private:
  void registerVendorRoutes();
  std::optional<Reply> takeQueued(Service service);
  void record(const RecordedRequest& request);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Customer> customers_;
  std::map<Service, std::deque<Reply>> queued_;
  std::vector<RecordedRequest> log_;
  bool running_ = false;
};

}  // namespace standin
