/*
 * Checks https::send() and https::fetch() by running real transfers against local servers and
 * comparing what the client hands over with what the server or proxy recorded. serveTestPaths()
 * registers the routes, the service is started, get() collects one transfer into a Seen, and the
 * assertions then read that record and the service's list of requests. The parameterised cases run
 * once for vendorRequests and once for download; limits and proxy rules that differ between the
 * two have tests of their own. Proxy tests change the environment inside support::runCaptured()
 * and pass their outcome back as printed text. The health check talks to a plain httplib server
 * instead, since its configuration takes http only.
 */
#include "https/https_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

#include <thread>

#include "standin/connect_proxy.h"
#include "standin/standin.h"
#include "support/capture.h"

namespace https {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Configuration; elsewhere a failing parameterised test would show the enum's raw value instead
// of its name.
void PrintTo(Configuration configuration, std::ostream* os) {
  *os << (configuration == Configuration::download       ? "download"
          : configuration == Configuration::healthCheck ? "healthCheck"
                                                        : "vendorRequests");
}
}  // namespace https

namespace {

using https::Configuration;

// Paths of the raw behaviours a transfer must cope with, beside the vendor routes.
void serveTestPaths(standin::StandinService& service) {
  using standin::PathReply;
  service.serve("/plain", PathReply{.body = "hello"});
  service.serve("/missing", PathReply{.status = 404, .body = "not here"});
  // A 204 carries no body, so this route shows that the head is handed over even when no body byte
  // ever follows.
  service.serve("/empty", PathReply{.status = 204});
  service.serve("/large", PathReply{.contentType = "application/octet-stream",
                                    .body = std::string(200 * 1024, 'x')});
  // The relative location is resolved against the request's own URL, so the second request stays
  // on https and on the same service.
  service.serve("/redirect", PathReply{.status = 302, .location = "/plain"});
  service.serve("/redirect-to-http",
                PathReply{.status = 302, .location = "http://127.0.0.1:1/plain"});
  // Redirects to itself without end, so nothing but the client's redirect limit can finish the
  // transfer.
  service.serve("/loop", PathReply{.status = 302, .location = "/loop"});
  // Announces 100 bytes and sends 10 before closing the connection.
  service.serve("/cut", PathReply{.contentType = "application/octet-stream",
                                  .body = "0123456789" + std::string(90, '-'),
                                  .cutAfter = 10});
  // A chunked body that stops before its last chunk.
  service.serve("/cut-chunked", PathReply{.contentType = "application/octet-stream",
                                          .body = "0123456789" + std::string(90, '-'),
                                          .cutAfter = 10,
                                          .chunked = true});
}

// What the two handlers of one transfer observed. Nothing resets it, so each transfer needs a
// fresh one, or heads and bytes of two replies would mix.
struct Seen {
  // A list rather than a single head, so that a head handed over twice, for example a redirect's
  // as well as the final one, shows up as a size other than 1.
  std::vector<https::ReplyHead> heads;
  std::string body;
  size_t largestChunk = 0;
  size_t chunks = 0;
  // Set when a chunk arrives while heads is still empty, and never cleared, so one early chunk is
  // enough to fail the check.
  bool bodyBeforeHead = false;
};

// Sends a GET and records it in seen. Both handlers return an empty Status, so an error coming
// back from here stems from the transfer itself and not from a handler. They hold seen by
// reference, which works because send() has finished with them when it returns.
Status get(Configuration configuration, const std::string& url, Seen& seen) {
  https::Request request;
  request.url = url;
  return https::send(
      configuration, request,
      [&](const https::ReplyHead& head) {
        seen.heads.push_back(head);
        return Status{};
      },
      [&](std::string_view chunk) {
        if (seen.heads.empty()) seen.bodyBeforeHead = true;
        seen.body.append(chunk);
        seen.largestChunk = std::max(seen.largestChunk, chunk.size());
        ++seen.chunks;
        return Status{};
      });
}

// GoogleTest builds a new fixture for each test and parameter, so every run has its own service
// and its own request list. Counts such as the 11 requests to /loop depend on that.
class HttpsClientTest : public ::testing::TestWithParam<Configuration> {
 protected:
  void SetUp() override {
    serveTestPaths(service_);
    Status started = service_.start();
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test goes on to use a
    // service that did not start.
    ASSERT_TRUE(started.ok()) << started.error().text;
  }
  std::string url(const std::string& path) const { return service_.baseUrl() + path; }

