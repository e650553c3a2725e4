#include "vendor_api/vendor_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "console/console.h"
#include "settings.h"
#include "standin/connect_proxy.h"
#include "standin/standin.h"
#include "support/capture.h"

namespace {

using namespace vendor;

using standin::Reply;
using standin::Service;

// Compared byte for byte with the program's output, so the wording, spelling and line breaks here
// must change together with the program's message.
const std::string kVersionFailure =
    std::string(
        "Что-то пошло не так.\nНе удалось получить версию стистемы статистики по вашему "
        "ZorvakID\nПришлите выхлоп установщика на ") +
    settings::supportAddress + "\n";
// The message for a failed company or administrator request; both requests share it, so only the
// fatal line carries further detail.
const std::string kGeneralFailure =
    std::string("Что-то пошло не так.\nПришлите выхлоп установщика на ") +
    settings::supportAddress + "\n";

// The null logo is deliberate input: it must not keep the rest of the record from being read.
// Members that the record type has and this reply lacks, such as the zabbix host id, are absent
// without harm.
const char* kCompanyJson =
    R"({"status":"success","data":{"id":"346","title":"Рога и копыта","description":"d",)"
    R"("logo":null,"folder":"f346","data_reg":"2024-01-02 03:04:05","d_hash":"h","d_id":"D1"}})";
// int_number is a JSON number while the other members are strings, which the record takes because
// IntNumber holds any JSON value.
const char* kUserJson =
    R"({"status":"success","data":{"id":"9","name":"Иван","surname":"S","email":"i@x.test",)"
    R"("password":"secret","int_number":100,"company_id":"346","data_reg":"2024-02-03 04:05:06"}})";

// The texts of the seed rows, as one line: 'text' | 'text'.
std::string describe(const std::vector<std::string>& texts) {
  // Quotes keep empty texts visible: {"346", ""} becomes '346' | ''. The separator goes before
  // each text but the first, which is the one that finds the line still empty.
  std::string line;
  for (const std::string& text : texts) line += (line.empty() ? "'" : " | '") + text + "'";
  return line;
}

// What getInfoFromAPI found, as lines: the record texts that the seed rows take,
// or which record was missing.
std::string describe(const InfoFromAPI& info) {
  // Both missing-record alternatives must be handled before std::get below, which throws if the
  // variant holds anything but CustomerRecords.
  if (std::holds_alternative<NoCompanyRecord>(info)) return "no company record\n";
  if (std::holds_alternative<NoAdministratorRecord>(info)) return "no administrator record\n";
  const auto& [company, administrator] = std::get<CustomerRecords>(info);
  const A_company_data& c = company.Data;
  const A_user_data& a = administrator.Data;
  // Surname, Logo and IntNumber are left out, so a change in how they are decoded would not show
  // in these tests.
  return "company: " +
         describe({c.ID, c.Title, c.Description, c.Folder, c.DataReg, c.DHash, c.DID}) +
         "\nadministrator: " +
         describe({a.ID, a.Name, a.Email, a.Password, a.CompanyID, a.DataReg}) + "\n";
}

// Runs getStatVersion and/or getInfoFromAPI in a child and writes what they
// returned after whatever they printed.
support::Captured runVendor(const std::string& fid, bool version, bool records) {
  // The calls can end their process through orFail, hence the child. The output is gathered and
  // written last, so when the records fail after a good version, no "version:" line appears and
  // the warning still stands first in the output.
  return support::runCaptured([&] {
    std::string out;
    // The version is asked for before the records; tests rely on this order when they index the
    // recorded requests.
    if (version) out += "version: " + console::orFail(getStatVersion(fid)) + "\n";
    if (records) out += describe(console::orFail(getInfoFromAPI(fid)));
    // Written by length, so a zero byte inside a value would not cut the output short.
    std::fwrite(out.data(), 1, out.size(), stdout);
  });
}

// The exact bytes of printWarning of `text` from vendor_api.cc; the header's
// time and line number are matched by pattern.
void expectWarning(const std::string& out, const std::string& text) {
  // Searching backwards from position 0 can match only at the start, so the rfind below is a
  // prefix test. A failed ASSERT here leaves this helper only; the calling test goes on.
  const std::string tag = "\x1b[33mWARNING \x1b[39m\x1b[90m";
  ASSERT_EQ(out.rfind(tag, 0), 0u) << support::escaped(out);
  size_t headerEnd = out.find("\x1b[39m ", tag.size());
  ASSERT_NE(headerEnd, std::string::npos) << support::escaped(out);
  std::string header = out.substr(tag.size(), headerEnd - tag.size());
  EXPECT_TRUE(std::regex_match(
      header, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d vendor_api/vendor_api\.cc:\d+ ->)")))
      << header;
  // The 6 skips the reset sequence that closes the header: escape, bracket, two digits, m and a
  // space. The comparison runs to the end of the output, so anything printed after the warning
  // fails it.
  EXPECT_EQ(out.substr(headerEnd + 6), "\x1b[96m" + text + "\x1b[39m\x1b[39m\x1b[39m\n")
      << support::escaped(out);
}

// One fatal line on standard error whose text starts with `prefix` and holds `detail`.
void expectFatal(const std::string& err, const std::string& prefix,
                 const std::string& detail = "") {
  std::smatch m;
  // The whole of standard error has to match, and the text part admits no line break, so a second
  // line fails as well as a missing one.
  ASSERT_TRUE(std::regex_match(err, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^\n]*)\n)")))
      << support::escaped(err);
  EXPECT_EQ(m[1].str().rfind(prefix, 0), 0u) << m[1].str();
  // The search starts after the prefix, so a detail cannot be satisfied by words of the prefix
  // itself. The empty default is found at once.
  EXPECT_NE(m[1].str().find(detail, prefix.size()), std::string::npos) << m[1].str();
}

// The two auth values travel in request bodies; neither may leak into what the user sees or is
// asked to send to support.
void expectNoTokens(const support::Captured& run) {
  for (const char* token : {settings::companyFieldsAuth, settings::userFieldsAuth}) {
    EXPECT_EQ(run.out.find(token), std::string::npos);
    EXPECT_EQ(run.err.find(token), std::string::npos);
  }
}

// The version failure: red message through printWarning, fatal line, status 1.
void expectVersionFailure(const support::Captured& run, const std::string& fatalPrefix,
                          const std::string& fatalDetail = "") {
  EXPECT_EQ(run.exitStatus, 1);
  expectWarning(run.out, console::wrapColor(kVersionFailure, console::kRed));
  expectFatal(run.err, fatalPrefix, fatalDetail);
  expectNoTokens(run);
}

// Differs from expectVersionFailure in the message alone, and serves the company and the
// administrator request alike.
void expectRecordRequestFailure(const support::Captured& run, const std::string& fatalPrefix,
                                const std::string& fatalDetail = "") {
  EXPECT_EQ(run.exitStatus, 1);
  expectWarning(run.out, console::wrapColor(kGeneralFailure, console::kRed));
  expectFatal(run.err, fatalPrefix, fatalDetail);
  expectNoTokens(run);
}

// The identifier is inserted as it stands, so the caller passes it already percent-encoded.
std::string versionUrl(const std::string& encodedFid) {
  return std::string(settings::versionApiUrl) + "?action=get_stat_version&fid=" + encodedFid;
}

// What describe gives for kCompanyJson and kUserJson together; change them in step.
const std::string kFound =
    "company: '346' | 'Рога и копыта' | 'd' | 'f346' | '2024-01-02 03:04:05' | 'h' | 'D1'\n"
    "administrator: '9' | 'Иван' | 'i@x.test' | 'secret' | '346' | '2024-02-03 04:05:06'\n";
const std::string kFoundAdministrator =
    "administrator: '9' | 'Иван' | 'i@x.test' | 'secret' | '346' | '2024-02-03 04:05:06'\n";

// GoogleTest builds a new fixture object for each test, so queued replies and recorded requests
// never pass from one test to another.
class VendorApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a service
    // that did not start.
    Status started = service_.start();
    ASSERT_TRUE(started.ok()) << started.error().text;
    // The three values are the version, the company reply and the administrator reply that F12345
    // gets unless a test queues another.
    service_.addCustomer("F12345", {"2.3", kCompanyJson, kUserJson});
  }

  size_t requestsWithAction(const std::string& action) const {
    size_t count = 0;
    // The comparison adds 1 for a match and 0 otherwise.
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
  // The second identifier holds the characters that would break a form if sent raw: & would start
  // a new parameter, # would end the query, + would be read back as a space and % would start an
  // escape. A space must go out as %20, and Ж as its two UTF-8 bytes, %D0%96.
  for (const Case& c : std::vector<Case>{
           {"F12345", "F12345"},
           {"a&b=c#d+e%f g Жё", "a%26b%3Dc%23d%2Be%25f%20g%20%D0%96%D1%91"},
       }) {
    SCOPED_TRACE(c.fid);
    service_.clearRequests();
    service_.addCustomer(c.fid, {"2.3", kCompanyJson, kUserJson});
    support::Captured run = runVendor(c.fid, true, true);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "version: 2.3\n" + kFound);
    EXPECT_EQ(run.err, "");

    auto requests = service_.requests();
    // Must stop the test on failure, since the lines below index requests 0 to 2.
    ASSERT_EQ(requests.size(), 3u);
    const auto& version = requests[0];
    EXPECT_EQ(version.method, "GET");
    EXPECT_EQ(version.path, standin::versionPath());
    EXPECT_EQ(version.query, "action=get_stat_version&fid=" + c.encoded);
    EXPECT_EQ(version.param("fid"), c.fid);
    EXPECT_EQ(version.body, "");
    EXPECT_EQ(version.header("Content-Length"), std::nullopt);

    // In the order of sending: the company's body, then the administrator's. Entry i belongs to
    // recorded request 1 + i, after the version's.
    const std::string bodies[2] = {"auth=" + std::string(settings::companyFieldsAuth) +
                                       "&action=get_company_fields_for_installer&fid=" + c.encoded,
                                   "auth=" + std::string(settings::userFieldsAuth) +
                                       "&action=get_user_fields_for_installer&fid=" + c.encoded};
    for (int i = 0; i < 2; ++i) {
      const auto& post = requests[1 + i];
      EXPECT_EQ(post.method, "POST");
      // The target equals the bare path, so nothing of the form is in the URL; both posts go to
      // the same place and differ only in their bodies.
      EXPECT_EQ(post.target, standin::companyPath());
      EXPECT_EQ(post.body, bodies[i]);
      EXPECT_EQ(post.param("fid"), c.fid);
      // The length is that of the encoded body, in bytes, not of the identifier as typed.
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

// The HTTP status plays no part: a 500 with a readable body still gives 2.3. A missing or null
// "data" is no failure either but an empty version.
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
    // The queued reply takes the place of the customer's registered version, which is why the last
    // two cases can come out empty.
    service_.queueReply(Service::version, Reply{c.status, c.body});
    support::Captured run = runVendor("F12345", true, false);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "version: " + c.version + "\n");
    EXPECT_EQ(run.err, "");
  }
}

