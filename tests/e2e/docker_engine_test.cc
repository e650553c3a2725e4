// Complete runs of the built installer against a real Docker engine: Debian's
// docker client on PATH, DOCKER_HOST naming the private engine that the
// docker_engine fixture started (scripts/docker-engine.sh) with the image
// archive it built (scripts/make-image-archive.sh), served from disk by the
// stand-in download site. The container is reached only through loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/installer_run.h"
#include "standin/download_site.h"
#include "support/test_db.h"
#include "support/transcript.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace support;

const std::string kArchive = ZORVAK_DOCKER_FIXTURE_DIR "/quorvel_local_2.3.tgz";
// The private engine's DOCKER_HOST value, as its fixture wrote it down.
const std::string& dockerHost() {
  static const std::string host = [] {
    std::ifstream in(ZORVAK_DOCKER_FIXTURE_DIR "/docker-host");
    std::string line;
    std::getline(in, line);
    return line;
  }();
  return host;
}
const std::string kDockerClient = "/usr/bin/docker";  // Debian's docker.io
const std::string kContainer = "quorvel_local_2.3";
const std::string kMountedDir = "/var/www/html/public/user/F12345/some/path/to/files/";

// A docker command of the client against the private engine.
support::Captured docker(const std::vector<std::string>& args) {
  support::Program client{
      .argv = {kDockerClient},
      .env = {"DOCKER_HOST=" + dockerHost(), "PATH=/usr/bin:/bin", "HOME=/nonexistent"}};
  client.argv.insert(client.argv.end(), args.begin(), args.end());
  return support::runProgram(client);
}

// GET / on 127.0.0.1:8768, retried while the container's server comes up.
httplib::Result pageOnLoopback() {
  httplib::Client client("127.0.0.1", 8768);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  httplib::Result result = client.Get("/");
  for (int attempt = 0; attempt < 50 && (!result || result->status != 200); ++attempt) {
    usleep(200 * 1000);
    result = client.Get("/");
  }
  return result;
}

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto info = docker({"info", "--format", "{{.ServerVersion}}"});
    ASSERT_EQ(info.exitStatus, 0) << "no engine at " << dockerHost()
                                  << " (the docker_engine fixture starts it): " << info.err;
    removeContainersAndImages();
    service_.addCustomer("F12345", usualCustomer("2.3"));
    Status served = site_.serveFile("12345", "2.3", kArchive);
    ASSERT_TRUE(served.ok()) << served.error().text;
    ASSERT_TRUE(service_.start().ok());
    // Debian's client alone on PATH (a later docker elsewhere on the host is not used).
    fs::create_symlink(kDockerClient, bin_.path() + "/docker");
    fs::create_directory(recordings_);
  }

  void TearDown() override { removeContainersAndImages(); }

  static void removeContainersAndImages() {
    auto ids = docker({"ps", "-aq"});
    std::istringstream lines(ids.out);
    std::vector<std::string> args{"rm", "-f"};
    for (std::string id; std::getline(lines, id);) args.push_back(id);
    if (args.size() > 2) {
      EXPECT_EQ(docker(args).exitStatus, 0);
    }
    for (const char* version : {"2.3", "2.4", "2.5"}) {
      const std::string image = std::string("quorvel_local_") + version;
      if (docker({"image", "inspect", image}).exitStatus == 0) {
        EXPECT_EQ(docker({"rmi", "-f", image}).exitStatus, 0);
      }
    }
  }

  RunOptions options(const support::ScratchDatabase& scratch, const std::string& workDir) {
    Answers answers = testServerAnswers(scratch.name());
    answers.recordings = recordings_;
    return {.input = answers.text(),
            .docker = false,
            .env = {{"PATH", bin_.path()}, {"DOCKER_HOST", dockerHost()}},
            .workDir = workDir};
  }

  // A run that must end at `docker run`: Docker's refusal appears on standard
  // output as it came, then once more, whole, in the log line before the exit
  // status. Docker's words differ between versions: only `mentions` is looked for.
  static void expectRefusedAtDockerRun(const support::Captured& run, const std::string& mentions) {
    EXPECT_EQ(run.exitStatus, 1) << escaped(run.err);
    std::string out = withoutSpinner(run.out);
    const std::string before = info("Запускаю систему статистики...\n");
    const std::string failure = "\x1b[31mERROR \x1b[39m";
    size_t start = out.find(before);
    ASSERT_NE(start, std::string::npos) << escaped(out);
    start += before.size();
    size_t end = out.find(failure, start);
    ASSERT_NE(end, std::string::npos) << escaped(out.substr(start));
    const std::string refusal = out.substr(start, end - start);
    EXPECT_NE(refusal.find("Error response from daemon"), std::string::npos) << escaped(refusal);
    EXPECT_NE(refusal.find(mentions), std::string::npos) << escaped(refusal);
    EXPECT_EQ(out.find("Система статистики запущена!"), std::string::npos);

    static const std::regex logged("<time> ([^]*)\n<time> exit status [0-9]+\n");
    std::smatch match;
    std::string log = normalisedLog(run.err);
    ASSERT_TRUE(std::regex_match(log, match, logged)) << escaped(log);
    EXPECT_EQ(match[1].str(), refusal) << escaped(log);
  }

  standin::StandinService service_;
  standin::DownloadSite site_{service_};
  TempDir bin_;
  TempDir work_;
  std::string recordings_ = work_.path() + "/записи";
};

