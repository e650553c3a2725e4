#include "support/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime runs a thread of its own; its fork interceptor
// takes that thread's locks, so the child is safe from it.
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif

// The three pipes of a child: standard input, output and error. Close-on-exec,
// so that no program that another thread starts meanwhile holds one open.
struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  Pipes() {
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      const std::string why = std::strerror(errno);
      closeAll();
      throw std::runtime_error("pipe: " + why);
    }
  }
  ~Pipes() { closeAll(); }
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;

  // The child's ends, closed in this process once the child holds them.
  void closeChildEnds() {
    for (int* fd : {&in[0], &out[1], &err[1]}) closeOne(*fd);
  }

 private:
  static void closeOne(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void closeAll() {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) closeOne(*fd);
  }
};

// The tail of what a child wrote, for the message of a failure.
std::string tail(const std::string& bytes) {
  constexpr size_t kShown = 4000;
  if (bytes.size() <= kShown) return escaped(bytes);
  return "..." + escaped(bytes.substr(bytes.size() - kShown));
}

// Reads both pipes to their end, writing the input meanwhile, so that no side
// blocks, until `deadline`. Returns false when the deadline came first.
bool pump(Pipes& pipes, const std::string& input, Clock::time_point deadline, Captured& result) {
  int& inFd = pipes.in[1];
  int& outFd = pipes.out[0];
  int& errFd = pipes.err[0];
  auto closeFd = [](int& fd) {
    close(fd);
    fd = -1;
  };
  size_t written = 0;
  if (input.empty()) closeFd(inFd);
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outFd >= 0) outIdx = n, fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) errIdx = n, fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) inIdx = n, fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
    char buf[65536];
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, got);
      } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
      }
    };
    drain(outIdx, outFd, result.out);
    drain(errIdx, errFd, result.err);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(inFd, input.data() + written, input.size() - written);
      if (put > 0) written += put;
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || put == 0 || written == input.size()) {
        closeFd(inFd);
      }
    }
  }
  return true;
}

// Reads what is left in the pipes without waiting (after the child was killed).
void drainNow(Pipes& pipes, Captured& result) {
  char buf[65536];
  const std::pair<int, std::string*> ends[] = {{pipes.out[0], &result.out},
                                               {pipes.err[0], &result.err}};
  for (const auto& [fd, into] : ends) {
    if (fd < 0) continue;
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
      ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) break;
      into->append(buf, got);
    }
  }
}

// Feeds the child `pid` its input and collects its output until it ends or
// the deadline comes; a hung child is killed and fails the test.
Captured collect(pid_t pid, Pipes& pipes, const std::string& input,
                 std::chrono::milliseconds deadline, const std::string& what) {
  // A child that stops reading its input must not end this process.
  signal(SIGPIPE, SIG_IGN);
  const Clock::time_point end = Clock::now() + deadline;
  Captured result;
  const bool finished = pump(pipes, input, end, result);
  if (!finished) {
    kill(pid, SIGKILL);
    drainNow(pipes, result);
  }
  const auto left =
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
  Ended ended = waitChild(pid, finished ? left : std::chrono::milliseconds(0));
  result.exitStatus = ended.exitStatus;
  result.signal = ended.signal;
  result.timedOut = !finished || ended.timedOut;
  if (result.timedOut) {
    ADD_FAILURE() << what << " did not end within " << deadline.count()
                  << " ms and was killed; standard output so far: " << tail(result.out)
                  << "\nstandard error so far: " << tail(result.err);
  }
  return result;
}

}  // namespace

int threadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) throw std::runtime_error("cannot list /proc/self/task");
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

void requireNoOtherThread(const std::string& what) {
  if (const int threads = threadCount(); threads > 1 + kRuntimeThreads) {
    throw std::runtime_error(
        what + ": this process runs " + std::to_string(threads) +
        " threads; a child forked now could wait for ever on a lock that another thread held "
        "at the fork. Start a program with runProgram instead.");
  }
}

Ended waitChild(pid_t pid, std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  Ended ended;
  int status = 0;
  pid_t got = 0;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end) {
    usleep(10000);
  }
  if (got == 0) {
    ended.timedOut = true;
    kill(pid, SIGKILL);
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  if (got < 0) return ended;  // not a child of this process, or reaped already
  if (WIFEXITED(status)) ended.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return ended;
}

Captured runCaptured(const std::function<void()>& body, const std::string& input,
                     std::chrono::milliseconds deadline) {
  requireNoOtherThread("runCaptured");
  Pipes pipes;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // dup2 leaves the copies open across an exec of the body's. The pipes'
    // own ends go: the write end of standard input held here would keep the
    // body from ever reading its end.
    dup2(pipes.in[0], 0);
    dup2(pipes.out[1], 1);
    dup2(pipes.err[1], 2);
    for (int fd :
         {pipes.in[0], pipes.in[1], pipes.out[0], pipes.out[1], pipes.err[0], pipes.err[1]}) {
      close(fd);
    }
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "runCaptured: the body threw: %s\n", e.what());
      fflush(nullptr);
      _exit(kBodyThrew);
    } catch (...) {
      std::fprintf(stderr, "runCaptured: the body threw\n");
      fflush(nullptr);
      _exit(kBodyThrew);
    }
    fflush(nullptr);
    _exit(0);
  }
  pipes.closeChildEnds();
  return collect(pid, pipes, input, deadline, "The child of runCaptured");
}

Captured runProgram(const Program& program, const std::string& input,
                    std::chrono::milliseconds deadline) {
  if (program.argv.empty()) throw std::runtime_error("runProgram: no program");
  std::vector<char*> argv;
  for (const std::string& argument : program.argv)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : program.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  Pipes pipes;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.err[1], STDERR_FILENO);
  if (!program.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, program.workDir.c_str());
  }
  // Started as from a shell: whatever this test process ignores or blocks is
  // not ignored or blocked there.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    Captured result;
    result.exitStatus = 127;
    result.err = "cannot start " + program.argv[0] + ": " + std::strerror(spawned) + "\n";
    return result;
  }
  pipes.closeChildEnds();
  return collect(pid, pipes, input, deadline, program.argv[0]);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string escaped(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\x1b':
        text += "\\x1b";
        break;
      case '\\':
        text += "\\\\";
        break;
      default:
        if (c < 0x20) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          text += hex;
        } else {
          text += static_cast<char>(c);
        }
    }
  }
  return text;
}

}  // namespace support
