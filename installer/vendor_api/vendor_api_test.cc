#include "vendor_api/vendor_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "bench/capture.h"
#include "bench/test_db.h"
#include "console/console.h"
#include "database/product_tables.h"
#include "settings.h"
#include "standin/connect_proxy.h"
#include "standin/standin.h"

namespace {

using standin::Reply;
using standin::Service;

const std::string kVersionFailure =
    std::string(
        "Что-то пошло не так.\nНе удалось получить версию стистемы статистики по вашему "
        "ZorvakID\nПришлите выхлоп установщика на ") +
    settings::supportAddress + "\n";
const std::string kGeneralFailure =
    std::string("Что-то пошло не так.\nПришлите выхлоп установщика на ") +
    settings::supportAddress + "\n";

const char* kCompanyJson =
    R"({"status":"success","data":{"id":"346","title":"Рога и копыта","description":"d",)"
    R"("logo":null,"folder":"f346","data_reg":"2024-01-02 03:04:05","d_hash":"h","d_id":"D1"}})";
const char* kUserJson =
    R"({"status":"success","data":{"id":"9","name":"Иван","surname":"S","email":"i@x.test",)"
    R"("password":"secret","int_number":100,"company_id":"346","data_reg":"2024-02-03 04:05:06"}})";

// The values of a batch entry as one line: 'text' | 12 | NULL.
std::string describe(const Statement& statement) {
  std::string line;
  for (const db::Param& value : statement.values) {
    if (!line.empty()) line += " | ";
    if (auto* text = std::get_if<std::string>(&value)) {
      line += "'" + *text + "'";
    } else if (auto* number = std::get_if<std::int64_t>(&value)) {
      line += std::to_string(*number);
    } else {
      line += "NULL";
    }
  }
  return line;
}

// Runs getStatVersion and/or getInfoFromAPI in a child and writes what they
// returned after whatever they printed.
bench::Captured runVendor(const std::string& fid, bool version, bool records) {
  return bench::runCaptured([&] {
    std::string out;
    if (version) out += "version: " + getStatVersion(fid) + "\n";
    if (records) {
      auto [batch, code] = getInfoFromAPI(fid);
      out += "code: " + std::to_string(code) + "\n";
      for (const auto& [name, statement] : batch) out += name + ": " + describe(statement) + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  });
}

// The exact bytes of printWarning of `text` from vendor_api.cc; the header's
// time and line number are matched by pattern.
void expectWarning(const std::string& out, const std::string& text) {
  const std::string tag = "\x1b[33mWARNING \x1b[39m\x1b[90m";
  ASSERT_EQ(out.rfind(tag, 0), 0u) << bench::escaped(out);
  size_t headerEnd = out.find("\x1b[39m ", tag.size());
  ASSERT_NE(headerEnd, std::string::npos) << bench::escaped(out);
  std::string header = out.substr(tag.size(), headerEnd - tag.size());
  EXPECT_TRUE(std::regex_match(
      header, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d vendor_api/vendor_api\.cc:\d+ ->)")))
      << header;
  EXPECT_EQ(out.substr(headerEnd + 6), "\x1b[96m" + text + "\x1b[39m\x1b[39m\x1b[39m\n")
      << bench::escaped(out);
}

// One fatal line on standard error whose text starts with `prefix`.
void expectFatal(const std::string& err, const std::string& prefix) {
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^\n]*)\n)")))
      << bench::escaped(err);
  EXPECT_EQ(m[1].str().rfind(prefix, 0), 0u) << m[1].str();
}

void expectNoTokens(const bench::Captured& run) {
  for (const char* token : {settings::companyFieldsAuth, settings::userFieldsAuth}) {
    EXPECT_EQ(run.out.find(token), std::string::npos);
    EXPECT_EQ(run.err.find(token), std::string::npos);
  }
}

// The version failure: red message through printWarning, fatal line, status 1.
void expectVersionFailure(const bench::Captured& run, const std::string& fatalPrefix) {
  EXPECT_EQ(run.exitStatus, 1);
  expectWarning(run.out, console::wrapColor(kVersionFailure, console::kRed));
  expectFatal(run.err, fatalPrefix);
  expectNoTokens(run);
}

void expectRecordRequestFailure(const bench::Captured& run, const std::string& fatalPrefix) {
  EXPECT_EQ(run.exitStatus, 1);
  expectWarning(run.out, console::wrapColor(kGeneralFailure, console::kRed));
  expectFatal(run.err, fatalPrefix);
  expectNoTokens(run);
}