// Unlike a missing "data", one of the wrong type is a failure: the number 2.3 is refused where the
// string "2.3" is taken. So are an HTML page and an empty body.
TEST_F(VendorApiTest, UnreadableVersionReplyEndsTheRun) {
  for (const Reply& reply : std::vector<Reply>{
           {200, R"({"status":"success","data":2.3})"},
           {502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html"},
           {200, ""},
       }) {
    SCOPED_TRACE(reply.body);
    service_.clearRequests();
    service_.queueReply(Service::version, reply);
    // The records are asked for too, so that the single recorded request proves the run ended
    // before reaching them.
    support::Captured run = runVendor("F12345", true, true);
    expectVersionFailure(run, "decoding the version reply: ");
    EXPECT_EQ(service_.requests().size(), 1u);  // nothing after the version request
  }
}

// The version names a file in the working directory: one that would name a
// file elsewhere ends the run as an unreadable reply does.
TEST_F(VendorApiTest, VersionThatIsNoFileNameEndsTheRun) {
  struct Case {
    std::string body;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"status":"success","data":"../../etc/cron.d/x"})", "../../etc/cron.d/x"},
           {R"({"status":"success","data":"2.3/"})", "2.3/"},
           {R"({"status":"success","data":"2.3\u0000.tgz"})", "2.3?.tgz"},
       }) {
    SCOPED_TRACE(c.body);
    service_.clearRequests();
    service_.queueReply(Service::version, Reply{200, c.body});
    support::Captured run = runVendor("F12345", true, true);
    expectVersionFailure(run, "the version service named a version that is no file name: \"" +
                                  c.shown + "\"");
    EXPECT_EQ(service_.requests().size(), 1u);  // nothing after the version request
  }
}

