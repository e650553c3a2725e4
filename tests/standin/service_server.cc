/*
 * Answers HTTPS requests from fixtures that can be changed while the server runs. The version and
 * company handlers take a queued reply first and fall back to customer records; the remaining
 * paths are looked up in a table of set replies. Callers and server threads share the records,
 * queues, table and log under one mutex, held only while data is copied in or out, so a slow body
 * does not hold up other requests. The fixtures and the log outlive a stop, and the server can
 * then be started again.
 */
#include "standin/service_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "settings.h"
#include "standin/archive_pattern.h"

namespace standin {
namespace {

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

// Sent with 403 for a wrong token or action, and with 200 for a customer without a record.
constexpr const char* kNoRecord = R"({"status":"error","data":false})";

void answer(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  res.set_content(reply.body, reply.contentType.c_str());
}

// A body sent piece by piece: its bytes come from `bytes`, from `file` (read as
// it is sent) or from the archive pattern.
struct Body {
  std::uint64_t size = 0;  // announced (unless chunked)
  // When set, the connection is dropped after this many bytes, or at the full size if that comes
  // first.
  std::optional<std::uint64_t> cutAfter = {};
  bool chunked = false;
  std::chrono::milliseconds pause{0};
  std::size_t pieceSize = 16 * 1024;
  // A non-empty file name takes precedence over pattern, and pattern over bytes.
  std::string bytes = {};
  std::string file = {};
  bool pattern = false;
};

// Hands the body to the server piece by piece, stopping where it breaks off.
// Returns false to make the server drop the connection, true when the end is
// reached.
bool sendPieces(const Body& body, std::uint64_t offset, httplib::DataSink& sink) {
  // With size 100, a cutAfter of 40 stops at 40 and one of 500 stops at 100.
  std::uint64_t end = body.cutAfter ? std::min(*body.cutAfter, body.size) : body.size;
  // Holds at least one byte: with an empty buffer count would stay 0 and the loop would never
  // advance.
  std::vector<char> piece(std::max<std::size_t>(body.pieceSize, 1));
  std::ifstream file;
  if (!body.file.empty()) {
    file.open(body.file, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    if (!file) return false;
  }
  while (offset < end) {
    // The pause comes before every piece, the first included, so it also delays the start of the
    // body.
    if (body.pause.count() > 0) std::this_thread::sleep_for(body.pause);
    std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - offset));
    if (file.is_open()) {
      // A file that shrank since it was announced: the connection breaks off.
      if (!file.read(piece.data(), static_cast<std::streamsize>(count))) return false;
    } else if (body.pattern) {
      fillArchive(offset, piece.data(), count);
    } else {
      std::memcpy(piece.data(), body.bytes.data() + offset, count);
    }
    // A failed write means that the client can no longer be reached, so the rest is not produced.
    if (!sink.write(piece.data(), count)) return false;
    offset += count;
  }
  // A set cutAfter ends in a dropped connection even when it is not below the size and all the
  // bytes went out.
  return !body.cutAfter;
}

// The providers run after the request handler has returned, so the lambdas hold their own copy of
// body; a reference would dangle by then.
void provide(httplib::Response& response, const Body& body, const std::string& contentType) {
  if (body.chunked) {
    response.set_chunked_content_provider(contentType,
                                          [body](std::size_t offset, httplib::DataSink& sink) {
                                            if (!sendPieces(body, offset, sink)) return false;
                                            // Writes the closing chunk. It is skipped when the
                                            // body breaks off, which lets the client tell a cut
                                            // body from a complete one.
                                            sink.done();
                                            return true;
                                          });
  } else {
    // Announces the full size even when cutAfter will stop earlier, so the client can see that
    // bytes are missing.
    response.set_content_provider(static_cast<std::size_t>(body.size), contentType,
                                  [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    return sendPieces(body, offset, sink);
                                  });
  }
}

void answerWith(const httplib::Request& request, httplib::Response& response,
                const PathReply& reply) {
  response.status = reply.status;
  if (!reply.location.empty()) response.set_header("Location", reply.location);
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  Body body{.cutAfter = reply.cutAfter,
            .chunked = reply.chunked,
            .pause = reply.pause,
            .bytes = reply.echo ? request.body : reply.body};
  body.size = body.bytes.size();
  // An empty plain reply gets no body and no content type. An empty echo or chunked reply goes on,
  // as its form is part of what was asked for.
  if (body.bytes.empty() && !reply.echo && !reply.chunked) return;
  // Only a cut, chunking or a pause needs a provider; any other body is handed over whole.
  if (!body.cutAfter && !body.chunked && body.pause.count() == 0) {
    response.set_content(body.bytes, reply.contentType.c_str());
    return;
  }
  provide(response, body, reply.contentType);
}

void answerWith(httplib::Response& response, const ArchiveReply& reply) {
  response.status = reply.status;
  if (!reply.location.empty()) response.set_header("Location", reply.location);
  // Any other status goes out without a body, so size, file and the cut settings then have no
  // effect.
  if (reply.status != 200) return;
  provide(response,
          Body{.size = reply.size,
               .cutAfter = reply.cutAfter,
               .chunked = reply.chunked,
               .pause = reply.pause,
               .pieceSize = reply.pieceSize,
               .file = reply.file,
               .pattern = reply.file.empty()},
          "application/gzip");
}

}  // namespace

ServiceServer::ServiceServer() = default;

ServiceServer::~ServiceServer() { stop(); }

