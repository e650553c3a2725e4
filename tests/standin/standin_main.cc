// zorvak-standin: the stand-in vendor service and download site as a program of
// its own.
//
// For the demonstration it knows one customer (its version, company and
// administrator records) and serves one real image archive, on loopback, until
// SIGINT or SIGTERM:
//
//   zorvak-standin --customer FID --version VERSION --archive FILE
//                  [--port PORT] [--cert PEM --key KEY]
//
// The port and the certificate default to those of this build's settings (the
// port of the version service's address, server.pem/server.key beside the CA
// bundle). Each request is logged to standard output.
//
// For the tests it runs as a child of the test process, which drives it over a
// control channel (standin_process.h):
//
//   zorvak-standin --control
//
// It listens for control requests on 127.0.0.1 at a free port, which it prints
// as its first line ("control PORT"), runs the vendor service and download
// site and the CONNECT proxy as they ask, and ends on SIGTERM or SIGINT, or
// when its standard input reaches its end (the test process is gone).
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "standin/proxy_server.h"
#include "standin/service_server.h"
#include "standin/wire.h"

namespace {

constexpr const char* kUsage =
    "usage: zorvak-standin --customer FID --version VERSION --archive FILE\n"
    "                      [--port PORT] [--cert PEM --key KEY]\n"
    "       zorvak-standin --control\n";

// The demonstration customer's company and administrator, as the vendor's
// services send them.
standin::Customer demonstrationCustomer(const std::string& version) {
  return {
      .version = version,
      .companyJson = R"({"status":"success","data":{"id":"1001","title":"ООО \"Демо-Телеком\"",)"
                     R"("description":"Демонстрационная компания","logo":null,"folder":"demo",)"
                     R"("data_reg":"2025-01-15 09:00:00","d_hash":"9e107d9d","d_id":"D-1001"}})",
      .userJson = R"({"status":"success","data":{"id":"1","name":"Анна","surname":"Смирнова",)"
                  R"("email":"admin@demo.zorvak.test",)"
                  R"("password":"$2y$10$Zm9vYmFyYmF6cXV4Lm9yZy5kZW1vLnBhc3N3b3Jk",)"
                  R"("company_id":"1001","data_reg":"2025-01-15 09:05:00","isAdmin":"1"}})",
  };
}

int usage(const char* why) {
  std::fprintf(stderr, "zorvak-standin: %s\n%s", why, kUsage);
  return 2;
}

// SIGINT and SIGTERM, blocked in the calling thread (and so in every thread
// started after), to be taken by sigwait or a signalfd.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