TEST_F(RealEngine, FullRunLoadsTheArchiveAndStartsTheContainer) {
  std::ofstream(recordings_ + "/out-202-101.wav") << "RIFF stand-in recording";
  support::ScratchDatabase scratch;
  TempDir runDir;
  auto run = runInstaller(options(scratch, runDir.path()));
  ASSERT_EQ(run.exitStatus, 0) << escaped(withoutSpinner(run.out)) << escaped(run.err);
  EXPECT_EQ(run.err, "");

  std::string out = withoutSpinner(run.out);
  const std::string loaded =
      info("Устанавливаю docker-контейнер...\n") + "Loaded image: quorvel_local_2.3:latest\n" +
      info("docker-контейнер успешно загружен.\n") + info("Запускаю систему статистики...\n");
  size_t at = out.find(loaded);
  ASSERT_NE(at, std::string::npos) << escaped(out.substr(out.size() > 800 ? out.size() - 800 : 0));
  // docker run -d prints the new container's full ID, then the web address follows.
  static const std::regex started(
      "[0-9a-f]{64}\n\x1b\\[96mСистема статистики запущена![^]*http://[0-9.]+:8768\n\n"
      "\x1b\\[39m\x1b\\[39m\x1b\\[39m\n");
  std::string rest = out.substr(at + loaded.size());
  EXPECT_TRUE(std::regex_match(rest, started)) << escaped(rest);

  // The archive was downloaded whole before docker loaded it.
  EXPECT_EQ(fs::file_size(runDir.path() + "/quorvel_local_2.3.tgz"), fs::file_size(kArchive));

  auto page = pageOnLoopback();
  ASSERT_TRUE(page) << "no answer on 127.0.0.1:8768: " << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("quorvel_local_2.3"), std::string::npos) << page->body;

  auto seen = docker({"exec", kContainer, "/bin/busybox", "cat", kMountedDir + "out-202-101.wav"});
  EXPECT_EQ(seen.exitStatus, 0) << seen.err;
  EXPECT_EQ(seen.out, "RIFF stand-in recording");

  auto policy = docker({"inspect", "--format", "{{.HostConfig.RestartPolicy.Name}}", kContainer});
  EXPECT_EQ(policy.out, "always\n") << policy.err;
}

