// Faults in the middle of a run, end to end with the built installer: the
// database server gone while a statement runs or between two steps, the vendor
// service breaking off, flooding or showing a certificate for another host, the
// download cut off, refused after a redirect or filling the disk, docker killed
// or flooding its output, and Ctrl-C at every prompt and during the download.
// Every one ends the run at once with its step's failure message and status 1
// (Ctrl-C: by SIGINT, the terminal's echo on), and nothing is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "database/product_tables.h"
#include "e2e/installer_run.h"
#include "settings.h"
#include "standin/download_site.h"
#include "support/private_server.h"
#include "support/test_db.h"
#include "support/transcript.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace support;
using namespace std::chrono_literals;

const std::string kGeneralFailure = "Что-то пошло не так.\nПришлите выхлоп установщика на " +
                                    std::string(settings::supportAddress) + "\n";
const std::string kVersionFailure =
    "Что-то пошло не так.\nНе удалось получить версию стистемы статистики по вашему "
    "ZorvakID\nПришлите выхлоп установщика на " +
    std::string(settings::supportAddress) + "\n";
const std::string kNoCompany =
    "Что-то пошло не так.\nНе удалось получить данные вашей компании по указанному ZorvakID!";

// The answers of a run for F12345 on the test server's `database`.
std::string answers(const std::string& database, const std::string& port = "",
                    const std::string& recordings = "") {
  Answers answers = testServerAnswers(database);
  if (!port.empty()) answers.port = port;
  answers.recordings = recordings;
  return answers.text();
}