  standin::StandinService service_;
};

// healthCheck is left out on purpose: these tests use https URLs and expect redirects to be
// followed, and that configuration does neither.
INSTANTIATE_TEST_SUITE_P(BothConfigurations, HttpsClientTest,
                         ::testing::Values(Configuration::vendorRequests, Configuration::download),
                         [](const auto& info) {
                           // GoogleTest builds the test's name from this text, so it must be
                           // unique among the parameters and hold no blanks or punctuation.
                           return info.param == Configuration::download ? "download"
                                                                        : "vendorRequests";
                         });

// The /redirect case expects a single head with 200, so the intermediate 302 must not reach the
// handler. The /missing case shows that a 404 is a normal reply to send(): the status is ok and
// the error page arrives as the body.
TEST_P(HttpsClientTest, FinalReplyHeadComesOnceBeforeItsBody) {
  struct Case {
    std::string path;
    long status;
    std::string statusLine;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{"/plain", 200, "200 OK", "hello"},
                                         {"/missing", 404, "404 Not Found", "not here"},
                                         {"/empty", 204, "204 No Content", ""},
                                         {"/redirect", 200, "200 OK", "hello"}}) {
    SCOPED_TRACE(c.path);
    Seen seen;
    Status status = get(GetParam(), url(c.path), seen);
    ASSERT_TRUE(status.ok()) << status.error().text;
    // Fatal, unlike the checks after it, because they index heads[0].
    ASSERT_EQ(seen.heads.size(), 1u);
    EXPECT_EQ(seen.heads[0].status, c.status);
    EXPECT_EQ(seen.heads[0].statusLine, c.statusLine);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_FALSE(seen.bodyBeforeHead);
  }
}

// The handler's text must come back exactly as it was given, without the prefix naming method and
// URL that transport errors carry. This is how a caller can turn an unwanted status into its own
// message before any body byte is delivered.
TEST_P(HttpsClientTest, HeadHandlerErrorStopsBeforeTheBodyAndIsReturned) {
  https::Request request;
  request.url = url("/missing");
  bool bodySeen = false;
  Status status = https::send(
      GetParam(), request,
      [](const https::ReplyHead& head) { return Status(Error{"refused " + head.statusLine}); },
      [&](std::string_view) {
        bodySeen = true;
        return Status{};
      });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "refused 404 Not Found");
  EXPECT_FALSE(bodySeen);
}

// The 200 KiB body cannot fit in one chunk of at most 32 KiB, so a count of 1 shows that the
// handler is not called again once it has failed.
TEST_P(HttpsClientTest, BodyHandlerErrorAbortsAndIsReturned) {
  https::Request request;
  request.url = url("/large");
  int chunks = 0;
  Status status = https::send(
      GetParam(), request, [](const https::ReplyHead&) { return Status{}; },
      [&](std::string_view) {
        ++chunks;
        return Status(Error{"disk full"});
      });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "disk full");
  EXPECT_EQ(chunks, 1);
}