void ServiceServer::addCustomer(const std::string& fid, Customer customer) {
  std::lock_guard lock(mutex_);
  customers_[fid] = std::move(customer);
}

void ServiceServer::queueReply(Service service, Reply reply) {
  std::lock_guard lock(mutex_);
  queued_[service].push_back(std::move(reply));
}

void ServiceServer::serve(const std::string& path, PathReply reply) {
  std::lock_guard lock(mutex_);
  paths_[path] = std::move(reply);
}

void ServiceServer::serve(const std::string& path, ArchiveReply reply) {
  std::lock_guard lock(mutex_);
  // Both kinds of reply share one table, so the latest serve() for a path replaces an earlier one
  // of either kind.
  paths_[path] = std::move(reply);
}

std::vector<RecordedRequest> ServiceServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void ServiceServer::clearRequests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::optional<Reply> ServiceServer::takeQueued(Service service) {
  std::lock_guard lock(mutex_);
  auto& queue = queued_[service];
  if (queue.empty()) return std::nullopt;
  Reply reply = std::move(queue.front());
  queue.pop_front();
  return reply;
}

void ServiceServer::record(const httplib::Request& req) {
  RecordedRequest recorded;
  recorded.method = req.method;
  recorded.path = req.path;
  recorded.target = req.target;
  // query keeps the raw text after the first question mark, while params holds the parsed pairs.
  // Without a question mark query stays empty.
  size_t question = req.target.find('?');
  if (question != std::string::npos) recorded.query = req.target.substr(question + 1);
  recorded.headers.assign(req.headers.begin(), req.headers.end());
  recorded.body = req.body;
  recorded.params.insert(req.params.begin(), req.params.end());
  // The lock is taken only after the request has been copied, so large bodies do not hold up other
  // threads.
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(recorded));
}

void ServiceServer::answerVersion(const httplib::Request& req, httplib::Response& res) {
  // A queued reply is used up before the action or customer is looked at, so even a malformed
  // request takes one.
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
  // A wrong action, an unknown customer and an empty version all end in this same reply, with
  // status 200.
  if (version.empty()) return answer(res, Reply{200, R"({"status":"error"})"});
  answer(res, Reply{200, R"({"status":"success","data":)" + jsonString(version) + "}"});
}

void ServiceServer::answerCompany(const httplib::Request& req, httplib::Response& res) {
  const std::string action = req.get_param_value("action");
  const bool user = action == "get_user_fields_for_installer";
  // One path serves both services and the action tells them apart. Every action other than the
  // user one counts as company here, so an unknown action can use up a queued company reply before
  // the check below rejects it.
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
}

void ServiceServer::answerPath(const httplib::Request& request, httplib::Response& response) {
  std::optional<PathAnswer> found;
  {
    std::lock_guard lock(mutex_);
    auto path = paths_.find(request.path);
    // Copied under the lock and answered outside it, so serve() may replace the entry while this
    // body is still being sent.
    if (path != paths_.end()) found = path->second;
  }
  if (!found) {
    response.status = 404;
    return;
  }
  if (const auto* reply = std::get_if<PathReply>(&*found)) {
    answerWith(request, response, *reply);
  } else {
    answerWith(response, std::get<ArchiveReply>(*found));
  }
}

void ServiceServer::registerRoutes(httplib::SSLServer& server) {
  server.set_keep_alive_timeout(1);
  // Recorded before the reply is written, so a client that has its reply
  // finds its request in the log.
  server.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response&) { record(req); });
  // The library tries handlers in the order of registration, so the two vendor routes must come
  // before the ".*" ones, which would otherwise take their requests.
  server.Get(versionPath(), [this](const httplib::Request& req, httplib::Response& res) {
    answerVersion(req, res);
  });
  server.Post(companyPath(), [this](const httplib::Request& req, httplib::Response& res) {
    answerCompany(req, res);
  });
  auto anyPath = [this](const httplib::Request& req, httplib::Response& res) {
    answerPath(req, res);
  };
  server.Get(".*", anyPath);
  server.Post(".*", anyPath);
  server.Put(".*", anyPath);
  server.Patch(".*", anyPath);
  server.Delete(".*", anyPath);
  server.Options(".*", anyPath);
  if (logger_) {
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      logger_(req.method, req.path, res.status);
    });
  }
}

void reuseAddressOnly(int socket) {
  int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Result<int> ServiceServer::start(const Options& options) {
  if (server_) return Error{"stand-in service: already started"};
  // Stays in a local until the port is bound, so a failed start leaves server_ empty and start()
  // can be called again.
  auto server =
      std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
  if (!server->is_valid()) {
    return Error{"stand-in service: cannot load " + options.certFile + " / " + options.keyFile};
  }
  registerRoutes(*server);
  server->set_socket_options(reuseAddressOnly);
  int port = options.port;
  // Port 0 asks for any free port, and the assignment inside the condition stores the one
  // obtained; it is then returned in place of the 0.
  bool bound = port == 0 ? (port = server->bind_to_any_port(options.host)) > 0
                         : server->bind_to_port(options.host, port);
  if (!bound) {
    return Error{"stand-in service: cannot listen on " + options.host + ":" +
                 std::to_string(options.port)};
  }
  // Must be set before the thread starts, because the thread reads server_.
  server_ = std::move(server);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the server loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

void ServiceServer::stop() {
  if (!server_) return;
  server_->stop();
  // listen_after_bind() uses the server until it returns, so the thread has to be joined before
  // the server is destroyed.
  thread_.join();
  server_.reset();
}

}  // namespace standin