// The ID of the connection that waits for a table lock in `database`, or ""
// when none has come to wait within a minute.
std::string connectionWaitingForLock(db::Connection& admin, const std::string& database) {
  for (int look = 0; look < 600; ++look) {
    auto rows = admin.query(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND STATE = 'Waiting for "
        "table metadata lock'",
        {database});
    std::string id;
    if (rows && rows->next() && rows->scan({&id}).ok()) return id;
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// Runs `release` when the scope ends. Declared after the future of a run that
// waits for what it releases (a table lock, a server), it is destroyed first:
// a failing assertion then ends the run instead of leaving the future's
// destructor waiting for it.
class Release {
 public:
  explicit Release(std::function<void()> release) : release_(std::move(release)) {}
  ~Release() { release_(); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  std::function<void()> release_;
};

// Standard output of a run that ended while "Создаю таблицу  reports" ran: the
// runner's failure line in yellow, with the spinner still turning.
void expectEndedAtReports(const support::Captured& run) {
  EXPECT_EQ(run.exitStatus, 1) << escaped(run.err);
  std::string out = withoutSpinner(run.out);
  std::string tail = info("Создаю таблицу  reports") + "\n" + yellow(kGeneralFailure) + "\n";
  EXPECT_TRUE(out.ends_with(tail)) << escaped(out.substr(out.size() < 400 ? 0 : out.size() - 400));
  EXPECT_EQ(normalisedLog(run.err), "<time> Error 2013: Lost connection to server during query\n");
}

// ---------------------------------------------------------------------------
// The database server gone.

class DatabaseFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.addCustomer("F12345", usualCustomer("2.3"));
    site_.serveArchive("12345", "2.3", 1000);
    ASSERT_TRUE(service_.start().ok());
  }

  standin::StandinService service_;
  standin::DownloadSite site_{service_};
};

// "Создаю таблицу  reports" waits for a lock that another connection holds
// (the product tables run in name order, reports last); the installer's
// connection is then killed from an admin connection, as the server does when
// it goes down.
TEST_F(DatabaseFaults, ConnectionKilledWhileABatchStatementRunsEndsTheRun) {
  support::ScratchDatabase scratch;
  scratch.exec("CREATE TABLE reports (id INT)");
  db::Connection locker = scratch.connect();
  ASSERT_TRUE(locker.execute("LOCK TABLES reports WRITE").ok());

  auto running = std::async(std::launch::async,
                            [&] { return runInstaller({.input = answers(scratch.name())}); });
  Release unlock([&] { locker.close(); });  // lets the run go on if it never waited
  db::Connection admin = scratch.connect();
  std::string id = connectionWaitingForLock(admin, scratch.name());
  EXPECT_NE(id, "") << "the installer never came to wait for the lock on reports";
  if (!id.empty()) {
    EXPECT_TRUE(admin.execute("KILL CONNECTION " + id).ok());
  }
  locker.close();
  support::Captured run = running.get();

  expectEndedAtReports(run);
  // The product tables created before it stay; no seed row, no telephony table.
  auto tables = scratch.tables();
  EXPECT_EQ(tables.size(), database::productTables().size()) << ::testing::PrintToString(tables);
  EXPECT_EQ(std::find(tables.begin(), tables.end(), "cdr"), tables.end());
  EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM a_company"), std::vector<std::string>{"0"});
}

// The same with a private server of the test's own, really killed (SIGKILL)
// while the statement waits.
TEST_F(DatabaseFaults, ServerKilledWhileABatchStatementRunsEndsTheRun) {
  support::PrivateServer server;
  ASSERT_TRUE(server.started()) << server.startLog();

  auto opened = db::Connection::open(server.params());
  ASSERT_TRUE(opened.ok());
  db::Connection admin = std::move(opened).value();
  ASSERT_TRUE(admin.ping().ok());
  ASSERT_TRUE(admin.execute("CREATE DATABASE asterisk").ok());
  ASSERT_TRUE(admin.execute("CREATE TABLE asterisk.reports (id INT)").ok());
  auto lockerOpened = db::Connection::open(server.params("asterisk"));
  ASSERT_TRUE(lockerOpened.ok());
  db::Connection locker = std::move(lockerOpened).value();
  ASSERT_TRUE(locker.ping().ok());
  ASSERT_TRUE(locker.execute("LOCK TABLES reports WRITE").ok());

  auto running = std::async(std::launch::async, [&] {
    return runInstaller({.input = answers("asterisk", server.port())});
  });
  // Whatever ends the test, the run does not wait for the lock any longer.
  Release unlock([&] { locker.close(); });
  std::string id = connectionWaitingForLock(admin, "asterisk");
  EXPECT_NE(id, "") << "the installer never came to wait for the lock on reports";
  if (id.empty()) {
    locker.close();
  } else {
    ASSERT_GT(server.pid(), 0);
    ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
  }
  expectEndedAtReports(running.get());
}

// A TCP relay between the installer and the test server that plays the server
// going away between two steps: once the installer sends a request that holds
// `cutAt`, both connections are closed, and that request never reaches the
// server. The relay runs in a forked process of its own, so that the test
// process holds no thread when it forks the installer.
class VanishingServer {
 public:
  VanishingServer(std::string cutAt, int serverPort)
      : cutAt_(std::move(cutAt)), serverPort_(serverPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0 || pipe2(report_, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    support::requireNoOtherThread("relay");
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("relay: cannot fork");
    if (pid_ == 0) {
      close(stop_[1]);
      close(report_[0]);
      serve();
      _exit(0);
    }
    for (int fd : {listener_, stop_[0], report_[1]}) close(fd);
  }
  // Closing the stop pipe ends the relay.
  ~VanishingServer() {
    close(stop_[1]);
    if (support::waitChild(pid_).timedOut) ADD_FAILURE() << "the relay did not stop and was killed";
    close(report_[0]);
  }
  VanishingServer(const VanishingServer&) = delete;
  VanishingServer& operator=(const VanishingServer&) = delete;

  int port() const { return port_; }
  // Whether the relay has cut the connections (it says so before closing them).
  bool vanished() const {
    char said;
    if (read(report_[0], &said, 1) == 1) vanished_ = true;
    return vanished_;
  }

 private:
  // Waits for `fd` or the stop pipe: false when stopped.
  bool waitFor(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return !(fds[1].revents & (POLLIN | POLLHUP));
  }

  void serve() {
    if (!waitFor(listener_)) return;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(serverPort_));
    if (client >= 0 &&
        connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      relay(client, server);
    }
    if (client >= 0) close(client);
    close(server);
  }

  void relay(int client, int server) {
    std::string tail;  // the end of what the client sent, for a cutAt split across reads
    char buffer[65536];
    while (true) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents & (POLLIN | POLLHUP)) return;
      for (int side = 0; side < 2; ++side) {
        if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[side].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (side == 0) {
          tail.append(buffer, static_cast<size_t>(n));
          if (tail.find(cutAt_) != std::string::npos) {
            (void)!write(report_[1], "v", 1);
            return;
          }
          tail.erase(0, tail.size() > cutAt_.size() ? tail.size() - cutAt_.size() : 0);
        }
        int to = side == 0 ? server : client;
        for (ssize_t done = 0; done < n;) {
          ssize_t put = write(to, buffer + done, static_cast<size_t>(n - done));
          if (put <= 0) return;
          done += put;
        }
      }
    }
  }

  std::string cutAt_;
  int serverPort_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  int report_[2] = {-1, -1};
  pid_t pid_ = -1;
  mutable bool vanished_ = false;
};