// Covers both ways a reply can end early: fewer bytes than Content-Length announced, and a chunked
// body without its last chunk. The head and the first bytes have been handed over by then, so a
// caller that writes the body out must still look at the final status.
TEST_P(HttpsClientTest, BodyCutShortIsAnErrorNamingTheUrl) {
  for (const std::string path : {"/cut", "/cut-chunked"}) {
    SCOPED_TRACE(path);
    Seen seen;
    Status status = get(GetParam(), url(path), seen);
    ASSERT_FALSE(status.ok());
    // rfind() with position 0 can match only at index 0, which makes this a "starts with" test.
    EXPECT_EQ(status.error().text.rfind("Get \"" + url(path) + "\": ", 0), 0u)
        << status.error().text;
    ASSERT_EQ(seen.heads.size(), 1u);
    EXPECT_NE(status.error().text.find("Transferred a partial file"), std::string::npos);
    EXPECT_EQ(seen.heads[0].status, 200);
    // The route's full body is ten digits and 90 dashes; just the ten digits sent before the cut
    // may appear.
    EXPECT_EQ(seen.body, "0123456789");
  }
}

TEST_P(HttpsClientTest, RedirectsOnlyToHttpsAndAtMostTen) {
  for (const std::string path : {"/redirect-to-http", "/loop"}) {
    SCOPED_TRACE(path);
    Seen seen;
    Status status = get(GetParam(), url(path), seen);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text.rfind("Get \"" + url(path) + "\": ", 0), 0u)
        << status.error().text;
    // A redirect that is refused or exceeds the limit leaves no final reply, so the 302 heads seen
    // on the way are not handed over.
    EXPECT_TRUE(seen.heads.empty());
  }
  EXPECT_EQ(service_.requestsTo("/loop").size(), 11u);  // the first request and 10 redirects
}

TEST_P(HttpsClientTest, UnreachableServerIsATransportErrorNamingTheUrl) {
  // The service is stopped, yet url() is still used below: the test needs an address that was
  // valid a moment ago and has no listener now.
  service_.stop();
  Seen seen;
  Status status = get(GetParam(), url("/plain"), seen);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(
      status.error().text.rfind("Get \"" + url("/plain") + "\": Couldn't connect to server", 0), 0u)
      << status.error().text;
  EXPECT_TRUE(seen.heads.empty());
}

TEST_P(HttpsClientTest, PostSendsItsBodyWithItsLengthAndTheGivenHeaders) {
  service_.serve("/echo", standin::PathReply{.echo = true});
  https::Request request;
  request.method = "POST";
  request.url = url("/echo");
  request.headers = {"Accept: application/json", "X-Probe: 1"};
  // The explicit length keeps the NUL byte: "a=1&b=" is 6 bytes, the NUL 1 and "two" 3, which
  // gives the 10 expected in Content-Length. Without it the string would end at the NUL, and a
  // client that measured the body as a C string would go unnoticed.
  request.body = std::string("a=1&b=\0two", 10);
  Result<https::Reply> reply = https::fetch(GetParam(), request);
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply->body, request.body);
  auto seen = service_.requestsTo("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Length"), "10");
  // libcurl sends an Accept header of its own by default; the given one has to replace it.
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("X-Probe"), "1");
}

// 307 keeps the method and the body.
TEST_P(HttpsClientTest, PostRedirectedBy307KeepsItsMethodAndBody) {
  // The status matters: by default libcurl turns a POST into a GET after a 301, 302 or 303, while
  // a 307 requires the same method and body to be sent again.
  service_.serve("/moved", standin::PathReply{.status = 307, .location = "/echo"});
  service_.serve("/echo", standin::PathReply{.echo = true});
  https::Request request;
  request.method = "POST";
  request.url = url("/moved");
  request.body = "auth=token&fid=F1";
  Result<https::Reply> reply = https::fetch(GetParam(), request);
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply->body, request.body);
  auto echoed = service_.requestsTo("/echo");
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].method, "POST");
  EXPECT_EQ(echoed[0].body, request.body);
}

// The 32 KiB limit belongs to the download configuration alone, hence a test outside the
// parameterised suite.
TEST(HttpsClientDownload, DeliversTheBodyInChunksOfAtMost32KiB) {
  standin::StandinService service;
  serveTestPaths(service);
  ASSERT_TRUE(service.start().ok());
  Seen seen;
  Status status = get(Configuration::download, service.baseUrl() + "/large", seen);
  ASSERT_TRUE(status.ok()) << status.error().text;
  EXPECT_EQ(seen.body, std::string(200 * 1024, 'x'));
  EXPECT_LE(seen.largestChunk, 32u * 1024);
  // 200 / 32 is 6.25, so a body of 200 KiB needs at least 7 chunks when none exceeds 32 KiB.
  EXPECT_GE(seen.chunks, 7u);
}

