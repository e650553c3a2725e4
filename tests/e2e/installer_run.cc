#include "e2e/installer_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "settings.h"
#include "support/test_db.h"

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
  // A clock that faketime moved for the test (the days_ahead test) moves the
  // installer's as well.
  if (std::getenv("FAKETIME") != nullptr) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view setting = *entry;
      const size_t equals = setting.find('=');
      const std::string_view name = setting.substr(0, equals);
      if (equals != std::string_view::npos && (name.starts_with("FAKETIME") || name == "LD_PRELOAD")) {
        env[std::string(name)] = std::string(setting.substr(equals + 1));
      }
    }
  }
  if (!options.dockerArgsFile.empty()) env["FAKE_DOCKER_ARGS"] = options.dockerArgsFile;
  for (const auto& [key, value] : options.env) env[key] = value;
  return env;
}

std::string Answers::text() const {
  std::string text = "\n";
  if (address) text += *address + "\n";
  for (const std::string* answer : {&fid, &host, &port, &dbname, &user, &password}) {
    text += *answer + "\n";
  }
  if (recordings) text += *recordings + "\n";
  return text;
}

Answers testServerAnswers(const std::string& database) {
  auto server = support::testServerParams();
  return {
      .port = server.port, .dbname = database, .user = server.user, .password = server.password};
}

namespace {

// What no run may ever show, on its terminal, in the arguments or environment
// of a process it starts, or in a file it writes (its log included): the two
// access tokens, the administrator's password of the vendor's record, and the
// database password that the run's answers carry.
struct Secret {
  std::string what;
  std::string value;
};

// The answer that readAnswer takes from a line: its first word.
std::string firstWord(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
  size_t end = start;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) &&
         !std::iscntrl(static_cast<unsigned char>(line[end]))) {
    ++end;
  }
  return std::string(line.substr(start, end - start));
}

// Line `index` (from 0) of the answers, or "".
std::string answerLine(const std::string& input, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = input.find('\n', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  return input.substr(start, input.find('\n', start) - start);
}

// A password shorter than this is not looked for: it would turn up by chance.
constexpr size_t kShortestCheckedPassword = 4;

// The administrator's password value in the record of usualCustomer: bound to
// the seed row's statement, never shown or logged.
constexpr const char* kAdministratorPassword = "$2y$10$abc'\\def";

std::vector<Secret> secretsOfRun(const std::string& password) {
  std::vector<Secret> secrets = {
      {"the company access token", settings::companyFieldsAuth},
      {"the administrator access token", settings::userFieldsAuth},
      {"the administrator's password from the vendor's record", kAdministratorPassword}};
  if (password.size() >= kShortestCheckedPassword) {
    secrets.push_back({"the database password \"" + password + "\"", password});
  }
  return secrets;
}

// The answers are the Enter wait, [the address when the probe fails,] the
// identifier, host, port, database, user, password: the password is line 7
// (from 1), or line 8 after the address question.
std::vector<Secret> secretsOfInput(const std::string& input, bool addressAsked = false) {
  return secretsOfRun(firstWord(answerLine(input, addressAsked ? 7 : 6)));
}

void expectNoSecrets(const std::vector<Secret>& secrets, const std::string& place,
                     std::string_view bytes) {
  for (const Secret& secret : secrets) {
    size_t at = bytes.find(secret.value);
    if (at == std::string_view::npos) continue;
    size_t from = at < 60 ? 0 : at - 60;
    std::string context(bytes.substr(from, at - from + secret.value.size() + 60));
    ADD_FAILURE() << "The installer's run showed " << secret.what << " in " << place << " at byte "
                  << at << ": ..." << support::escaped(context) << "...";
  }
}

void expectNoSecretsInFile(const std::vector<Secret>& secrets, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  size_t longest = 0;
  for (const Secret& secret : secrets) longest = std::max(longest, secret.value.size());
  std::string window;
  std::vector<char> chunk(1 << 20);
  std::uint64_t offset = 0;  // of window's first byte in the file
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    window.append(chunk.data(), static_cast<size_t>(got));
    for (const Secret& secret : secrets) {
      if (window.find(secret.value) != std::string::npos) {
        ADD_FAILURE() << "The installer's run left " << secret.what << " in the file " << file
                      << " (within bytes " << offset << " to " << offset + window.size() << ")";
        return;
      }
    }
    // Keep the tail that a secret may straddle into the next chunk.
    size_t keep = std::min(window.size(), longest - 1);
    offset += window.size() - keep;
    window.erase(0, window.size() - keep);
  }
}