// After a complete run the check names each thing that stops the next run, and
// asks the engine only reads: every docker command in its log is one.
TEST_F(RealEngine, CheckAfterACompleteRunNamesWhatStopsTheNextOne) {
  support::ScratchDatabase scratch;
  {
    TempDir runDir;
    auto run = runInstaller(options(scratch, runDir.path()));
    ASSERT_EQ(run.exitStatus, 0) << escaped(withoutSpinner(run.out)) << escaped(run.err);
  }
  // The check with an account of its own, whose statements the server's log tells apart.
  support::TestAccount account(
      {"ALL PRIVILEGES ON " + support::quoteIdentifier(scratch.name()) + ".*"});
  support::startGeneralLog();
  TempDir checkDir;
  RunOptions check = options(scratch, checkDir.path());
  Answers answers = testServerAnswers(scratch.name());
  answers.user = account.user();
  answers.password = account.password();
  answers.recordings = recordings_;
  check.input = answers.text();
  check.arguments = {"--check"};
  auto checked = runInstaller(check);
  EXPECT_EQ(checked.exitStatus, 1) << escaped(checked.out);
  const std::string out =
      std::regex_replace(withoutSpinner(checked.out), std::regex("\x1b\\[[0-9;]*m"), "");
  for (const char* line : {"[ок]     Docker: сервер отвечает, версия ",
                           "[стоп]   Docker: контейнер quorvel_local_2.3 уже есть\n",
                           "[стоп]   Порт 8768 уже занят на этом компьютере\n",
                           "[стоп]   БД: система статистики уже установлена для этой компании",
                           "[учесть] БД: view F12345_cdr уже есть и будет заменён\n",
                           "Итог: установка сейчас не пройдёт, препятствий: 3."}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin\n" << out;
  }
  // Only the log was written; every docker command in it only read.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(checkDir.path())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"zorvak-installer.log"});
  const std::string log = support::readFile(checkDir.path() + "/zorvak-installer.log");
  static const std::regex command(" command [^ ]*/docker ([a-z]+) ([a-z-]+)");
  int commands = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), command);
       it != std::sregex_iterator(); ++it, ++commands) {
    const std::string verb = (*it)[1].str() + " " + (*it)[2].str();
    EXPECT_TRUE(verb == "version --format" || verb == "info --format" ||
                verb == "container inspect")
        << verb;
  }
  EXPECT_EQ(commands, 3) << log;
  for (const std::string& statement : support::loggedStatements(account.user())) {
    EXPECT_TRUE(support::isRead(statement)) << "the check sent: " << statement;
  }
}