TEST_F(DatabaseFaults, ServerGoneBetweenTwoStepsEndsTheRunAtTheNextStep) {
  struct Case {
    std::string cutAt;    // the first request of the step that finds the server gone
    std::string failure;  // the end of standard output
    size_t tablesLeft;    // what the steps before it made
  };
  const size_t product = database::productTables().size();
  const Case cases[] = {
      // Telephony table check: red through printWarning. Its request is the
      // plain "SHOW TABLES", told from the run's first listing (SHOW TABLES
      // LIKE …) by the packet's header: its length (12) and COM_QUERY.
      {std::string("\x0c\0\0\0\x03" "SHOW TABLES", 16),
       warning(red(kGeneralFailure), "database/telephony_tables.cc"), product},
      // Engine and collation check.
      {"information_schema.TABLES", warning(red(kGeneralFailure), "database/engine_collation.cc"),
       product + 3},
      // Customer views: the runner's yellow line.
      {"CREATE OR REPLACE VIEW", "\n" + yellow(kGeneralFailure) + "\n", product + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cutAt);
    support::ScratchDatabase scratch;
    VanishingServer relay(c.cutAt, std::stoi(support::testServerParams().port));
    auto run = runInstaller({.input = answers(scratch.name(), std::to_string(relay.port()))});
    EXPECT_TRUE(relay.vanished());
    EXPECT_EQ(run.exitStatus, 1);
    std::string out = withoutSpinner(run.out);
    EXPECT_TRUE(out.ends_with(c.failure))
        << escaped(out.substr(out.size() < 400 ? 0 : out.size() - 400));
    EXPECT_EQ(normalisedLog(run.err),
              "<time> Error 2013: Lost connection to server during query\n");
    // The seed rows of the first step are in; the step that found the server gone did nothing.
    EXPECT_EQ(scratch.tables().size(), c.tablesLeft) << ::testing::PrintToString(scratch.tables());
    EXPECT_EQ(scratch.column("SELECT COUNT(*) FROM a_user"), std::vector<std::string>{"1"});
  }
}

// ---------------------------------------------------------------------------
// The vendor service breaking off, flooding, or showing the wrong certificate.

// Serves `path` (any method): the reply's head announces `announced` bytes,
// `sent` follows, then the connection is closed.
void serveCutReply(standin::StandinService& service, const std::string& path, std::string sent,
                   size_t announced) {
  const size_t cutAfter = sent.size();
  sent.resize(announced, ' ');  // the bytes never sent
  service.serve(
      path, standin::PathReply{
                .contentType = "application/json", .body = std::move(sent), .cutAfter = cutAfter});
}

// A redirect to `path` of the same service, keeping the method (307).
standin::Reply redirectTo(const standin::StandinService& service, const std::string& path) {
  return standin::Reply(307, "", "text/plain", service.baseUrl() + path);
}

const std::string kCompanyRecord =
    R"({"status":"success","data":{"id":"512","title":"ООО \"Ромашка\"","description":"Колл-центр",)"
    R"("logo":null,"folder":"romashka","data_reg":"2024-03-01 10:00:00","d_hash":"5f4dcc3b","d_id":"D-512"}})";

