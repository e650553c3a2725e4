// Runs a piece of installer code, or a program, in a child process with
// standard input, output and error captured, so that steps which end the
// process through fatal can be tested byte for byte.
//
// Every wait on a child here has a deadline: a child that has not ended by
// then is killed, and the test fails with what it wrote until then.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace support {

// How long a child may take before it is taken for hung: generous, as a
// sanitized installer on a loaded machine is slow.
inline constexpr std::chrono::seconds kChildDeadline{120};

// The exit status of a child of runCaptured whose body let an exception escape.
inline constexpr int kBodyThrew = 86;

struct Captured {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 when the child died by a signal
  int signal = 0;
  bool timedOut = false;  // killed at the deadline
};

// The threads of this process, from /proc/self/task.
int threadCount();

// Throws std::runtime_error naming `what` when this process runs a thread
// besides the calling one (a sanitizer's runtime's own aside): a child forked
// then may wait for ever on a lock that another thread held at the fork.
void requireNoOtherThread(const std::string& what);

// Forks; the child reads `input` on standard input, runs `body` and exits 0
// (kBodyThrew when an exception escapes `body`). After a fork only the forking
// thread lives on in the child, and a lock that another thread held (the
// allocator's among them) stays held for ever: so runCaptured refuses, by
// throwing std::runtime_error, when this process runs more than one thread
// (requireNoOtherThread).
// From a process with threads, start a program with runProgram instead.
Captured runCaptured(const std::function<void()>& body, const std::string& input = "",
                     std::chrono::milliseconds deadline = kChildDeadline);

// A program to start: its arguments (the first is the program's path, which
// is run as it is, not looked for on PATH), its whole environment ("NAME=value")
// and the directory it starts in (empty: this process's).
struct Program {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string workDir = {};
};

// Starts `program` (posix_spawn: safe from any thread, nothing runs between
// the fork and the exec but the spawn's own steps) with `input` on standard
// input and its standard output and error captured, signals at their defaults.
// A program that cannot be started ends with status 127.
Captured runProgram(const Program& program, const std::string& input = "",
                    std::chrono::milliseconds deadline = kChildDeadline);

// How a waited-for child ended.
struct Ended {
  int exitStatus = -1;  // -1 when the child died by a signal
  int signal = 0;
  bool timedOut = false;  // killed (SIGKILL) at the deadline
};

// Waits for the child `pid` until `deadline` from now; a child still running
// then is killed with SIGKILL and reaped.
Ended waitChild(pid_t pid, std::chrono::milliseconds deadline = kChildDeadline);

// Turns a byte string into a readable C-like literal for failure messages.
std::string escaped(const std::string& bytes);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace support
