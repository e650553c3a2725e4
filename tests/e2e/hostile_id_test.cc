// Customer identifiers that mean something to SQL, to URLs or to the shell,
// through a complete run: the vendor requests carry them encoded, the views are
// named by them and nothing else, the download path carries them
// percent-encoded, docker's volume argument carries them whole, and the
// database holds nothing that the identifier did not ask for. A name over the
// server's limit ends the run at the views.
#include <gtest/gtest.h>

#include <algorithm>

#include "database/product_tables.h"
#include "e2e/installer_run.h"
#include "settings.h"
#include "standin/download_site.h"
#include "support/test_db.h"
#include "support/transcript.h"

namespace e2e {
namespace {

using namespace support;

// A complete run's answers for the identifier `fid` on the test server's `database`.
std::string answersFor(const std::string& fid, const std::string& database) {
  Answers answers = testServerAnswers(database);
  answers.fid = fid;
  return answers.text();
}

// Every byte but the unreserved characters as %XX: a query or form value.
std::string valueEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A path segment: the characters that may stand in one stay, every other byte is %XX.
std::string segmentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string_view kept = "-._~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string repeated(std::string_view unit, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text.append(unit);
  return text;
}

// "F", then the hostile characters over and over, to exactly 300 bytes.
std::string threeHundredBytes() {
  std::string id = "F";
  const std::string unit = "Ж`'%?#;--/*";
  while (id.size() + unit.size() <= 300) id += unit;
  id.append(300 - id.size(), 'z');
  return id;
}

class HostileIdentifier : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start().ok()); }

  // The views of the database, by name.
  static std::vector<std::string> views(db::Connection& conn) {
    auto rows = conn.query(
        "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() ORDER BY "
        "TABLE_NAME");
    std::vector<std::string> names;
    std::string name;
    while (rows && rows->next() && rows->scan({&name}).ok()) names.push_back(name);
    return names;
  }

  static std::string one(db::Connection& conn, const std::string& sql,
                         const std::vector<std::string>& values) {
    auto rows = conn.query(sql, values);
    std::string value;
    if (!rows || !rows->next() || !rows->scan({&value}).ok()) return "<no row>";
    return value;
  }

  // The vendor requests carried `fid` encoded, and the service read it back whole.
  void expectRequestsCarry(const std::string& fid) {
    auto version = service_.requestsTo(standin::versionPath());
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0].query, "action=get_stat_version&fid=" + valueEncoded(fid));
    EXPECT_EQ(version[0].param("fid"), fid);
    auto records = service_.requestsTo(standin::companyPath());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].body,
              "auth=" + std::string(settings::companyFieldsAuth) +
                  "&action=get_company_fields_for_installer&fid=" + valueEncoded(fid));
    EXPECT_EQ(records[1].body,
              "auth=" + std::string(settings::userFieldsAuth) +
                  "&action=get_user_fields_for_installer&fid=" + valueEncoded(fid));
    for (const auto& request : records) EXPECT_EQ(request.param("fid"), fid);
  }

  standin::StandinService service_;
  standin::DownloadSite site_{service_};
};