TEST(VendorFaults, ConnectionClosedMidReply) {
  struct Case {
    std::string name;
    standin::Service service;  // the request whose reply breaks off
    std::string sent;          // the bytes that arrive before the break
    bool goesOn;               // the run reaches the database questions
    std::string out;           // otherwise: standard output after the identifier prompt
    std::string logStart;      // and the start of standard error
  };
  const Case cases[] = {
      {"version cut inside the value", standin::Service::version, R"({"status":"success","da)",
       false, warning(red(kVersionFailure), "vendor_api/vendor_api.cc"),
       "<time> decoding the version reply: "},
      // The error while reading is ignored: the bytes read decode whole.
      {"version cut after the value", standin::Service::version,
       R"({"status":"success","data":"2.3"})", true, "", ""},
      // The lenient reading: a value cut short decodes to nothing, so no id.
      {"company record cut inside", standin::Service::company, kCompanyRecord.substr(0, 60), false,
       yellow(kNoCompany) + "\n", ""},
      {"company record cut after it", standin::Service::company, kCompanyRecord, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::StandinService service;
    service.addCustomer("F12345", usualCustomer("2.3"));
    serveCutReply(service, "/faults/cut", c.sent, c.sent.size() + 500);
    service.queueReply(c.service, redirectTo(service, "/faults/cut"));
    ASSERT_TRUE(service.start().ok());

    auto run = runInstaller({.input = answers("no_such_db")});
    EXPECT_EQ(run.exitStatus, 1);
    std::string out = normalised(run.out);
    if (c.goesOn) {
      // Every request made; the run ends at the connection, as the database does not exist.
      EXPECT_EQ(service.requestsTo(standin::companyPath()).size(), 2u);
      EXPECT_NE(out.find(kDatabaseIntro), std::string::npos) << escaped(out);
      EXPECT_EQ(normalisedLog(run.err), "<time> Error 1049: Unknown database 'no_such_db'\n");
    } else {
      EXPECT_EQ(escaped(out), escaped(kGreeting + kIdPrompt + c.out));
      EXPECT_TRUE(normalisedLog(run.err).starts_with(c.logStart)) << escaped(run.err);
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.logStart.empty() ? 0 : 1);
      // The administrator request is never sent after a failed one.
      EXPECT_LE(service.requestsTo(standin::companyPath()).size(), 1u);
    }
  }
}

// Replies of several megabytes: the version's own value is read whole, the
// records' first value only; a page that is not JSON takes the version failure.
TEST(VendorFaults, RepliesOfSeveralMegabytes) {
  const std::string flood(4 << 20, 'x');
  {
    SCOPED_TRACE("large but usable replies: a complete run");
    standin::StandinService service;
    standin::DownloadSite site(service);
    site.serveArchive("12345", "2.3", 1000);
    service.queueReply(standin::Service::version,
                       standin::Reply(200, R"({"status":")" + flood + R"(","data":"2.3"})"));
    service.queueReply(standin::Service::company, standin::Reply(200, kCompanyRecord + flood));
    service.queueReply(
        standin::Service::user,
        standin::Reply(200, R"({"status":"success","data":{"id":"77","name":"Иван","surname":")" +
                                flood +
                                R"(","email":"a@b.ru","password":"p","company_id":"512",)"
                                R"("data_reg":"2024-03-01 10:05:00"}})"));
    ASSERT_TRUE(service.start().ok());
    support::ScratchDatabase scratch;
    TempDir work;
    RunOptions options{.input = answers(scratch.name()),
                       .workDir = work.path(),
                       .dockerArgsFile = work.path() + "/.docker-args"};
    auto run = runInstaller(options);
    EXPECT_EQ(run.exitStatus, 0) << escaped(run.err);
    EXPECT_TRUE(fs::exists(work.path() + "/quorvel_local_2.3.tgz"));
    EXPECT_EQ(
        scratch.column(
            "SELECT CONCAT(a_company.id, '|', title, '|', name, '|', surname) FROM a_company, "
            "a_user"),
        std::vector<std::string>{"512|ООО \"Ромашка\"|Иван|"});
  }
  {
    SCOPED_TRACE("a page of several megabytes for the version");
    standin::StandinService service;
    service.queueReply(standin::Service::version,
                       standin::Reply(200, "<html><body>" + flood + "</body></html>", "text/html"));
    ASSERT_TRUE(service.start().ok());
    auto run = runInstaller({.input = answers("no_such_db")});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(
        escaped(normalised(run.out)),
        escaped(kGreeting + kIdPrompt + warning(red(kVersionFailure), "vendor_api/vendor_api.cc")));
    EXPECT_TRUE(normalisedLog(run.err).starts_with("<time> decoding the version reply: "));
    EXPECT_LT(run.err.size(), 1000u) << "the fatal line repeats the reply";
    EXPECT_TRUE(service.requestsTo(standin::companyPath()).empty());
  }
}

