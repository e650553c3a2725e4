// zorvak-standin: the stand-in vendor service and download site as a program of
// its own, for the demonstration. It knows one customer (its version, company
// and administrator records) and serves one real image archive, on loopback,
// until SIGINT or SIGTERM.
//
//   zorvak-standin --customer FID --version VERSION --archive FILE
//                  [--port PORT] [--cert PEM --key KEY]
//
// The port and the certificate default to those of this build's settings (the
// port of the version service's address, server.pem/server.key beside the CA
// bundle). Each request is logged to standard output.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "standin/download_site.h"
#include "standin/standin.h"

namespace {

constexpr const char* kUsage =
    "usage: zorvak-standin --customer FID --version VERSION --archive FILE\n"
    "                      [--port PORT] [--cert PEM --key KEY]\n";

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

}  // namespace

int main(int argc, char** argv) {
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

  // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string fid = args["customer"];
  std::string shortId = fid;
  if (shortId.starts_with("F")) shortId.erase(0, 1);

  standin::StandinService service(options);
  standin::DownloadSite site(service);
  service.addCustomer(fid, demonstrationCustomer(args["version"]));
  if (Status served = site.serveFile(shortId, args["version"], args["archive"]); !served.ok()) {
    std::fprintf(stderr, "zorvak-standin: %s\n", served.error().text.c_str());
    return 1;
  }
  service.server().set_logger([](const httplib::Request& request, const httplib::Response& response) {
    std::printf("%s %s -> %d\n", request.method.c_str(), request.path.c_str(), response.status);
    std::fflush(stdout);
  });
  if (Status started = service.start(); !started.ok()) {
    std::fprintf(stderr, "zorvak-standin: %s\n", started.error().text.c_str());
    return 1;
  }
  std::printf("zorvak-standin: serving %s (customer %s, version %s, archive %s at %s)\n",
              service.baseUrl().c_str(), fid.c_str(), args["version"].c_str(),
              args["archive"].c_str(),
              standin::DownloadSite::archivePath(shortId, args["version"]).c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  service.stop();
  std::printf("zorvak-standin: stopped\n");
  return 0;
}
