#include "container/docker.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "console/run_log.h"
#include "console/spinner.h"
#include "container/file_descriptor.h"
#include "statistics_system.h"

extern char** environ;

namespace container {

namespace {

// posix_spawn's file actions, destroyed when they go out of scope.
class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// posix_spawn's attributes, destroyed when they go out of scope.
class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

std::string errnoText(int error) { return std::strerror(error); }

Status exitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    int code = WEXITSTATUS(waitStatus);
    if (code == 0) return {};
    return Error{"exit status " + std::to_string(code)};
  }
  if (WIFSIGNALED(waitStatus)) {
    int signal = WTERMSIG(waitStatus);
    const char* name = sigabbrev_np(signal);
    std::string text = "ended by signal " + std::to_string(signal);
    if (name != nullptr) text.append(" (SIG").append(name).append(")");
    return Error{text};
  }
  return Error{"ended with wait status " + std::to_string(waitStatus)};
}

// Copies the pipe into the buffer, and to standard output when shown, chunk by
// chunk, until every writer has closed it.
void copyOutput(int fd, std::string& stdBuffer, bool shown) {
  char chunk[32 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string_view piece(chunk, static_cast<size_t>(n));
    if (shown) console::writePlain(piece);
    stdBuffer.append(piece);
  }
}

}  // namespace

Result<std::string> findDocker() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? "" : path;
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // A relative entry (an empty one means the working directory) would run
    // whatever "docker" happens to lie where the installer was started.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate.append("/docker");
      // A "docker" that cannot be run is passed over like a missing one: a
      // later directory may hold the real one.
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error{"exec: \"docker\": executable file not found in $PATH"};
}

namespace {

CommandOutcome runCommandUnlogged(const std::string& executable,
                                  const std::vector<std::string>& args, bool shown) {
  CommandOutcome outcome;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    outcome.status = Error{"cannot start " + executable + ": pipe: " + errnoText(errno)};
    return outcome;
  }
  FileDescriptor readEnd(ends[0]);
  FileDescriptor writeEnd(ends[1]);

  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);

  // The installer ignores SIGPIPE; the command gets the default back, as from a shell.
  SpawnAttributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawnError =
      posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  writeEnd.reset();  // the command holds the only write ends now: EOF comes when it is done
  if (spawnError != 0) {
    outcome.status = Error{"cannot start " + executable + ": " + errnoText(spawnError)};
    return outcome;
  }

  copyOutput(readEnd.get(), outcome.stdBuffer, shown);
  int waitStatus = 0;
  while (::waitpid(pid, &waitStatus, 0) < 0) {
    if (errno != EINTR) {
      outcome.status = Error{"waiting for " + executable + ": " + errnoText(errno)};
      return outcome;
    }
  }
  outcome.status = exitStatus(waitStatus);
  return outcome;
}

// Runs the command, logging it with its output and outcome.
CommandOutcome runLogged(const std::string& executable, const std::vector<std::string>& args,
                         bool shown) {
  console::run_log::Stopwatch clock;
  CommandOutcome outcome = runCommandUnlogged(executable, args, shown);
  if (console::run_log::isOpen()) {
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), args.begin(), args.end());
    console::run_log::command(argv, outcome.stdBuffer,
                              outcome.status ? "exit status 0" : outcome.status.error().text,
                              clock.elapsed());
  }
  return outcome;
}

}  // namespace

CommandOutcome runCommand(const std::string& executable, const std::vector<std::string>& args) {
  return runLogged(executable, args, true);
}

CommandOutcome readCommand(const std::string& executable, const std::vector<std::string>& args) {
  return runLogged(executable, args, false);
}

std::vector<std::string> loadArgs(std::string_view path2archive) {
  return {"load", "-i", std::string(path2archive)};
}

namespace {

// The container's settings as the run gives them, between the command and the image.
std::vector<std::string> containerSettings(const Deployment& deployment) {
  using namespace statistics_system;
  const std::string image = imageName(deployment.version);
  std::string ports(kWebPort);
  ports.append(":80");
  std::string volume(deployment.path2records);
  volume.append(":")
      .append(kCustomersDirectory)
      .append(deployment.fid)
      .append(kRecordingsInCustomerDirectory);
  return {"--name=" + image, "-p", ports, "-v", volume, "--restart=always"};
}

}  // namespace

std::vector<std::string> runArgs(const Deployment& deployment) {
  std::vector<std::string> args{"run"};
  for (std::string& each : containerSettings(deployment)) args.push_back(std::move(each));
  args.push_back("-d");
  args.push_back(statistics_system::imageName(deployment.version));
  return args;
}

std::vector<std::string> createArgs(const Deployment& deployment,
                                    const std::vector<std::string>& labels) {
  std::vector<std::string> args{"create"};
  for (std::string& each : containerSettings(deployment)) args.push_back(std::move(each));
  for (const std::string& label : labels) args.push_back("--label=" + label);
  args.push_back(statistics_system::imageName(deployment.version));
  return args;
}

namespace {

// One docker command of the run: its message, the command with the spinner
// turning and its output shown live, then its closing message. A command that
// cannot start or fails is returned with its output, to be shown again in the
// log, and the spinner still turning.
Status runDockerStep(const std::vector<std::string>& args, std::string_view messageBefore,
                     std::string_view messageAfter) {
  console::printInfof("%s", {messageBefore});
  Status ran = console::spinningUntilFailure([&]() -> Status {
    Result<std::string> dockerCmd = findDocker();
    if (!dockerCmd) {
      return commandFailed(Error{"cannot start docker: " + dockerCmd.error().text}, "");
    }
    CommandOutcome outcome = runCommand(dockerCmd.value(), args);
    if (!outcome.status) return commandFailed(outcome.status.error(), outcome.stdBuffer);
    return {};
  });
  if (!ran) return ran;
  console::printInfof("%s", {messageAfter});
  return {};
}

}  // namespace

Status switchCommand(const std::vector<std::string>& args) {
  Result<std::string> docker = findDocker();
  if (!docker) return commandFailed(Error{"cannot start docker: " + docker.error().text}, "");
  CommandOutcome outcome = readCommand(*docker, args);
  if (!outcome.status) return commandFailed(outcome.status.error(), outcome.stdBuffer);
  return {};
}

Result<std::string> containerLogTail(std::string_view name, int lines) {
  Result<std::string> docker = findDocker();
  if (!docker) return docker.error();
  CommandOutcome outcome =
      readCommand(*docker, {"logs", "--tail", std::to_string(lines), std::string(name)});
  if (!outcome.status) return Error{outcome.stdBuffer + outcome.status.error().text};
  return outcome.stdBuffer;
}

Status loadImage(std::string_view path2archive) {
  return runDockerStep(loadArgs(path2archive), "Устанавливаю docker-контейнер...\n",
                       "docker-контейнер успешно загружен.\n");
}

Status startContainer(const Deployment& deployment) {
  std::string messageAfter =
      "Система статистики запущена!\nДля доступа в web-интерфейс скопируйте данный URL в "
      "адресную строку браузера:\n\nhttp://";
  messageAfter.append(deployment.localIP).append(":").append(statistics_system::kWebPort).append("\n\n");
  return runDockerStep(runArgs(deployment), "Запускаю систему статистики...\n",
                       messageAfter);
}

}  // namespace container