std::string versionUrl(const std::string& encodedFid) {
  return std::string(settings::versionApiUrl) + "?action=get_stat_version&fid=" + encodedFid;
}

const std::string kCompanyA_company =
    "a_company: '346' | 'Рога и копыта' | 'd' | NULL | 'f346' | '2024-01-02 03:04:05' | 'h' | "
    "'D1' | '/some/path/to/files/' | 1\n";
const std::string kUserA_user =
    "a_user: 1 | 'Иван' | '' | '' | 'i@x.test' | 'secret' | '346' | '2024-02-03 04:05:06' | 0 | "
    "1\n";

class VendorApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Status started = service_.start();
    ASSERT_TRUE(started.ok()) << started.error().text;
    service_.addCustomer("F12345", {"2.3", kCompanyJson, kUserJson});
  }

  size_t requestsWithAction(const std::string& action) const {
    size_t count = 0;
    for (const auto& request : service_.requests()) count += request.param("action") == action;
    return count;
  }

  standin::StandinService service_;
};

TEST_F(VendorApiTest, IdentifierReachesBothServicesWhole) {
  struct Case {
    std::string fid;
    std::string encoded;  // as it must appear on the wire
  };
  for (const Case& c : std::vector<Case>{
           {"F12345", "F12345"},
           {"a&b=c#d+e%f g Жё", "a%26b%3Dc%23d%2Be%25f%20g%20%D0%96%D1%91"},
       }) {
    SCOPED_TRACE(c.fid);
    service_.clearRequests();
    service_.addCustomer(c.fid, {"2.3", kCompanyJson, kUserJson});
    bench::Captured run = runVendor(c.fid, true, true);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "version: 2.3\ncode: 0\n" + kCompanyA_company + kUserA_user);
    EXPECT_EQ(run.err, "");

    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto& version = requests[0];
    EXPECT_EQ(version.method, "GET");
    EXPECT_EQ(version.path, standin::versionPath());
    EXPECT_EQ(version.query, "action=get_stat_version&fid=" + c.encoded);
    EXPECT_EQ(version.param("fid"), c.fid);
    EXPECT_EQ(version.body, "");
    EXPECT_EQ(version.header("Content-Length"), std::nullopt);

    const std::string bodies[2] = {"auth=" + std::string(settings::companyFieldsAuth) +
                                       "&action=get_company_fields_for_installer&fid=" + c.encoded,
                                   "auth=" + std::string(settings::userFieldsAuth) +
                                       "&action=get_user_fields_for_installer&fid=" + c.encoded};
    for (int i = 0; i < 2; ++i) {
      const auto& post = requests[1 + i];
      EXPECT_EQ(post.method, "POST");
      EXPECT_EQ(post.target, standin::companyPath());
      EXPECT_EQ(post.body, bodies[i]);
      EXPECT_EQ(post.param("fid"), c.fid);
      EXPECT_EQ(post.header("Content-Length"), std::to_string(bodies[i].size()));
    }
    for (const auto& request : requests) {
      EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
      EXPECT_EQ(request.header("Accept"), "application/json");
      EXPECT_EQ(request.target.find(settings::companyFieldsAuth), std::string::npos);
      EXPECT_EQ(request.target.find(settings::userFieldsAuth), std::string::npos);
    }
  }
}

