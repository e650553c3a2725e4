// Runs one command and prints its wall time in seconds. The command's standard
// input is /dev/null; its standard output and standard error go either to
// /dev/null or to a pseudo-terminal whose other end this program reads, as
// fast as the command writes, and throws away.
//   bench-exec [-i FILE] null|pty COMMAND [ARG...]
// -i gives the command FILE as its standard input instead of /dev/null.
// Exit status 0 when the command exited 0; otherwise 1 with a message.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void childExec(char** argv) {
  execvp(argv[0], argv);
  std::fprintf(stderr, "bench-exec: cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const char* input = "/dev/null";
  if (argc > 2 && std::string_view(argv[1]) == "-i") {
    input = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 3 || (std::string_view(argv[1]) != "null" && std::string_view(argv[1]) != "pty")) {
    std::fprintf(stderr, "usage: bench-exec [-i FILE] null|pty COMMAND [ARG...]\n");
    return 2;
  }
  const bool onTerminal = std::string_view(argv[1]) == "pty";
  char** command = argv + 2;

  int master = -1;
  int slave = -1;
  if (onTerminal) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
      std::perror("bench-exec: openpty");
      return 1;
    }
  }

  const auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("bench-exec: fork");
    return 1;
  }
  if (pid == 0) {
    int in = open(input, O_RDONLY);
    if (in < 0) {
      std::fprintf(stderr, "bench-exec: cannot open %s: %s\n", input, std::strerror(errno));
      _exit(127);
    }
    int out = onTerminal ? slave : open("/dev/null", O_WRONLY);
    if (onTerminal) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      close(master);
    }
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (in > STDERR_FILENO) close(in);
    if (out > STDERR_FILENO) close(out);
    childExec(command);
  }

  unsigned long long received = 0;
  if (onTerminal) {
    close(slave);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t n = read(master, buffer.data(), buffer.size());
      if (n > 0) {
        received += static_cast<unsigned long long>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO: every writer of the terminal has closed it
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto ended = std::chrono::steady_clock::now();
  if (onTerminal) close(master);

  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench-exec: %s ended with %s %d\n", command[0],
                 WIFEXITED(status) ? "status" : "signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return 1;
  }
  std::printf("%.6f %llu\n", std::chrono::duration<double>(ended - started).count(), received);
  return 0;
}