// A record that cannot be read counts as missing rather than as a failure, so every case ends with
// status 0 and an empty standard error, even for an HTML page.
TEST_F(VendorApiTest, RecordRepliesGiveTheRecordsOrWhichIsMissing) {
  struct Case {
    std::string name;
    Reply company;
    std::optional<Reply> user;  // queued only when given
    std::string out;
    size_t userRequests;
  };
  const std::string noCompany = "no company record\n";
  const std::string noAdministrator = "no administrator record\n";
  // The id decides whether a record exists: it must be a non-empty string, so "0" counts, while
  // 346 as a number or "" does not. Another member of the wrong type only comes out empty, like
  // the title 5. Member names match in any letter case, and reading stops after the first JSON
  // value: the company with trailing bytes has id 8, not 9.
  const std::vector<Case> cases = {
      {"company data false", {200, R"({"status":"error","data":false})"}, {}, noCompany, 0},
      {"company data missing", {200, R"({"status":"error"})"}, {}, noCompany, 0},
      {"company id number", {200, R"({"data":{"id":346,"title":"T"}})"}, {}, noCompany, 0},
      {"company not JSON", {200, "<html>oops</html>", "text/html"}, {}, noCompany, 0},
      {"user data missing",
       {200, kCompanyJson},
       Reply{200, R"({"status":"error"})"},
       noAdministrator,
       1},
      {"user id empty",
       {200, kCompanyJson},
       Reply{200, R"({"data":{"id":""}})"},
       noAdministrator,
       1},
      {"company under 500", {500, kCompanyJson}, Reply{500, kUserJson}, kFound, 1},
      {"title number",
       {200, R"({"data":{"id":"0","title":5,"folder":"f"}})"},
       Reply{200, kUserJson},
       "company: '0' | '' | '' | 'f' | '' | '' | ''\n" + kFoundAdministrator,
       1},
      {"member names in other case",
       {200, R"({"Data":{"ID":"7","Title":"Case"}})"},
       Reply{200, R"({"DATA":{"Id":"3","NAME":"N","Password":"pw"}})"},
       "company: '7' | 'Case' | '' | '' | '' | '' | ''\n"
       "administrator: '3' | 'N' | '' | 'pw' | '' | ''\n",
       1},
      {"trailing bytes",
       {200, R"({"data":{"id":"8"}}<br>Warning: trailing garbage {"data":{"id":"9"}})"},
       Reply{200, std::string(kUserJson) + "\n\n<!-- debug -->"},
       "company: '8' | '' | '' | '' | '' | '' | ''\n" + kFoundAdministrator,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clearRequests();
    service_.queueReply(Service::company, c.company);
    // Without a queued reply the service still holds a good administrator record for F12345, so
    // the expected count of 0 shows that it was not requested, not that it was unavailable.
    if (c.user) service_.queueReply(Service::user, *c.user);
    support::Captured run = runVendor("F12345", false, true);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(requestsWithAction("get_company_fields_for_installer"), 1u);
    EXPECT_EQ(requestsWithAction("get_user_fields_for_installer"), c.userRequests);
  }
}

// The version's fatal line names the full URL with its query; the record request's names only the
// address, because the form with the auth value is in the body.
TEST_F(VendorApiTest, UnreachableServiceEndsTheRunNamingTheUrlNeverAToken) {
  service_.stop();
  expectVersionFailure(runVendor("F12345", true, false),
                       "Get \"" + versionUrl("F12345") + "\": Couldn't connect to server");
  expectRecordRequestFailure(
      runVendor("F12345", false, true),
      "Post \"" + std::string(settings::companyApiUrl) + "\": Couldn't connect to server");
}

// Through the proxy of https_proxy, a tunnel that the proxy refuses, or one to a
// server whose certificate names another host, is a request that could not be
// made, whichever of the three requests it carries: that request's failure
// message, and curl's description in the fatal line.
TEST(VendorApiProxy, FailedTunnelIsARequestThatCouldNotBeMade) {
  standin::StandinService service;
  ASSERT_TRUE(service.start().ok());
  service.addCustomer("F12345", {"2.3", kCompanyJson, kUserJson});
  standin::Options otherHostOptions = standin::optionsWithCertificate("other-host");
  // Port 0 lets the system pick a free port, so this second service can run beside the first; the
  // port chosen is read back below.
  otherHostOptions.port = 0;
  standin::StandinService otherHost(otherHostOptions);
  ASSERT_TRUE(otherHost.start().ok());
  otherHost.addCustomer("F12345", {"2.3", kCompanyJson, kUserJson});

  struct Tunnel {
    std::string name;
    // Spoils the CONNECT numbered `first`, counted from 0, and those after it; earlier ones pass
    // through.
    std::function<void(standin::ConnectProxy&, size_t first)> fail;
    std::string detail;
  };
  const std::vector<Tunnel> tunnels = {
      {"refused", [](standin::ConnectProxy& proxy, size_t first) { proxy.refuseFrom(first); },
       "CONNECT tunnel failed, response 403"},
      {"certificate for another host",
       [&](standin::ConnectProxy& proxy, size_t first) {
         // The client still asks for the vendor's host but reaches the other service, whose
         // certificate does not fit that name.
         proxy.divertFrom(first, "127.0.0.1:" + std::to_string(otherHost.port()));
       },
       "SSL peer certificate or SSH remote key was not OK"},
  };
  struct Request {
    std::string name;
    bool version;       // getStatVersion, else getInfoFromAPI
    size_t connect;     // which CONNECT of the run carries it
    std::string fatal;  // the start of the fatal line
  };
  const std::string post = "Post \"" + std::string(settings::companyApiUrl) + "\": ";
  // The administrator's request is the run's second tunnel, so with connect 1 the company's
  // request succeeds first and the failure falls on the administrator's.
  const std::vector<Request> requests = {
      {"version", true, 0, "Get \"" + versionUrl("F12345") + "\": "},
      {"company", false, 0, post},
      {"administrator", false, 1, post},
  };
  for (const Tunnel& tunnel : tunnels) {
    for (const Request& request : requests) {
      SCOPED_TRACE(tunnel.name + ", " + request.name);
      service.clearRequests();
      // A new proxy for each combination, so that its count of CONNECT requests starts from 0
      // again.
      standin::ConnectProxy proxy;
      ASSERT_TRUE(proxy.start().ok());
      tunnel.fail(proxy, request.connect);
      support::Captured run = support::runCaptured([&] {
        // Set inside the child, so the test process keeps its own environment. An inherited
        // no_proxy could send the request past the proxy, and the tunnel would never be tried.
        for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
        setenv("https_proxy", proxy.url().c_str(), 1);
        if (request.version) {
          (void)console::orFail(getStatVersion("F12345"));
        } else {
          (void)console::orFail(getInfoFromAPI("F12345"));
        }
      });
      if (request.version) {
        expectVersionFailure(run, request.fatal, tunnel.detail);
      } else {
        expectRecordRequestFailure(run, request.fatal, tunnel.detail);
      }
      // One tunnel for each request up to the failing one: for the administrator 2, for the others
      // 1. A retry or a further request after the failure would raise the count.
      EXPECT_EQ(proxy.targets().size(), request.connect + 1);
      EXPECT_EQ(service.requests().size(), request.connect);  // only the company request
    }
  }
  // Checked over all combinations: the certificate is rejected during the handshake, so no
  // request, and no auth value, reaches the wrong host.
  EXPECT_TRUE(otherHost.requests().empty());
}

}  // namespace
