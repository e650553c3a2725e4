// The stand-in vendor service and download site as the stand-in program runs
// them: a real HTTPS server on loopback that answers the version request and
// the company and administrator requests from fixture records or dictated
// replies, the download site's archive paths, and any other path a test set a
// reply for; it logs every request it receives.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "error.h"
#include "standin/values.h"

namespace httplib {
class Request;
class Response;
class SSLServer;
}  // namespace httplib

namespace standin {

// The options of a listening socket of the stand-in program: SO_REUSEADDR only,
// so that a port left in TIME_WAIT can be taken again at once. The HTTP
// library's own default adds SO_REUSEPORT, with which a second stand-in on a
// port already taken would share its connections without a word.
void reuseAddressOnly(int socket);

class ServiceServer {
 public:
  ServiceServer();
  ~ServiceServer();  // stops
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // Fixtures and dictated replies; callable at any time.
  void addCustomer(const std::string& fid, Customer customer);
  // Each request to that service takes the next queued reply; with none
  // queued the fixtures answer.
  void queueReply(Service service, Reply reply);
  // How to answer the decoded path, whatever the method (paths never set, and
  // not the vendor's, answer 404 Not Found).
  void serve(const std::string& path, PathReply reply);
  void serve(const std::string& path, ArchiveReply reply);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  void clearRequests();

  // Called once each reply is sent; set before start().
  using Logger =
      std::function<void(const std::string& method, const std::string& path, int status)>;
  void setLogger(Logger logger) { logger_ = std::move(logger); }

  // Binds, then serves from a thread of its own; gives the port it listens on.
  // Fails when the port cannot be bound or the certificate cannot be loaded.
  Result<int> start(const Options& options);
  void stop();

 private:
  using PathAnswer = std::variant<PathReply, ArchiveReply>;

  void registerRoutes(httplib::SSLServer& server);
  void answerVersion(const httplib::Request& request, httplib::Response& response);
  void answerCompany(const httplib::Request& request, httplib::Response& response);
  void answerPath(const httplib::Request& request, httplib::Response& response);
  std::optional<Reply> takeQueued(Service service);
  void record(const httplib::Request& request);

  Logger logger_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Customer> customers_;
  std::map<Service, std::deque<Reply>> queued_;
  std::map<std::string, PathAnswer> paths_;
  std::vector<RecordedRequest> log_;
};

}  // namespace standin