int runDemonstration(std::map<std::string, std::string> args) {
  if (!args.contains("customer") || !args.contains("version") || !args.contains("archive")) {
    return usage("--customer, --version and --archive are required");
  }
  if (args.contains("cert") != args.contains("key")) return usage("give --cert and --key together");

  standin::Options options = standin::defaultOptions();
  if (args.contains("port")) {
    char* end = nullptr;
    long port = std::strtol(args["port"].c_str(), &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return usage("bad --port");
    options.port = static_cast<int>(port);
  }
  if (args.contains("cert")) {
    options.certFile = args["cert"];
    options.keyFile = args["key"];
  }
  const std::string fid = args["customer"];
  std::string shortId = fid;
  if (shortId.starts_with("F")) shortId.erase(0, 1);
  const std::string archive = args["archive"];
  std::error_code error;
  std::uint64_t size = std::filesystem::file_size(archive, error);
  if (error) {
    std::fprintf(stderr, "zorvak-standin: download site: %s: %s\n", archive.c_str(),
                 error.message().c_str());
    return 1;
  }
  if (!std::ifstream(archive, std::ios::binary)) {
    std::fprintf(stderr, "zorvak-standin: download site: cannot read %s\n", archive.c_str());
    return 1;
  }

  sigset_t stopSignals = blockStopSignals();
  standin::ServiceServer service;
  service.addCustomer(fid, demonstrationCustomer(args["version"]));
  service.serve(standin::archivePath(shortId, args["version"]),
                standin::ArchiveReply{.size = size, .file = archive});
  service.setLogger([](const std::string& method, const std::string& path, int status) {
    std::printf("%s %s -> %d\n", method.c_str(), path.c_str(), status);
    std::fflush(stdout);
  });
  Result<int> port = service.start(options);
  if (!port.ok()) {
    std::fprintf(stderr, "zorvak-standin: %s\n", port.error().text.c_str());
    return 1;
  }
  std::printf("zorvak-standin: serving https://%s:%d (customer %s, version %s, archive %s at %s)\n",
              options.host.c_str(), *port, fid.c_str(), args["version"].c_str(), archive.c_str(),
              standin::archivePath(shortId, args["version"]).c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  service.stop();
  std::printf("zorvak-standin: stopped\n");
  return 0;
}

using nlohmann::json;

// Answers POST `path` with what `apply` makes of the request's JSON body; a
// request it cannot read is answered {"error": ...}.
void handle(httplib::Server& control, const std::string& path,
            std::function<json(const json&)> apply) {
  control.Post(path, [apply = std::move(apply)](const httplib::Request& request,
                                                httplib::Response& response) {
    json reply;
    try {
      reply = apply(json::parse(request.body));
    } catch (const std::exception& error) {
      reply = {{"error", std::string("zorvak-standin: bad control request: ") + error.what()}};
    }
    response.set_content(reply.dump(), "application/json");
  });
}

// The control channel's routes over the service and the proxy.
void registerControl(httplib::Server& control, standin::ServiceServer& service,
                     standin::ProxyServer& proxy) {
  const json done = json::object();
  handle(control, "/service/customer", [&service, done](const json& in) {
    service.addCustomer(standin::bytesFrom(in.at("fid")),
                        in.at("customer").get<standin::Customer>());
    return done;
  });
  handle(control, "/service/queue", [&service, done](const json& in) {
    service.queueReply(in.at("service").get<standin::Service>(),
                       in.at("reply").get<standin::Reply>());
    return done;
  });
  handle(control, "/service/path", [&service, done](const json& in) {
    service.serve(standin::bytesFrom(in.at("path")), in.at("reply").get<standin::PathReply>());
    return done;
  });
  handle(control, "/service/archive", [&service, done](const json& in) {
    service.serve(standin::bytesFrom(in.at("path")), in.at("reply").get<standin::ArchiveReply>());
    return done;
  });
  handle(control, "/service/requests", [&service](const json&) {
    return json{{"requests", service.requests()}};
  });
  handle(control, "/service/clear", [&service, done](const json&) {
    service.clearRequests();
    return done;
  });
  handle(control, "/service/start", [&service](const json& in) {
    Result<int> port = service.start(in.at("options").get<standin::Options>());
    return port.ok() ? json{{"port", *port}} : json{{"error", port.error().text}};
  });
  handle(control, "/service/stop", [&service, done](const json&) {
    service.stop();
    return done;
  });
  handle(control, "/proxy/start", [&proxy](const json&) {
    Status started = proxy.start();
    return started.ok() ? json{{"port", proxy.port()}} : json{{"error", started.error().text}};
  });
  handle(control, "/proxy/targets", [&proxy](const json&) {
    return json{{"targets", proxy.targets()}};
  });
  handle(control, "/proxy/refuse", [&proxy, done](const json& request) {
    proxy.refuseFrom(request.at("from").get<size_t>());
    return done;
  });
  handle(control, "/proxy/divert", [&proxy, done](const json& request) {
    proxy.divertFrom(request.at("from").get<size_t>(), request.at("target").get<std::string>());
    return done;
  });
}

// Waits for SIGINT or SIGTERM, or for the end of standard input.
void waitForTheEnd(const sigset_t& stopSignals) {
  int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[256];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  close(signals);
}

int runControlled() {
  sigset_t stopSignals = blockStopSignals();
  standin::ServiceServer service;
  standin::ProxyServer proxy;
  httplib::Server control;
  registerControl(control, service, proxy);
  control.set_socket_options(standin::reuseAddressOnly);
  int port = control.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "zorvak-standin: cannot listen for control on 127.0.0.1\n");
    return 1;
  }
  std::thread controlThread([&control] { control.listen_after_bind(); });
  std::printf("control %d\n", port);
  std::fflush(stdout);

  waitForTheEnd(stopSignals);
  control.stop();
  controlThread.join();
  service.stop();
  proxy.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--control") return runControlled();
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!name.starts_with("--") || i + 1 == argc) return usage("bad arguments");
    args[std::string(name.substr(2))] = argv[++i];
  }
  for (const auto& [name, value] : args) {
    if (name != "customer" && name != "version" && name != "archive" && name != "port" &&
        name != "cert" && name != "key") {
      return usage(("unknown option --" + name).c_str());
    }
  }
  return runDemonstration(std::move(args));
}
