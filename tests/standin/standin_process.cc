/*
 * Runs a program as a child process and turns each call into an HTTP POST on the control port that
 * the child prints first. The constructor wires two pipes, to the child's standard input and
 * output, and reads the port. When that fails, controlPort_ stays 0 and failure_ holds the reason,
 * which call() then returns. The destructor closes the input pipe, sends SIGTERM and waits, with
 * SIGKILL after a deadline.
 */
#include "standin/standin_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace standin {
namespace {

constexpr int kStartupMillis = 60000;  // a sanitized program starts slowly
// How long the program may take to stop on SIGTERM before it is killed: a
// reply that a test paces may keep a server thread busy a while.
constexpr std::chrono::seconds kStopDeadline{60};

// Reads the program's first line, "control <port>"; 0 when it does not come.
int readControlPort(int fd) {
  // A pipe may deliver the line in pieces, so nothing is parsed before the newline: "control 40"
  // followed by "123\n" gives 40123, not 40. The time limit applies to each wait, not to the line
  // as a whole.
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    int polled = poll(&ready, 1, kStartupMillis);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return 0;
    char buffer[64];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes means that the program closed its output, usually by exiting, before it
    // finished the line.
    if (got <= 0) return 0;
    line.append(buffer, static_cast<size_t>(got));
  }
  int port = 0;
  return std::sscanf(line.c_str(), "control %d", &port) == 1 ? port : 0;
}

}  // namespace

StandinProcess::StandinProcess() {
  int control[2];  // the program's standard output, for its first line
  int life[2];
  // Close-on-exec keeps the raw pipe ends out of the child. If it inherited life[1], its own
  // standard input would never reach end of file.
  if (pipe2(control, O_CLOEXEC) != 0) {
    failure_ = {std::string("stand-in: pipe: ") + std::strerror(errno)};
    return;
  }
  if (pipe2(life, O_CLOEXEC) != 0) {
    failure_ = {std::string("stand-in: pipe: ") + std::strerror(errno)};
    close(control[0]);
    close(control[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so just these two ends survive the exec.
  posix_spawn_file_actions_adddup2(&actions, life[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, control[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(ZORVAK_STANDIN_PATH), const_cast<char*>("--control"), nullptr};
  int spawned = posix_spawn(&pid_, ZORVAK_STANDIN_PATH, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: with control[1] still open here, a child that dies
  // early would cause a full timeout instead of an end of file.
  close(life[0]);
  close(control[1]);
  lifeline_ = life[1];
  if (spawned != 0) {
    // A failed spawn leaves pid_ unspecified; -1 makes the destructor skip the signals.
    pid_ = -1;
    failure_ = {std::string("stand-in: cannot start " ZORVAK_STANDIN_PATH ": ") +
                std::strerror(spawned)};
  } else {
    controlPort_ = readControlPort(control[0]);
    if (controlPort_ == 0) failure_ = {"stand-in: " ZORVAK_STANDIN_PATH " gave no control port"};
  }
  close(control[0]);
}

StandinProcess::~StandinProcess() {
  if (lifeline_ >= 0) close(lifeline_);
  // This guard matters because kill() with -1 would signal every process that this one may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(10000);
  }
  if (ended == 0) {
    std::fprintf(stderr, "stand-in: zorvak-standin (pid %d) did not stop within %d s; killed\n",
                 pid_, static_cast<int>(kStopDeadline.count()));
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block; it is repeated only when a signal
    // interrupts it.
    while ((ended = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  if (ended < 0) return;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "stand-in: zorvak-standin (pid %d) ended with %s %d\n", pid_,
                 WIFEXITED(status) ? "status" : "signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  }
}

Result<nlohmann::json> StandinProcess::call(const std::string& path,
                                            const nlohmann::json& request) {
  if (controlPort_ == 0) return failure_;
  httplib::Client client("127.0.0.1", controlPort_);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(120));
  auto reply = client.Post(path.c_str(), request.dump(), "application/json");
  if (!reply) {
    return Error{"stand-in control " + path + ": " + httplib::to_string(reply.error())};
  }
  // With exceptions off, a malformed body gives a discarded value, which is reported below
  // together with the status and the raw text.
  nlohmann::json body = nlohmann::json::parse(reply->body, nullptr, false);
  if (reply->status != 200 || body.is_discarded()) {
    return Error{"stand-in control " + path + ": " + std::to_string(reply->status) + " " +
                 reply->body};
  }
  if (body.contains("error")) return Error{body["error"].get<std::string>()};
  return body;
}

nlohmann::json StandinProcess::mustCall(const std::string& path, const nlohmann::json& request) {
  Result<nlohmann::json> reply = call(path, request);
  if (!reply.ok()) throw std::runtime_error(reply.error().text);
  return std::move(reply).value();
}

}  // namespace standin