// For the same route send() returns an error, but fetch() succeeds once a head has arrived and
// reports the break in bodyError. A caller therefore has to check bodyError before it takes the
// body as complete.
TEST(HttpsClientFetch, KeepsTheBytesReadBeforeABreak) {
  standin::StandinService service;
  serveTestPaths(service);
  ASSERT_TRUE(service.start().ok());
  https::Request request;
  request.url = service.baseUrl() + "/cut";
  Result<https::Reply> reply = https::fetch(Configuration::vendorRequests, request);
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply->head.status, 200);
  EXPECT_EQ(reply->body, "0123456789");
  ASSERT_TRUE(reply->bodyError.has_value());
}

// Both configurations must refuse both certificates, so neither may relax the verification on its
// own.
TEST(HttpsClientCertificates, RefusesServersTheTestCaDoesNotVouchFor) {
  for (const char* certificate : {"rogue", "other-host"}) {
    SCOPED_TRACE(certificate);
    standin::StandinService service(standin::optionsWithCertificate(certificate));
    serveTestPaths(service);
    ASSERT_TRUE(service.start().ok());
    for (Configuration configuration : {Configuration::vendorRequests, Configuration::download}) {
      Seen seen;
      Status status = get(configuration, service.baseUrl() + "/plain", seen);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().text.rfind("Get \"" + service.baseUrl() + "/plain\": ", 0), 0u);
      EXPECT_NE(status.error().text.find("SSL"), std::string::npos) << status.error().text;
      EXPECT_TRUE(seen.heads.empty());
    }
    // The TLS handshake fails before any HTTP is sent, so the service must not have seen a
    // request, including its path and headers.
    EXPECT_TRUE(service.requests().empty());
  }
}

TEST(HttpsClientEscape, EncodesEverythingButUnreservedBytes) {
  EXPECT_EQ(https::escape("aZ09-._~"), "aZ09-._~");
  // A percent sign is encoded like any other reserved byte, so escaping a text twice changes it
  // twice: "%" becomes "%25", then "%2525". A blank becomes "%20" and a plus sign "%2B", which
  // keeps the two apart in form values.
  EXPECT_EQ(https::escape("a&b=c#d+e%f g/?"), "a%26b%3Dc%23d%2Be%25f%20g%2F%3F");
  // Encoding works on bytes, not characters: each of the two Cyrillic letters is two bytes in
  // UTF-8 and yields two escapes.
  EXPECT_EQ(https::escape("Жё"), "%D0%96%D1%91");
  EXPECT_EQ(https::escape(""), "");
}

// The vendor requests take the proxy from the environment; the download never does.
TEST(HttpsClientProxy, VendorRequestsUseTheEnvironmentsProxyAndTheDownloadGoesDirect) {
  standin::StandinService service;
  serveTestPaths(service);
  ASSERT_TRUE(service.start().ok());
  standin::ConnectProxy proxy;
  ASSERT_TRUE(proxy.start().ok());
  const std::string url = service.baseUrl() + "/plain";

  support::Captured run = support::runCaptured([&] {
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    setenv("https_proxy", proxy.url().c_str(), 1);
    setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    for (Configuration configuration : {Configuration::download, Configuration::vendorRequests}) {
      Seen seen;
      Status status = get(configuration, url, seen);
      std::printf("%s|", status.ok() ? seen.body.c_str() : status.error().text.c_str());
    }
  });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "hello|hello|");
  // One tunnel for two transfers: together with the two requests counted below, this shows that
  // one transfer went through the proxy and the other reached the service directly.
  EXPECT_EQ(proxy.targets(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(service.port())});
  EXPECT_EQ(service.requestsTo("/plain").size(), 2u);
}

}  // namespace

