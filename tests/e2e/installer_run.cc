#include "e2e/installer_run.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace e2e {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "zorvak-e2e.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::map<std::string, std::string> installerEnvironment(const RunOptions& options,
                                                        const std::string& binDir) {
  std::map<std::string, std::string> env;
  env["PATH"] = binDir;
  env["HOME"] = binDir;
  env["LANG"] = "C.UTF-8";
  if (const char* tz = std::getenv("TZ")) env["TZ"] = tz;
  if (!options.dockerArgsFile.empty()) env["FAKE_DOCKER_ARGS"] = options.dockerArgsFile;
  for (const auto& [key, value] : options.env) env[key] = value;
  return env;
}

namespace {

// Lays out the bin directory and runs the installer in the calling process
// (which must be a forked child): never returns.
[[noreturn]] void execInstaller(const RunOptions& options, const std::string& binDir,
                                const std::string& workDir) {
  if (options.docker) {
    fs::create_symlink(std::string(ZORVAK_TESTS_DIR) + "/bench/fake-docker", binDir + "/docker");
  }
  std::vector<std::string> entries;
  for (const auto& [key, value] : installerEnvironment(options, binDir)) {
    entries.push_back(key + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (chdir(workDir.c_str()) != 0) _exit(120);
  char* argv[] = {const_cast<char*>(ZORVAK_INSTALLER_PATH), nullptr};
  execve(ZORVAK_INSTALLER_PATH, argv, envp.data());
  _exit(127);
}

}  // namespace

TerminalRun runInstallerOnTerminal(const RunOptions& options, const std::string& term,
                                   const std::vector<Exchange>& script) {
  TempDir bin;
  TempDir work;
  std::string workDir = options.workDir.empty() ? work.path() : options.workDir;
  RunOptions withTerm = options;
  withTerm.env["TERM"] = term;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) execInstaller(withTerm, bin.path(), workDir);

  TerminalRun result;
  size_t step = 0;
  size_t seenUpTo = 0;  // where the search for the next prompt starts
  while (true) {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 60000) <= 0) break;  // a hung installer fails the test, not the suite
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the installer closed the terminal
    result.screen.append(buf, n);
    while (step < script.size()) {
      size_t at = result.screen.find(script[step].waitFor, seenUpTo);
      if (at == std::string::npos) break;
      seenUpTo = at + script[step].waitFor.size();
      if (write(master, script[step].send.data(), script[step].send.size()) < 0) break;
      ++step;
    }
  }
  result.allExchanged = step == script.size();
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  termios settings{};
  result.echoAfter = tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  close(master);
  return result;
}

bench::Captured runInstaller(const RunOptions& options) {
  TempDir bin;
  TempDir work;
  std::string workDir = options.workDir.empty() ? work.path() : options.workDir;
  return bench::runCaptured([&] { execInstaller(options, bin.path(), workDir); }, options.input);
}

bench::Captured runInstallerInNamespace(const RunOptions& options, bool withRoute,
                                        const std::function<void(standin::StandinService&)>& setUp) {
  TempDir bin;
  TempDir work;
  std::string workDir = options.workDir.empty() ? work.path() : options.workDir;
  return bench::runCaptured(
      [&] {
        if (unshare(CLONE_NEWNET) != 0) _exit(121);
        const char* script = withRoute
                                 ? "ip link set lo up && ip addr add 10.88.0.1/32 dev lo && "
                                   "ip route add default dev lo src 10.88.0.1"
                                 : "ip link set lo up";
        if (std::system(script) != 0) _exit(122);
        standin::StandinService service;
        setUp(service);
        if (!service.start().ok()) _exit(123);
        pid_t pid = fork();
        if (pid == 0) execInstaller(options, bin.path(), workDir);
        int status = 0;
        waitpid(pid, &status, 0);
        service.stop();
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      },
      options.input);
}

std::string outboundAddress() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    close(fd);
    return "";
  }
  close(fd);
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

standin::Customer usualCustomer(const std::string& version) {
  return {
      .version = version,
      .companyJson = R"({"status":"success","data":{"id":"512","title":"ООО \"Ромашка\"",)"
                     R"("description":"Колл-центр","logo":null,"folder":"romashka",)"
                     R"("data_reg":"2024-03-01 10:00:00","d_hash":"5f4dcc3b","d_id":"D-512"}})",
      .userJson = R"({"status":"success","data":{"id":"77","name":"Иван","surname":"Петров",)"
                  R"("email":"admin@romashka.ru","password":"$2y$10$abc'\\def",)"
                  R"("company_id":"512","data_reg":"2024-03-01 10:05:00","isAdmin":"1"}})",
  };
}

std::vector<std::vector<std::string>> dockerCalls(const std::string& argsFile) {
  std::vector<std::vector<std::string>> calls(1);
  std::ifstream in(argsFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "--end--") {
      calls.emplace_back();
    } else {
      calls.back().push_back(line);
    }
  }
  calls.pop_back();
  return calls;
}

}  // namespace e2e