// Every regular file under the directories, and the file `extra` when it lies elsewhere.
void expectNoSecretsInFiles(const std::vector<Secret>& secrets,
                            const std::vector<std::string>& dirs, const std::string& extra = "") {
  bool extraSeen = extra.empty();
  for (const std::string& dir : dirs) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(
             dir, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_symlink() || !it->is_regular_file()) continue;
      expectNoSecretsInFile(secrets, it->path());
      if (!extraSeen && fs::equivalent(it->path(), extra, error)) extraSeen = true;
    }
  }
  if (!extraSeen && fs::is_regular_file(extra)) expectNoSecretsInFile(secrets, extra);
}

// The check that follows every run of the installer.
void expectNoSecretsAfterRun(const std::vector<Secret>& secrets, const support::Captured& run,
                             const std::vector<std::string>& dirs, const std::string& argsFile) {
  expectNoSecrets(secrets, "standard output", run.out);
  expectNoSecrets(secrets, "standard error", run.err);
  expectNoSecretsInFiles(secrets, dirs, argsFile);
}

// Name of the file in the bin directory where the stand-in docker's wrapper
// records the whole command line and environment of every docker call.
constexpr const char* kDockerSeen = ".docker-seen";

// Lays out the bin directory: the stand-in docker, behind a wrapper that
// records what each docker process was given (its command line and its whole
// environment), so that the secrets check sees every argument and variable.
void layOutBin(const RunOptions& options, const std::string& binDir) {
  if (!options.docker) return;
  const std::string docker = binDir + "/docker";
  std::ofstream wrapper(docker);
  wrapper << "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; export -p; } >>'" << binDir << "/"
          << kDockerSeen << "'\nexec '" << ZORVAK_TESTS_DIR << "/support/fake-docker' \"$@\"\n";
  wrapper.close();
  fs::permissions(docker, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// The installer's command line and environment, with the bin directory laid
// out by layOutBin, made before the child is started: a forked child only
// changes directory and execs, so that it allocates nothing (another thread of
// the test may hold the allocator's lock at the fork, and no thread of the
// child would release it).
class InstallerExec {
 public:
  InstallerExec(const RunOptions& options, const std::string& binDir, std::string workDir) {
    program_.argv.push_back(ZORVAK_INSTALLER_PATH);
    for (const std::string& argument : options.arguments) program_.argv.push_back(argument);
    for (const auto& [key, value] : installerEnvironment(options, binDir)) {
      program_.env.push_back(key + "=" + value);
    }
    program_.workDir = std::move(workDir);
    for (std::string& argument : program_.argv) argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    for (std::string& entry : program_.env) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
  }
  InstallerExec(const InstallerExec&) = delete;
  InstallerExec& operator=(const InstallerExec&) = delete;

  // The installer for support::runProgram.
  const support::Program& program() const { return program_; }

  // Runs the installer in the calling process (a forked child): never returns.
  // Only async-signal-safe calls.
  [[noreturn]] void exec() const {
    if (chdir(program_.workDir.c_str()) != 0) _exit(120);
    // Started as from a shell: whatever this test process ignores is not ignored there.
    signal(SIGPIPE, SIG_DFL);
    execve(argv_[0], argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  support::Program program_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace

TerminalRun runInstallerOnTerminal(const RunOptions& options, const std::string& term,
                                   const std::vector<Exchange>& script) {
  TempDir bin;
  TempDir work;
  std::string workDir = options.workDir.empty() ? work.path() : options.workDir;
  RunOptions withTerm = options;
  withTerm.env["TERM"] = term;
  int master = -1;
  layOutBin(withTerm, bin.path());
  const InstallerExec installer(withTerm, bin.path(), workDir);
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) installer.exec();

  TerminalRun result;
  size_t step = 0;
  size_t seenUpTo = 0;  // where the search for the next prompt starts
  bool hung = false;
  while (true) {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 60000) <= 0) {
      hung = true;  // a hung installer fails the test, not the suite
      break;
    }
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the installer closed the terminal
    result.screen.append(buf, n);
    while (step < script.size()) {
      size_t at = result.screen.find(script[step].waitFor, seenUpTo);
      if (at == std::string::npos) break;
      seenUpTo = at + script[step].waitFor.size();
      if (write(master, script[step].send.data(), script[step].send.size()) < 0) break;
      if (!script[step].touch.empty()) std::ofstream(script[step].touch).put('\n');
      ++step;
    }
  }
  result.allExchanged = step == script.size();
  if (hung) {
    ADD_FAILURE() << "The installer wrote nothing for 60 s and was killed; screen: "
                  << support::escaped(result.screen);
    kill(pid, SIGKILL);
  }
  const support::Ended ended = support::waitChild(pid, options.deadline);
  if (ended.timedOut) {
    ADD_FAILURE() << "The installer closed the terminal but did not end within "
                  << options.deadline.count()
                  << " ms and was killed; screen: " << support::escaped(result.screen);
  }
  result.exitStatus = ended.exitStatus;
  result.signal = ended.signal;
  termios settings{};
  result.echoAfter = tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  close(master);

  // The password is what is typed at the password prompt.
  std::string password;
  for (const Exchange& exchange : script) {
    if (exchange.waitFor.find("пароль") != std::string::npos) password = firstWord(exchange.send);
  }
  const std::vector<Secret> secrets = secretsOfRun(password);
  expectNoSecrets(secrets, "the terminal", result.screen);
  expectNoSecretsInFiles(secrets, {workDir, bin.path()}, options.dockerArgsFile);
  return result;
}

support::Captured runInstaller(const RunOptions& options) {
  TempDir bin;
  TempDir work;
  std::string workDir = options.workDir.empty() ? work.path() : options.workDir;
  layOutBin(options, bin.path());
  const InstallerExec installer(options, bin.path(), workDir);
  support::Captured run = support::runProgram(installer.program(), options.input, options.deadline);
  std::vector<Secret> secrets = secretsOfInput(options.input);
  if (!options.password.empty()) {
    for (Secret& secret : secretsOfRun(options.password)) secrets.push_back(std::move(secret));
  }
  expectNoSecretsAfterRun(secrets, run, {workDir, bin.path()}, options.dockerArgsFile);
  return run;
}

nlohmann::json expectValidResult(const std::string& path) {
  const std::string text = support::readFile(path);
  if (text.empty()) {
    ADD_FAILURE() << "no result document at " << path;
    return nullptr;
  }
  const support::Captured valid = support::runProgram(
      {.argv = {"/usr/bin/python3", ZORVAK_TESTS_DIR "/support/validate-result.py",
                ZORVAK_TESTS_DIR "/../docs/result-schema.json", path},
       .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}});
  EXPECT_EQ(valid.exitStatus, 0) << "the result document is not valid: " << valid.err << "\n"
                                 << text;
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(document.is_discarded()) << text;
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
  return document;
}

support::Captured runInstallerWithClosedOutput(const RunOptions& options) {
  TempDir bin;
  TempDir work;
  TempDir answers;  // apart from the directories whose files the secrets check reads
  std::string workDir = options.workDir.empty() ? work.path() : options.workDir;
  layOutBin(options, bin.path());
  const std::string inputFile = answers.path() + "/input";
  std::ofstream(inputFile, std::ios::binary) << options.input;

  const InstallerExec installer(options, bin.path(), workDir);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int out[2];
    int err[2];
    int in = open(inputFile.c_str(), O_RDONLY);
    if (in < 0 || pipe(out) != 0 || pipe(err) != 0) _exit(124);
    if (dup2(in, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(err[1], STDERR_FILENO) < 0) {
      _exit(125);
    }
    // No reader is left on either pipe.
    for (int fd : {in, out[0], out[1], err[0], err[1]}) close(fd);
    installer.exec();
  }

  const support::Ended ended = support::waitChild(pid, options.deadline);
  if (ended.timedOut) {
    ADD_FAILURE() << "The installer with closed output did not end within "
                  << options.deadline.count() << " ms and was killed";
  }
  support::Captured run;
  run.exitStatus = ended.exitStatus;
  run.signal = ended.signal;
  run.timedOut = ended.timedOut;
  expectNoSecretsInFiles(secretsOfInput(options.input), {workDir, bin.path()},
                         options.dockerArgsFile);
  return run;
}

support::Captured runInstallerInNamespace(
    const RunOptions& options, bool withRoute,
    const std::function<void(standin::StandinService&)>& setUp) {
  TempDir bin;
  TempDir work;
  std::string workDir = options.workDir.empty() ? work.path() : options.workDir;
  layOutBin(options, bin.path());
  const InstallerExec installer(options, bin.path(), workDir);
  support::Captured run = support::runCaptured(
      [&] {
        if (unshare(CLONE_NEWNET) != 0) _exit(121);
        const char* script = withRoute ? "ip link set lo up && ip addr add 10.88.0.1/32 dev lo && "
                                         "ip route add default dev lo src 10.88.0.1"
                                       : "ip link set lo up";
        if (std::system(script) != 0) _exit(122);
        int status = 0;
        {
          // The stand-in program starts here, inside the namespace, and ends
          // with `service`.
          standin::StandinService service;
          setUp(service);
          if (!service.start().ok()) _exit(123);
          pid_t pid = fork();
          if (pid == 0) {
            // Killed with this process, should the deadline below kill it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            installer.exec();
          }
          const support::Ended ended = support::waitChild(pid, options.deadline);
          status = ended.timedOut ? 124 : ended.signal != 0 ? 128 + ended.signal : ended.exitStatus;
        }
        _exit(status);
      },
      options.input, options.deadline);
  expectNoSecretsAfterRun(secretsOfInput(options.input, !withRoute), run, {workDir, bin.path()},
                          options.dockerArgsFile);
  return run;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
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
