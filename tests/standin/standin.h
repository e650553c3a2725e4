// The stand-in vendor service of the test bench: a real HTTPS server on
// loopback that answers the version request and the company and administrator
// requests from fixture records, lets a test dictate replies (for the vendor's
// services, and for any path of the test's own), and logs every request it
// receives. The download site answers on the same server (download_site.h).
//
// The server runs in a child process of its own, the stand-in program,
// started with the service and ended with it; every call below returns once
// that program has applied it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "standin/values.h"

namespace standin {

class StandinProcess;

class StandinService {
 public:
  // Starts the stand-in program; the server listens from start() on.
  explicit StandinService(Options options = defaultOptions());
  ~StandinService();  // stops, and ends the program
  StandinService(const StandinService&) = delete;
  StandinService& operator=(const StandinService&) = delete;

  // Fixtures and dictated replies; callable at any time.
  void addCustomer(const std::string& fid, Customer customer);
  // Queues a reply: each request to that service takes the next queued reply;
  // with none queued the fixtures answer.
  void queueReply(Service service, Reply reply);
  // How to answer the decoded `path` (any method): a test's own route.
  void serve(const std::string& path, PathReply reply);

  // Every request received so far, in arrival order (all paths).
  std::vector<RecordedRequest> requests() const;
  // Only those whose decoded path is `path`.
  std::vector<RecordedRequest> requestsTo(std::string_view path) const;
  void clearRequests();

  // Binds, then serves. Fails when the port cannot be bound, the certificate
  // cannot be loaded or the stand-in program did not start.
  Status start();
  void stop();
  int port() const { return options_.port; }
  // "https://127.0.0.1:<port>"
  std::string baseUrl() const;

 private:
  friend class DownloadSite;

  Options options_;
  std::unique_ptr<StandinProcess> process_;
  bool running_ = false;
};

}  // namespace standin