// A certificate of the test authority for other.zorvak.test, not 127.0.0.1.
TEST(VendorFaults, CertificateForAnotherHostName) {
  const std::string mismatch = "SSL peer certificate or SSH remote key was not OK";
  {
    SCOPED_TRACE("version service");
    standin::StandinService service(standin::optionsWithCertificate("other-host"));
    service.addCustomer("F12345", usualCustomer());
    ASSERT_TRUE(service.start().ok());
    auto run = runInstaller({.input = answers("no_such_db")});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(
        escaped(normalised(run.out)),
        escaped(kGreeting + kIdPrompt + warning(red(kVersionFailure), "vendor_api/vendor_api.cc")));
    // The transport error names the request, and only the identifier of its query.
    std::string start = "<time> Get \"" + std::string(settings::versionApiUrl) +
                        "?action=get_stat_version&fid=F12345\": " + mismatch;
    EXPECT_TRUE(normalisedLog(run.err).starts_with(start)) << escaped(run.err);
    EXPECT_TRUE(service.requests().empty());  // no request ever got through
  }
  {
    SCOPED_TRACE("company service, reached through a redirect");
    standin::Options elsewhere = standin::optionsWithCertificate("other-host");
    elsewhere.port = freePort();
    standin::StandinService other(elsewhere);
    ASSERT_TRUE(other.start().ok());
    standin::StandinService service;
    service.addCustomer("F12345", usualCustomer());
    service.queueReply(
        standin::Service::company,
        standin::Reply(307, "", "text/plain", other.baseUrl() + standin::companyPath()));
    ASSERT_TRUE(service.start().ok());
    auto run = runInstaller({.input = answers("no_such_db")});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(
        escaped(normalised(run.out)),
        escaped(kGreeting + kIdPrompt + warning(red(kGeneralFailure), "vendor_api/vendor_api.cc")));
    std::string start = "<time> Post \"" + std::string(settings::companyApiUrl) + "\": " + mismatch;
    EXPECT_TRUE(normalisedLog(run.err).starts_with(start)) << escaped(run.err);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    EXPECT_TRUE(other.requests().empty());  // the tokens never reached it
  }
}

// ---------------------------------------------------------------------------
// The download and docker, after a complete database phase.

const std::string kEarlierArchive = "the archive of an earlier run\n";

class DeploymentFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.addCustomer("F12345", usualCustomer("2.3"));
    ASSERT_TRUE(service_.start().ok());
  }

  support::Captured run(const std::string& workDir,
                        const std::map<std::string, std::string>& env = {}) {
    support::ScratchDatabase scratch;
    return runInstaller({.input = answers(scratch.name()),
                         .env = env,
                         .workDir = workDir,
                         .dockerArgsFile = argsFile_});
  }

  standin::StandinService service_;
  standin::DownloadSite site_{service_};
  TempDir bin_;
  std::string argsFile_ = bin_.path() + "/docker-args";
};

// What a failed download leaves: the run ends with the red general failure
// message, the earlier archive is untouched, docker never runs.
void expectFailedDownload(const support::Captured& run, const std::string& workDir,
                          const std::string& argsFile, const std::string& log) {
  EXPECT_EQ(run.exitStatus, 1);
  std::string out = normalised(run.out);
  EXPECT_TRUE(out.ends_with(warning(red(kGeneralFailure), "container/download.cc")))
      << escaped(out.substr(out.size() < 400 ? 0 : out.size() - 400));
  EXPECT_EQ(normalisedLog(run.err), "<time> " + log + "\n");
  EXPECT_EQ(readFile(workDir + "/quorvel_local_2.3.tgz"), kEarlierArchive);
  EXPECT_FALSE(fs::exists(argsFile));
}

