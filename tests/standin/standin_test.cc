// The stand-in's own plumbing: its values cross the control channel whole, and
// its servers run in the stand-in program, never in the test process.
#include "standin/standin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "standin/connect_proxy.h"
#include "standin/download_site.h"
#include "standin/wire.h"

namespace standin {
namespace {

TEST(StandinWire, CarriesAnyBytesWhole) {
  RecordedRequest request;
  request.method = "POST";
  request.path = "/zuzoriver/\xff\xfe/quorvel_local_2.3.tgz";
  request.target = "/x?fid=%FF";
  request.query = "fid=%FF";
  request.headers = {{"X-Probe", std::string("a\0b", 3)}, {"X-Latin1", "\xe9t\xe9"}};
  request.body = std::string("a=1&b=\0two", 10) + "Жё\x80";
  request.params = {{"fid", "\xff"}, {"fid", "Ж"}};
  nlohmann::json sent = request;
  RecordedRequest got = nlohmann::json::parse(sent.dump()).get<RecordedRequest>();
  EXPECT_EQ(got.method, request.method);
  EXPECT_EQ(got.path, request.path);
  EXPECT_EQ(got.target, request.target);
  EXPECT_EQ(got.query, request.query);
  EXPECT_EQ(got.headers, request.headers);
  EXPECT_EQ(got.body, request.body);
  EXPECT_EQ(got.params, request.params);
}

TEST(StandinWire, CarriesRepliesWhole) {
  PathReply reply{.status = 302,
                  .location = "/elsewhere",
                  .headers = {{"X-One", "1"}},
                  .body = "\x01\xff",
                  .cutAfter = 1,
                  .chunked = true,
                  .pause = std::chrono::milliseconds(5)};
  PathReply got = nlohmann::json::parse(nlohmann::json(reply).dump()).get<PathReply>();
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(got.location, "/elsewhere");
  EXPECT_EQ(got.headers, reply.headers);
  EXPECT_EQ(got.body, reply.body);
  EXPECT_EQ(got.cutAfter, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(got.chunked);
  EXPECT_EQ(got.pause.count(), 5);
}

// Threads of this process, from /proc.
size_t threadsOfThisProcess() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// What lets a test fork at any moment: no thread of a server that could hold a
// lock (the allocator's among them) when it does.
TEST(StandinProcess, ServersRunOutsideTheTestProcess) {
  const size_t before = threadsOfThisProcess();
  StandinService service;
  DownloadSite site(service);
  site.serveArchive("12345", "2.3", 1000);
  Status started = service.start();
  ASSERT_TRUE(started.ok()) << started.error().text;
  ConnectProxy proxy;
  started = proxy.start();
  ASSERT_TRUE(started.ok()) << started.error().text;
  EXPECT_NE(proxy.port(), 0);
  EXPECT_EQ(threadsOfThisProcess(), before);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(proxy.targets().empty());
}

TEST(StandinProcess, StartFailuresAreReturned) {
  Options options = optionsWithCertificate("no-such-certificate");
  StandinService service(options);
  Status started = service.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text,
            "stand-in service: cannot load " + options.certFile + " / " + options.keyFile);
}

// Two stand-ins on one port would share its connections: the second is refused.
TEST(StandinProcess, APortAlreadyTakenIsRefused) {
  const Options options = defaultOptions();
  StandinService first(options);
  Status started = first.start();
  ASSERT_TRUE(started.ok()) << started.error().text;
  StandinService second(options);
  started = second.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text, "stand-in service: cannot listen on " + options.host + ":" +
                                      std::to_string(options.port));
}

}  // namespace
}  // namespace standin