TEST_F(HostileIdentifier, NamesTheViewsAndTravelsEncodedThroughACompleteRun) {
  const std::string ids[] = {
      "F1`;DROP/**/TABLE/**/cdr;--",          // backquote, semicolon, "/*", "--"
      "F2'),('x'#",                           // apostrophe, parenthesis, "#"
      "F3%2F%25%",                            // percent signs that decode to "/" and "%"
      "F4?action=get_stat_version&fid=F1#x",  // "?", "&", "=", "#"
      "F" + repeated("Ж", 50),                // views of 61 characters, 111 bytes
  };
  const size_t tablesAndViews = database::productTables().size() + 3 + 3;
  for (const std::string& fid : ids) {
    SCOPED_TRACE(escaped(fid));
    const std::string shortId = fid.substr(1);
    service_.addCustomer(fid, usualCustomer("2.3"));
    site_.serveArchive(shortId, "2.3", 1000);
    service_.clearRequests();
    support::ScratchDatabase scratch;
    TempDir work;
    const std::string argsFile = work.path() + "/.docker-args";
    auto run = runInstaller({.input = answersFor(fid, scratch.name()),
                             .workDir = work.path(),
                             .dockerArgsFile = argsFile});
    ASSERT_EQ(run.exitStatus, 0) << escaped(run.err);

    expectRequestsCarry(fid);
    // The download path: the short identifier percent-encoded, served at its decoded path.
    auto downloads = service_.requestsTo(standin::DownloadSite::archivePath(shortId, "2.3"));
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].target,
              "/zuzoriver/" + segmentEncoded(shortId) + "/quorvel_local_2.3.tgz");

    // Exactly three views, named by the identifier, over the three tables.
    db::Connection conn = scratch.connect();
    const std::vector<std::string> expectedViews = {fid + "_cdr", fid + "_cel", fid + "_queue_log"};
    std::vector<std::string> sortedViews = expectedViews;
    std::sort(sortedViews.begin(), sortedViews.end());
    EXPECT_EQ(views(conn), sortedViews);
    EXPECT_EQ(scratch.tables().size(), tablesAndViews)
        << ::testing::PrintToString(scratch.tables());
    const char* columns =
        "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = ?";
    EXPECT_EQ(one(conn, columns, {fid + "_cdr"}), "20");
    EXPECT_EQ(one(conn, columns, {fid + "_cel"}), one(conn, columns, {"cel"}));
    EXPECT_EQ(one(conn, columns, {fid + "_queue_log"}), one(conn, columns, {"queue_log"}));
    // Nothing else: no trigger, routine or event, one row in each seeded table.
    EXPECT_TRUE(scratch.column("SHOW TRIGGERS").empty());
    EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE "
                             "ROUTINE_SCHEMA = DATABASE()"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM information_schema.EVENTS WHERE "
                             "EVENT_SCHEMA = DATABASE()"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(scratch.column("SELECT (SELECT COUNT(*) FROM a_company) + (SELECT COUNT(*) FROM "
                             "a_user)"),
              std::vector<std::string>{"2"});
    // The console names each view as it is.
    std::string out = normalised(run.out);
    for (const std::string& view : expectedViews) {
      EXPECT_NE(out.find(info("Создаю view  " + view)), std::string::npos) << escaped(view);
    }

    // docker run's volume argument carries the identifier whole.
    auto calls = dockerCalls(argsFile);
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[1].size(), 9u);
    EXPECT_EQ(calls[1][5], "/var/spool/asterisk/monitor:/var/www/html/public/user/" + fid +
                               "/some/path/to/files/");
  }
}

// 300 bytes make view names longer than the server's 64 characters: the first
// view statement fails and the run ends through the batch runner's failure path.
TEST_F(HostileIdentifier, TooLongForAViewNameEndsTheRunAtTheViews) {
  const std::string fid = threeHundredBytes();
  ASSERT_EQ(fid.size(), 300u);
  service_.addCustomer(fid, usualCustomer("2.3"));
  support::ScratchDatabase scratch;
  TempDir work;
  const std::string argsFile = work.path() + "/.docker-args";
  auto run = runInstaller({.input = answersFor(fid, scratch.name()),
                           .workDir = work.path(),
                           .dockerArgsFile = argsFile});
  EXPECT_EQ(run.exitStatus, 1);
  expectRequestsCarry(fid);
  std::string out = withoutSpinner(run.out);
  const std::string failure = "\n" +
                              yellow("Что-то пошло не так.\nПришлите выхлоп установщика на " +
                                     std::string(settings::supportAddress) + "\n") +
                              "\n";
  EXPECT_TRUE(out.ends_with(failure))
      << escaped(out.substr(out.size() < 600 ? 0 : out.size() - 600));
  const std::string log = normalisedLog(run.err);
  EXPECT_TRUE(log.starts_with("<time> Error 1103: Incorrect table name 'F")) << escaped(log);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // Everything before the views is done; no view, no download, no docker.
  db::Connection conn = scratch.connect();
  EXPECT_TRUE(views(conn).empty());
  EXPECT_EQ(scratch.tables().size(), database::productTables().size() + 3);
  EXPECT_TRUE(
      service_.requestsTo(standin::DownloadSite::archivePath(fid.substr(1), "2.3")).empty());
  EXPECT_TRUE(dockerCalls(argsFile).empty());
}

}  // namespace
}  // namespace e2e