TEST_F(DeploymentFaults, DownloadCutOffOrRefusedAfterARedirectKeepsTheEarlierArchive) {
  const std::string path = standin::DownloadSite::archivePath("12345", "2.3");
  const std::string url = std::string(settings::downloadSiteUrl) + path;
  struct Case {
    std::string name;
    standin::ArchiveReply reply;
    std::string log;
    std::uint64_t temporaryHolds;  // bytes of the archive in the temporary file
    std::string refusal;           // the warning before the failure message, if any
  };
  standin::ArchiveReply cut;
  cut.size = 200000;
  cut.cutAfter = 49152;
  standin::ArchiveReply moved;
  moved.status = 302;
  moved.location = service_.baseUrl() + "/zuzoriver/moved";
  standin::ArchiveReply forbidden;
  forbidden.status = 403;
  site_.serve("/zuzoriver/moved", forbidden);
  const Case cases[] = {
      {"cut mid-body", cut,
       "Get \"" + url +
           "\": Transferred a partial file: transfer closed with 150848 bytes remaining to read",
       49152, ""},
      {"refused after a redirect", moved,
       yellow("Произошла ошибка при получении файла. Код ошибки: 403 Forbidden"), 0,
       warning(yellow("Не удалось получить архив docker-контейнера"), "container/download.cc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.serve(path, c.reply);
    TempDir work;
    std::ofstream(work.path() + "/quorvel_local_2.3.tgz") << kEarlierArchive;
    auto result = run(work.path());
    expectFailedDownload(result, work.path(), argsFile_, c.log);
    std::string why;
    EXPECT_TRUE(standin::fileHoldsArchive(work.path() + "/quorvel_local_2.3.tgz.tmp",
                                          c.temporaryHolds, &why))
        << why;
    std::string out = normalised(result.out);
    EXPECT_NE(out.find(c.refusal + warning(red(kGeneralFailure), "container/download.cc")),
              std::string::npos);
  }
}

// A tmpfs mounted for the test, unmounted when it ends.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (error_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
};

TEST_F(DeploymentFaults, DiskFillingUpKeepsTheEarlierArchive) {
  TempDir work;
  SmallDisk disk(work.path(), "128k");
  ASSERT_EQ(disk.error(), "") << "mounting a tmpfs needs root";
  std::ofstream(work.path() + "/quorvel_local_2.3.tgz") << kEarlierArchive;
  site_.serveArchive("12345", "2.3", 1000000);

  auto result = run(work.path());
  expectFailedDownload(result, work.path(), argsFile_,
                       "write quorvel_local_2.3.tgz.tmp: No space left on device");
  // The temporary file holds what fitted, all of it the archive's first bytes.
  std::uint64_t fitted = fs::file_size(work.path() + "/quorvel_local_2.3.tgz.tmp");
  EXPECT_GT(fitted, 0u);
  std::string why;
  EXPECT_TRUE(standin::fileHoldsArchive(work.path() + "/quorvel_local_2.3.tgz.tmp", fitted, &why))
      << why;
}

TEST_F(DeploymentFaults, DockerKilledOrFloodingEndsTheRunWithAllItsOutputLogged) {
  site_.serveArchive("12345", "2.3", 1000);
  const std::string megabyte(1 << 20, 'x');
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string output;  // everything docker wrote
    std::string error;   // the fatal line's text
  };
  const Case cases[] = {
      {"killed by a signal",
       {{"FAKE_DOCKER_SAY", "1 loading layer 1/3"}, {"FAKE_DOCKER_SIGNAL", "KILL"}},
       "loading layer 1/3\n",
       "ended by signal 9 (SIGKILL)"},
      {"a megabyte of output, then failing",
       {{"FAKE_DOCKER_BIG", std::to_string(megabyte.size())}, {"FAKE_DOCKER_EXIT", "1"}},
       "Loaded image: quorvel_local_2.3:latest\n" + megabyte + "\n",
       "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    fs::remove(argsFile_);
    auto result = run(work.path(), c.env);
    EXPECT_EQ(result.exitStatus, 1);
    std::string out = withoutSpinner(result.out);
    std::string tail = info("Устанавливаю docker-контейнер...\n") + c.output +
                       error(red(kGeneralFailure), "container/docker.cc");
    EXPECT_TRUE(out.ends_with(tail))
        << escaped(out.substr(out.size() < 400 ? 0 : out.size() - 400));
    // The log line holds the whole output, then the fatal line follows.
    std::string log = normalisedLog(result.err);
    std::string expected = "<time> " + c.output + "\n<time> " + c.error + "\n";
    EXPECT_TRUE(log == expected) << "log of " << log.size() << " bytes, expected "
                                 << expected.size() << ": " << escaped(log.substr(0, 200));
    EXPECT_EQ(dockerCalls(argsFile_).size(), 1u);  // no docker run after the failed load
  }
}

// ---------------------------------------------------------------------------
// Ctrl-C on the terminal.

class CtrlC : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.addCustomer("F12345", usualCustomer("2.3"));
    ASSERT_TRUE(service_.start().ok());
  }

  // Every prompt of a run in order, with its answer.
  static std::vector<Exchange> prompts(const std::string& database) {
    auto server = support::testServerParams();
    return {
        {"Enter - продолжить", "\n"},
        {"ZorvakID: ", "F12345\n"},
        {"сервера БД [", "127.0.0.1\n"},
        {"[3306]: ", server.port + "\n"},
        {"[asteriskcdrdb]: ", database + "\n"},
        {"пользователя БД [ ]: ", server.user + "\n"},
        {"пароль пользователя БД [ ]: ", server.password + "\n"},
        {"[/var/spool/asterisk/monitor]: ", "\n"},
    };
  }

  standin::StandinService service_;
  standin::DownloadSite site_{service_};
};