TEST_F(VendorApiTest, VersionIsReadWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::string version;
  };
  for (const Case& c : std::vector<Case>{
           {200, R"({"status":"success","data":"2.3"})", "2.3"},
           {500, R"({"status":"success","data":"2.3"})", "2.3"},
           {200, R"({"status":"success"})", ""},
           {404, R"({"status":"error","data":null})", ""},
       }) {
    SCOPED_TRACE(c.body);
    service_.queueReply(Service::version, Reply{c.status, c.body});
    bench::Captured run = runVendor("F12345", true, false);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "version: " + c.version + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(VendorApiTest, UnreadableVersionReplyEndsTheRun) {
  for (const Reply& reply : std::vector<Reply>{
           {200, R"({"status":"success","data":2.3})"},
           {502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html"},
           {200, ""},
       }) {
    SCOPED_TRACE(reply.body);
    service_.clearRequests();
    service_.queueReply(Service::version, reply);
    bench::Captured run = runVendor("F12345", true, true);
    expectVersionFailure(run, "decoding the version reply: ");
    EXPECT_EQ(service_.requests().size(), 1u);  // nothing after the version request
  }
}

TEST_F(VendorApiTest, RecordRepliesGiveTheResultCode) {
  struct Case {
    std::string name;
    Reply company;
    std::optional<Reply> user;  // queued only when given
    std::string out;            // after the code line
    int code;
    size_t userRequests;
  };
  const std::string good = kCompanyA_company + kUserA_user;
  const std::vector<Case> cases = {
      {"company data false", {200, R"({"status":"error","data":false})"}, {}, "", 1, 0},
      {"company data missing", {200, R"({"status":"error"})"}, {}, "", 1, 0},
      {"company id number", {200, R"({"data":{"id":346,"title":"T"}})"}, {}, "", 1, 0},
      {"company not JSON", {200, "<html>oops</html>", "text/html"}, {}, "", 1, 0},
      {"user data missing", {200, kCompanyJson}, Reply{200, R"({"status":"error"})"}, "", 2, 1},
      {"user id empty", {200, kCompanyJson}, Reply{200, R"({"data":{"id":""}})"}, "", 2, 1},
      {"company under 500", {500, kCompanyJson}, Reply{500, kUserJson}, good, 0, 1},
      {"title number",
       {200, R"({"data":{"id":"0","title":5,"folder":"f"}})"},
       Reply{200, kUserJson},
       "a_company: '0' | '' | '' | NULL | 'f' | '' | '' | '' | '/some/path/to/files/' | 1\n" +
           kUserA_user,
       0,
       1},
      {"member names in other case",
       {200, R"({"Data":{"ID":"7","Title":"Case"}})"},
       Reply{200, R"({"DATA":{"Id":"3","NAME":"N","Password":"pw"}})"},
       "a_company: '7' | 'Case' | '' | NULL | '' | '' | '' | '' | '/some/path/to/files/' | 1\n"
       "a_user: 1 | 'N' | '' | '' | '' | 'pw' | '' | '' | 0 | 1\n",
       0,
       1},
      {"trailing bytes",
       {200, R"({"data":{"id":"8"}}<br>Warning: trailing garbage {"data":{"id":"9"}})"},
       Reply{200, std::string(kUserJson) + "\n\n<!-- debug -->"},
       "a_company: '8' | '' | '' | NULL | '' | '' | '' | '' | '/some/path/to/files/' | 1\n" +
           kUserA_user,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clearRequests();
    service_.queueReply(Service::company, c.company);
    if (c.user) service_.queueReply(Service::user, *c.user);
    bench::Captured run = runVendor("F12345", false, true);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "code: " + std::to_string(c.code) + "\n" + c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(requestsWithAction("get_company_fields_for_installer"), 1u);
    EXPECT_EQ(requestsWithAction("get_user_fields_for_installer"), c.userRequests);
  }
}

TEST_F(VendorApiTest, UnreachableServiceEndsTheRunNamingTheUrlNeverAToken) {
  service_.stop();
  expectVersionFailure(runVendor("F12345", true, false),
                       "Get \"" + versionUrl("F12345") + "\": Couldn't connect to server");
  expectRecordRequestFailure(
      runVendor("F12345", false, true),
      "Post \"" + std::string(settings::companyApiUrl) + "\": Couldn't connect to server");
}

TEST(VendorApiCertificates, ServiceWithoutAVouchedCertificateIsRefused) {
  for (const char* certificate : {"rogue", "other-host"}) {
    SCOPED_TRACE(certificate);
    standin::StandinService service(standin::optionsWithCertificate(certificate));
    ASSERT_TRUE(service.start().ok());
    service.addCustomer("F12345", {"2.3", kCompanyJson, kUserJson});
    expectVersionFailure(runVendor("F12345", true, false),
                         "Get \"" + versionUrl("F12345") + "\": ");
    expectRecordRequestFailure(runVendor("F12345", false, true),
                               "Post \"" + std::string(settings::companyApiUrl) + "\": ");
    EXPECT_TRUE(service.requests().empty());
  }
}

TEST_F(VendorApiTest, RedirectsAreFollowedOnlyToHttps) {
  const std::string base = service_.baseUrl();
  service_.queueReply(Service::version, Reply{302, "", "text/plain",
                                              base + versionUrl("F12345").substr(base.size())});
  // 307 keeps the method and the body.
  service_.queueReply(Service::company,
                      Reply{307, "", "text/plain", base + standin::companyPath()});
  bench::Captured run = runVendor("F12345", true, true);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "version: 2.3\ncode: 0\n" + kCompanyA_company + kUserA_user);
  EXPECT_EQ(service_.requestsTo(standin::versionPath()).size(), 2u);
  EXPECT_EQ(requestsWithAction("get_company_fields_for_installer"), 2u);

  const std::string plain = "http://127.0.0.1:" + std::to_string(service_.port());
  service_.clearRequests();
  service_.queueReply(Service::version, Reply{302, "", "text/plain",
                                              plain + versionUrl("F12345").substr(base.size())});
  expectVersionFailure(runVendor("F12345", true, false), "Get \"" + versionUrl("F12345") + "\": ");
  service_.queueReply(Service::company,
                      Reply{307, "", "text/plain", plain + standin::companyPath()});
  expectRecordRequestFailure(runVendor("F12345", false, true),
                             "Post \"" + std::string(settings::companyApiUrl) + "\": ");
  EXPECT_EQ(service_.requests().size(), 2u);  // neither redirect followed
}

TEST_F(VendorApiTest, RequestsGoThroughTheEnvironmentsProxy) {
  standin::ConnectProxy proxy;
  ASSERT_TRUE(proxy.start().ok());
  const std::string target = "127.0.0.1:" + std::to_string(service_.port());
  const char* proxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                  "http_proxy",  "no_proxy",    "NO_PROXY"};
  struct Case {
    bool withProxy;
    std::vector<std::string> targets;
  };
  for (const Case& c : std::vector<Case>{{true, {target, target, target}}, {false, {}}}) {
    SCOPED_TRACE(c.withProxy);
    service_.clearRequests();
    const size_t before = proxy.targets().size();
    bench::Captured run = bench::runCaptured([&] {
      for (const char* name : proxyVariables) unsetenv(name);
      if (c.withProxy) setenv("https_proxy", proxy.url().c_str(), 1);
      std::string version = getStatVersion("F12345");
      int code = getInfoFromAPI("F12345").second;
      std::printf("%s %d\n", version.c_str(), code);
    });
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "2.3 0\n");
    auto targets = proxy.targets();
    EXPECT_EQ(std::vector<std::string>(targets.begin() + before, targets.end()), c.targets);
    EXPECT_EQ(service_.requests().size(), 3u);
  }
}