// The proxy's own reply to CONNECT is never taken for the service's: a tunnel
// the proxy refuses, or one that leads to a server whose certificate names
// another host, is a transport error with curl's description, and no reply head
// is handed over.
TEST(HttpsClientProxy, FailedTunnelIsATransportErrorNotAReply) {
  standin::StandinService service;
  serveTestPaths(service);
  ASSERT_TRUE(service.start().ok());
  standin::Options otherHostOptions = standin::optionsWithCertificate("other-host");
  otherHostOptions.port = 0;
  standin::StandinService otherHost(otherHostOptions);
  serveTestPaths(otherHost);
  ASSERT_TRUE(otherHost.start().ok());
  const std::string url = service.baseUrl() + "/plain";

  struct Case {
    std::string name;
    std::function<void(standin::ConnectProxy&)> failTunnels;
    std::string detail;  // in the error text
  };
  // The first case fails at the proxy, which answers CONNECT with 403. The second gets its tunnel,
  // but to otherHost, so it fails later, in the TLS handshake. The second lambda holds otherHost
  // by reference, so that service has to outlive this list.
  const std::vector<Case> cases = {
      {"refused", [](standin::ConnectProxy& proxy) { proxy.refuseFrom(0); },
       "CONNECT tunnel failed, response 403"},
      {"certificate for another host",
       [&](standin::ConnectProxy& proxy) {
         proxy.divertFrom(0, "127.0.0.1:" + std::to_string(otherHost.port()));
       },
       "SSL peer certificate or SSH remote key was not OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::ConnectProxy proxy;
    ASSERT_TRUE(proxy.start().ok());
    c.failTunnels(proxy);
    support::Captured run = support::runCaptured([&] {
      for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
      setenv("https_proxy", proxy.url().c_str(), 1);
      Seen seen;
      Status status = get(Configuration::vendorRequests, url, seen);
      // The number of heads is printed first, so the single prefix check below covers both the
      // absence of a reply head and the form of the error.
      std::printf("%zu heads|%s", seen.heads.size(),
                  status.ok() ? "no error" : status.error().text.c_str());
    });
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out.rfind("0 heads|Get \"" + url + "\": ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(c.detail), std::string::npos) << run.out;
    // The client asked for one tunnel and did not try again after the failure.
    EXPECT_EQ(proxy.targets().size(), 1u);
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(otherHost.requests().empty());
}

// The health check's configuration: plain http to loopback, a redirect's
// status taken as the answer and not followed, never the environment's proxy,
// never https.
TEST(HttpsClientHealthCheck, PlainHttpNoRedirectFollowedNoProxy) {
  httplib::Server server;
  // If the client followed this redirect, the first result would be the 200 of /login instead of
  // 302.
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/login");
  });
  server.Get("/login", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("login", "text/html");
  });
  // Binding comes before the thread starts so that the port is known when the URLs are built. The
  // fatal check also has to precede the thread: returning from the test with a joinable
  // std::thread would terminate the process.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // A proxy that refuses every connection: used, every request would fail.
  // Each test runs in a process of its own: the environment is this test's.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, "http://127.0.0.1:1", 1);
  }
  // Outcomes are gathered here and compared after the server thread has been joined, so a mismatch
  // cannot leave the test early with the thread still running.
  std::string seen;
  for (const std::string& url :
       {base + "/", base + "/login", "https://127.0.0.1:" + std::to_string(port) + "/"}) {
    https::Request request;
    request.url = url;
    Result<https::Reply> reply = https::fetch(Configuration::healthCheck, request);
    seen += (reply ? std::to_string(reply->head.status) : std::string("error")) + "|";
  }
  // listen_after_bind() blocks its thread until stop() is called, so joining first would hang.
  server.stop();
  serving.join();
  EXPECT_EQ(seen, "302|200|error|");
}