TEST_F(CtrlC, AtEveryPromptEndsTheRunAtOnceWithTheEchoOn) {
  site_.serveArchive("12345", "2.3", 1000);
  support::ScratchDatabase scratch;
  const std::vector<Exchange> all = prompts(scratch.name());
  for (size_t at = 0; at < all.size(); ++at) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a caught signal back until the thread next enters a
    // call it intercepts; by then the password prompt has put its handler away
    // and the signal is dropped. Without the sanitizer the handler runs at once.
    if (all[at].waitFor.starts_with("пароль")) continue;
#endif
    SCOPED_TRACE("Ctrl-C at " + all[at].waitFor);
    std::vector<Exchange> script(all.begin(), all.begin() + static_cast<long>(at));
    script.push_back({all[at].waitFor, "\x03"});
    auto run = runInstallerOnTerminal({}, "xterm-256color", script);
    EXPECT_TRUE(run.allExchanged) << escaped(run.screen);
    EXPECT_EQ(run.signal, SIGINT) << escaped(run.screen);
    EXPECT_TRUE(run.echoAfter);
  }
}

TEST_F(CtrlC, DuringTheDownloadEndsTheRunAndLeavesNoArchive) {
  standin::ArchiveReply slow;
  slow.size = 50 << 20;
  slow.pause = 100ms;
  site_.serve(standin::DownloadSite::archivePath("12345", "2.3"), slow);
  support::ScratchDatabase scratch;
  std::vector<Exchange> script = prompts(scratch.name());
  script.pop_back();  // the download comes before the recordings prompt
  script.push_back({"Загружаю... ", "\x03"});
  TempDir work;
  auto run = runInstallerOnTerminal({.workDir = work.path()}, "xterm-256color", script);
  EXPECT_TRUE(run.allExchanged) << escaped(run.screen);
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_TRUE(run.echoAfter);
  EXPECT_FALSE(fs::exists(work.path() + "/quorvel_local_2.3.tgz"));
  EXPECT_EQ(run.screen.find("Загрузка завершена"), std::string::npos);
}

}  // namespace
}  // namespace e2e