// The seed rows reach the real server as bound values: quotes and backslashes
// in the vendor's texts are stored exactly.
TEST_F(VendorApiTest, SeedBatchStoresTheRecordsExactly) {
  service_.addCustomer(
      "Fq",
      {"2.3",
       R"({"data":{"id":"346","title":"O'Brien \\ Sons'; DROP TABLE a_user; --","description":"")"
       R"(,"folder":"f\\x","data_reg":"2024-01-02 03:04:05","d_hash":"h'","d_id":"D1"}})",
       R"({"data":{"id":"5","name":"Иван","email":"i@x.test","password":"p'a\\ss\"",)"
       R"("company_id":"346","data_reg":"2024-02-03 04:05:06","isAdmin":"1"}})"});
  auto [batch, code] = getInfoFromAPI("Fq");
  ASSERT_EQ(code, 0);

  bench::ScratchDatabase scratch;
  scratch.exec(productTables().at("a_company").sql);
  scratch.exec(productTables().at("a_user").sql);
  db::Connection conn = scratch.connect();
  for (const auto& [name, statement] : batch) {
    Status stored = conn.execute(statement.sql, statement.values);
    ASSERT_TRUE(stored.ok()) << name << ": " << stored.error().text;
  }

  using Row = std::vector<std::optional<std::string>>;
  EXPECT_EQ(
      scratch.rows("SELECT `id`, `title`, `description`, `logo`, `folder`, `data_reg`, "
                   "`d_hash`, `d_id`, `audioTarget`, `queueExists` FROM `a_company`"),
      std::vector<Row>({{"346", "O'Brien \\ Sons'; DROP TABLE a_user; --", "", std::nullopt, "f\\x",
                         "2024-01-02 03:04:05", "h'", "D1", "/some/path/to/files/", "1"}}));
  EXPECT_EQ(scratch.rows("SELECT `id`, `name`, `surname`, `middle_name`, `email`, `password`, "
                         "`int_number`, `company_id`, `data_reg`, `isAdmin`, `isActive` "
                         "FROM `a_user`"),
            std::vector<Row>({{"1", "Иван", "", "", "i@x.test", "p'a\\ss\"", std::nullopt, "346",
                               "2024-02-03 04:05:06", "0", "1"}}));
}

}  // namespace