TEST_F(RealEngine, SecondRunOfTheSameVersionIsRefusedAtDockerRun) {
  {
    support::ScratchDatabase first;
    TempDir runDir;
    auto run = runInstaller(options(first, runDir.path()));
    ASSERT_EQ(run.exitStatus, 0) << escaped(withoutSpinner(run.out)) << escaped(run.err);
  }
  support::ScratchDatabase fresh;
  TempDir runDir;
  auto run = runInstaller(options(fresh, runDir.path()));
  // docker load of the same image succeeds again; docker run finds the name taken.
  EXPECT_NE(withoutSpinner(run.out).find(info("docker-контейнер успешно загружен.\n")),
            std::string::npos);
  expectRefusedAtDockerRun(run, "quorvel_local_2.3");  // the container name in use
  // The first run's container still serves the page.
  auto page = pageOnLoopback();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST_F(RealEngine, RunWhileAnotherContainerHoldsThePortIsRefusedAtDockerRun) {
  ASSERT_EQ(docker({"load", "-i", kArchive}).exitStatus, 0);
  auto holder = docker({"run", "-d", "--name=port-holder", "-p", "8768:80", kContainer});
  ASSERT_EQ(holder.exitStatus, 0) << holder.err;

  support::ScratchDatabase scratch;
  TempDir runDir;
  expectRefusedAtDockerRun(runInstaller(options(scratch, runDir.path())), "8768");
  auto state = docker({"inspect", "--format", "{{.State.Running}}", kContainer});
  EXPECT_EQ(state.out, "false\n") << state.err;
}

// The upgrade on the real engine: an installation of 2.3 made by the run,
// then the vendor names another version, served by the download site.
class RealEngineUpgrade : public RealEngine {
 protected:
  void SetUp() override {
    RealEngine::SetUp();
    // The docker on PATH: the real client, or (ZORVAK_TEST_KILL_AT_START) one
    // that kills the installer when it asks for a container's start, after
    // the old container was stopped.
    fs::remove(bin_.path() + "/docker");
    std::ofstream(bin_.path() + "/docker")
        << "#!/bin/sh\n"
           "if [ \"$1\" = start ] && [ -n \"${ZORVAK_TEST_KILL_AT_START:-}\" ]; then\n"
           "  kill -KILL \"$PPID\"; exit 1\n"
           "fi\n"
           "exec " << kDockerClient << " \"$@\"\n";
    fs::permissions(bin_.path() + "/docker", fs::perms::owner_all);
  }

  void installed(const support::ScratchDatabase& scratch) {
    vendorNames("2.3");
    TempDir runDir;
    auto run = runInstaller(options(scratch, runDir.path()));
    ASSERT_EQ(run.exitStatus, 0) << escaped(withoutSpinner(run.out)) << escaped(run.err);
    ASSERT_EQ(state("quorvel_local_2.3"), "true always");
  }

  void vendorNames(const std::string& version) {
    service_.addCustomer("F12345", usualCustomer(version));
    Status served = site_.serveFile(
        "12345", version, ZORVAK_DOCKER_FIXTURE_DIR "/quorvel_local_" + version + ".tgz");
    ASSERT_TRUE(served.ok()) << served.error().text;
  }

  // The installer with these arguments, the typed answers of the run, and its result document.
  support::Captured installer(const support::ScratchDatabase& scratch,
                              std::vector<std::string> arguments, bool killAtStart = false) {
    TempDir runDir;
    RunOptions run = options(scratch, runDir.path());
    run.arguments = std::move(arguments);
    run.arguments.push_back("--result");
    run.arguments.push_back(work_.path() + "/result.json");
    if (killAtStart) run.env["ZORVAK_TEST_KILL_AT_START"] = "1";
    return runInstaller(run);
  }

  // The result document, valid by its schema.
  nlohmann::json result() { return expectValidResult(work_.path() + "/result.json"); }
  std::string resultStatus() { return result().value("status", "none"); }

  // "RUNNING POLICY" of the container, or "none".
  static std::string state(const std::string& name) {
    auto seen = docker({"container", "inspect", "--format",
                        "{{.State.Running}} {{.HostConfig.RestartPolicy.Name}}", name});
    if (seen.exitStatus != 0) return "none";
    std::string text = seen.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  static bool hasImage(const std::string& version) {
    return docker({"image", "inspect", "quorvel_local_" + version}).exitStatus == 0;
  }
  static void expectServing(const std::string& version) {
    auto page = pageOnLoopback();
    ASSERT_TRUE(page) << "no answer on 127.0.0.1:8768: " << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("quorvel_local_" + version), std::string::npos) << page->body;
  }
};

// Upgraded, then nothing to do, then back to the kept version, then nothing to go back to.
TEST_F(RealEngineUpgrade, UpgradeStartsTheVendorsVersionAndRollbackGoesBack) {
  support::ScratchDatabase scratch;
  installed(scratch);
  vendorNames("2.4");
  auto upgraded = installer(scratch, {"--upgrade"});
  ASSERT_EQ(upgraded.exitStatus, 0) << escaped(withoutSpinner(upgraded.out)) << escaped(upgraded.err);
  EXPECT_EQ(resultStatus(), "changed");
  EXPECT_EQ(result()["installed_version"], "2.3");
  EXPECT_EQ(result()["product_version"], "2.4");
  EXPECT_EQ(state("quorvel_local_2.4"), "true always");
  EXPECT_EQ(state("quorvel_local_2.3"), "none");
  EXPECT_TRUE(hasImage("2.3"));  // kept for the rollback
  expectServing("2.4");
  auto seen = docker({"exec", "quorvel_local_2.4", "/bin/busybox", "ls", kMountedDir});
  EXPECT_EQ(seen.exitStatus, 0) << seen.err;  // the recordings directory mounted as by the run

  auto again = installer(scratch, {"--upgrade"});
  EXPECT_EQ(again.exitStatus, 0) << escaped(withoutSpinner(again.out));
  EXPECT_EQ(resultStatus(), "nothing_to_do");

  auto back = installer(scratch, {"--rollback"});
  ASSERT_EQ(back.exitStatus, 0) << escaped(withoutSpinner(back.out)) << escaped(back.err);
  EXPECT_EQ(resultStatus(), "changed");
  EXPECT_EQ(state("quorvel_local_2.3"), "true always");
  EXPECT_EQ(state("quorvel_local_2.4"), "none");
  EXPECT_FALSE(hasImage("2.4"));
  expectServing("2.3");

  auto none = installer(scratch, {"--rollback"});
  EXPECT_EQ(none.exitStatus, 0) << escaped(withoutSpinner(none.out));
  EXPECT_EQ(resultStatus(), "nothing_to_do");
}

// The check of the upgrade reads only: its plan loads the new image, creates
// its container, sets the old one aside, starts the new one and removes the old.
TEST_F(RealEngineUpgrade, CheckOfTheUpgradeShowsThePlanAndChangesNothing) {
  support::ScratchDatabase scratch;
  installed(scratch);
  vendorNames("2.4");
  auto checked = installer(scratch, {"--check", "--upgrade"});
  EXPECT_EQ(checked.exitStatus, 0) << escaped(withoutSpinner(checked.out));
  const nlohmann::json document = result();
  EXPECT_EQ(document["mode"], "check");
  EXPECT_EQ(document["checks"], "upgrade");
  EXPECT_EQ(document["status"], "would_change");
  // Nothing that the run made is made again: no seed row, no conversion of a
  // table to the collation it has.
  for (const auto& statement : document["plan"]["statements"]) {
    const std::string text = statement;
    EXPECT_FALSE(text.starts_with("INSERT") || text.find("CONVERT TO") != std::string::npos)
        << text;
  }
  std::vector<std::string> verbs;
  for (const auto& command : document["plan"]["docker"]) verbs.push_back(command[1]);
  EXPECT_EQ(verbs, (std::vector<std::string>{"load", "create", "update", "stop", "start", "rm"}))
      << document["plan"].dump();
  EXPECT_EQ(state("quorvel_local_2.3"), "true always");
  EXPECT_EQ(state("quorvel_local_2.4"), "none");
  EXPECT_FALSE(hasImage("2.4"));
}

TEST_F(RealEngineUpgrade, VersionThatNeverAnswersIsRolledBack) {
  support::ScratchDatabase scratch;
  installed(scratch);
  vendorNames("2.5");
  auto upgraded = installer(scratch, {"--upgrade", "--health-timeout", "5"});
  EXPECT_EQ(upgraded.exitStatus, 1) << escaped(withoutSpinner(upgraded.out));
  EXPECT_EQ(resultStatus(), "rolled_back");
  EXPECT_EQ(result()["installed_version"], "2.3");
  EXPECT_NE(withoutSpinner(upgraded.out).find("Версия 2.5 не прошла проверку"), std::string::npos)
      << escaped(withoutSpinner(upgraded.out));
  EXPECT_EQ(state("quorvel_local_2.5"), "none");
  EXPECT_EQ(state("quorvel_local_2.3"), "true always");
  expectServing("2.3");
}

// Killed after the old container was stopped, before the new one started:
// nothing holds the port, and the old one stays stopped across a restart of
// the engine (restart policy no); the next --upgrade finishes, or --rollback undoes.
TEST_F(RealEngineUpgrade, UpgradeKilledMidSwitchIsFinishedOrUndoneByTheNext) {
  struct Case {
    std::string next;
    std::string serving;
  };
  for (const Case& each : std::vector<Case>{{"--upgrade", "2.4"}, {"--rollback", "2.3"}}) {
    SCOPED_TRACE(each.next);
    removeContainersAndImages();
    support::ScratchDatabase scratch;
    installed(scratch);
    vendorNames("2.4");
    auto killed = installer(scratch, {"--upgrade"}, true);
    EXPECT_EQ(killed.exitStatus, -1) << escaped(withoutSpinner(killed.out));
    EXPECT_EQ(state("quorvel_local_2.3"), "false no");
    EXPECT_EQ(state("quorvel_local_2.4"), "false always");

    auto next = installer(scratch, {each.next});
    ASSERT_EQ(next.exitStatus, 0) << escaped(withoutSpinner(next.out)) << escaped(next.err);
    EXPECT_EQ(resultStatus(), "changed");
    const std::string other = each.serving == "2.4" ? "2.3" : "2.4";
    EXPECT_EQ(state("quorvel_local_" + each.serving), "true always");
    EXPECT_EQ(state("quorvel_local_" + other), "none");
    expectServing(each.serving);
  }
}

TEST_F(RealEngineUpgrade, PinnedVersionIsRefused) {
  support::ScratchDatabase scratch;
  installed(scratch);
  vendorNames("2.4");
  Answers typed = testServerAnswers(scratch.name());
  std::ofstream(work_.path() + "/answers")
      << "zorvak_id=F12345\ndb_host=" << typed.host << "\ndb_port=" << typed.port
      << "\ndb_name=" << typed.dbname << "\ndb_user=" << typed.user
      << "\nrecordings=" << recordings_ << "\nproduct_version=2.3\n";
  std::ofstream(work_.path() + "/password") << typed.password << "\n";
  fs::permissions(work_.path() + "/password", fs::perms::owner_read | fs::perms::owner_write);
  auto refused = installer(scratch, {"--upgrade", "--answers", work_.path() + "/answers",
                                     "--db-password-file", work_.path() + "/password"});
  EXPECT_EQ(refused.exitStatus, 1) << escaped(withoutSpinner(refused.out));
  EXPECT_EQ(resultStatus(), "blocked");
  EXPECT_NE(withoutSpinner(refused.out)
                .find("Сервисы Zorvak называют версию 2.4, а в ответах закреплена версия 2.3"),
            std::string::npos)
      << escaped(withoutSpinner(refused.out));
  EXPECT_EQ(state("quorvel_local_2.3"), "true always");
  EXPECT_EQ(state("quorvel_local_2.4"), "none");
}

}  // namespace
}  // namespace e2e
