#include "support/private_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "support/capture.h"

extern char** environ;

namespace support {
namespace {

namespace fs = std::filesystem;

const std::string kScript = std::string(ZORVAK_TESTS_DIR) + "/../scripts/test-mariadb.sh";

// A start initialises a data directory and waits for the server to answer:
// slow on a loaded machine.
constexpr std::chrono::seconds kScriptDeadline{180};

// How many ports a start tries when the one it picked is taken meanwhile.
constexpr int kStartAttempts = 5;

// A loopback port that nothing listens on right now.
int unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// Runs the script with `arguments`, its output into `log`, its standard input
// `stdinFd` (or /dev/null) and ZORVAK_TEST_DB_LIFELINE set when `lifeline`;
// true when it ends with status 0 within the deadline.
bool runScript(const std::vector<std::string>& arguments, const std::string& log, int stdinFd,
               bool lifeline) {
  std::vector<std::string> words{kScript};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The server keeps the real clock when faketime moved the test's (the
  // days_ahead test): Debian 12's MariaDB refuses to start past 2038, where its
  // TIMESTAMP ends.
  const bool fakedClock = std::getenv("FAKETIME") != nullptr;
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view setting = *entry;
    if (fakedClock && (setting.starts_with("FAKETIME") || setting.starts_with("LD_PRELOAD="))) {
      continue;
    }
    env.emplace_back(setting);
  }
  if (lifeline) env.emplace_back("ZORVAK_TEST_DB_LIFELINE=stdin");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  const Ended ended = waitChild(pid, kScriptDeadline);
  if (ended.timedOut) {
    ADD_FAILURE() << kScript << " " << arguments.front() << " did not end within "
                  << kScriptDeadline.count() << " s and was killed: " << readFile(log);
  }
  return ended.exitStatus == 0;
}

}  // namespace

PrivateServer::PrivateServer(const std::vector<std::string>& options) : options_(options) {
  std::string pattern = (fs::temp_directory_path() / "zorvak-db.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  int life[2];
  if (pipe2(life, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  lifeline_ = life[1];
  const std::string log = dir_ + "/start.log";
  for (int attempt = 0; attempt < kStartAttempts && !started_; ++attempt) {
    port_ = std::to_string(unusedPort());
    std::vector<std::string> arguments{"start", dir_, port_};
    arguments.insert(arguments.end(), options.begin(), options.end());
    started_ = runScript(arguments, log, life[0], true);
    startLog_ = readFile(log);
    if (startLog_.find("Address already in use") == std::string::npos) break;
  }
  close(life[0]);
}

bool PrivateServer::restart() {
  const pid_t server = pid();
  if (server > 0 && kill(server, SIGKILL) == 0) {
    // The port is free once the process is gone.
    for (int waited = 0; kill(server, 0) == 0 && waited < 600; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The same options as at the start, on the same port while it is free: a
  // port from the kernel's range for outgoing connections may have been taken
  // by another test's connection meanwhile, and then the server moves to
  // another one (params() follows it).
  const std::string log = dir_ + "/restart.log";
  bool restarted = false;
  for (int attempt = 0; attempt < kStartAttempts && !restarted; ++attempt) {
    if (attempt > 0) port_ = std::to_string(unusedPort());
    std::vector<std::string> arguments{"restart", dir_, port_};
    arguments.insert(arguments.end(), options_.begin(), options_.end());
    restarted = runScript(arguments, log, -1, false);
    startLog_ = readFile(log);
    if (startLog_.find("Address already in use") == std::string::npos) break;
  }
  return restarted;
}

PrivateServer::~PrivateServer() {
  if (!runScript({"stop", dir_}, dir_ + "/stop.log", -1, false)) {
    ADD_FAILURE() << "could not stop the server in " << dir_ << ": "
                  << readFile(dir_ + "/stop.log");
  }
  close(lifeline_);
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

pid_t PrivateServer::pid() const {
  const std::string text = readFile(dir_ + "/mariadbd.pid");
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  return end == text.c_str() || pid <= 0 ? -1 : static_cast<pid_t>(pid);
}

db::ConnectParams PrivateServer::params(const std::string& database) const {
  return {.host = "127.0.0.1",
          .port = port_,
          .dbname = database,
          .user = "zorvak_test",
          .password = "Zt-pass-1"};
}

}  // namespace support
