#include "console/spinner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "console/console.h"
#include "support/capture.h"

namespace {

using namespace std::chrono_literals;
using support::escaped;
using support::runCaptured;

const std::string kErase = "\r\x1b[K";
const std::vector<std::string> kGlyphs = {"|", "/", "-", "\\"};

std::string frame(const std::string& glyph, bool color) {
  return kErase + "\r" + (color ? "\x1b[37m" + glyph + "\x1b[0m" : glyph) + " ";
}

// Splits a spinner's output into animations: each is the glyphs of its frames,
// closed by the erase of its stop. `ok` is false when the output is anything else.
std::vector<std::vector<std::string>> animationsOf(const std::string& out, bool color, bool& ok) {
  std::vector<std::vector<std::string>> animations(1);
  ok = false;
  size_t at = 0;
  while (at < out.size()) {
    if (out.compare(at, kErase.size(), kErase) != 0) return {};
    bool isFrame = false;
    for (const std::string& g : kGlyphs) {
      std::string f = frame(g, color);
      if (out.compare(at, f.size(), f) == 0) {
        animations.back().push_back(g);
        at += f.size();
        isFrame = true;
        break;
      }
    }
    if (!isFrame) {  // the erase of a stop
      at += kErase.size();
      animations.emplace_back();
    }
  }
  if (animations.size() < 2 || !animations.back().empty()) return {};
  animations.pop_back();
  ok = true;
  return animations;
}

bool cyclic(const std::vector<std::string>& glyphs) {
  for (size_t i = 0; i < glyphs.size(); ++i) {
    if (glyphs[i] != kGlyphs[i % 4]) return false;
  }
  return true;
}

// The frames drawn in `out`: each begins with an erase and a carriage return.
size_t framesIn(const std::string& out) {
  const std::string start = kErase + "\r";
  size_t count = 0;
  for (size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
    ++count;
  }
  return count;
}

// Standard output of a child of runCaptured turned into a pipe that the child
// reads itself, so that its body waits for what the spinner has drawn, not
// for a time; what was drawn goes to the real standard output at the end.
class Drawn {
 public:
  Drawn() {
    if (pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    saved_ = dup(STDOUT_FILENO);
    dup2(pipe_[1], STDOUT_FILENO);
  }
  ~Drawn() {
    readAvailable();
    dup2(saved_, STDOUT_FILENO);
    for (int fd : {pipe_[0], pipe_[1], saved_}) close(fd);
    console::writePlain(text_);
  }
  Drawn(const Drawn&) = delete;
  Drawn& operator=(const Drawn&) = delete;

  // Reads what is drawn until `done` holds of all of it since `from`; throws
  // (the child then ends with kBodyThrew) when it does not within a minute.
  void waitUntil(const std::function<bool(const std::string&)>& done, size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done(text_.substr(std::min(from, text_.size())))) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) throw std::runtime_error("not drawn within 60 s: " + escaped(text_));
      pollfd ready{pipe_[0], POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left)) > 0) readOnce();
    }
  }
  // What was drawn up to now (read without waiting).
  const std::string& text() {
    readAvailable();
    return text_;
  }

 private:
  void readOnce() {
    char buf[4096];
    ssize_t got = read(pipe_[0], buf, sizeof buf);
    if (got > 0) text_.append(buf, static_cast<size_t>(got));
  }
  void readAvailable() {
    pollfd ready{pipe_[0], POLLIN, 0};
    while (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) readOnce();
  }

  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

auto atLeastFrames(size_t count) {
  return [count](const std::string& out) { return framesIn(out) >= count; };
}

// How long a test looks for a frame that must not come: three periods.
constexpr auto kLookWindow = 300ms;

TEST(Spinner, DrawsTheGlyphsInOrderThenErasesOnce) {
  for (bool color : {true, false}) {
    auto run = runCaptured([&] {
      Drawn drawn;
      console::Spinner s(kGlyphs, 100ms, color);
      s.start();
      drawn.waitUntil(atLeastFrames(3));
      s.stop();
      std::this_thread::sleep_for(kLookWindow);  // no frame may follow stop
    });
    ASSERT_EQ(run.exitStatus, 0) << escaped(run.err);
    bool ok = false;
    auto animations = animationsOf(run.out, color, ok);
    ASSERT_TRUE(ok) << escaped(run.out);
    ASSERT_EQ(animations.size(), 1u) << escaped(run.out);
    EXPECT_GE(animations[0].size(), 3u) << escaped(run.out);
    EXPECT_TRUE(cyclic(animations[0])) << escaped(run.out);
  }
}

TEST(Spinner, StartTwiceRunsOneAnimation) {
  auto run = runCaptured([] {
    Drawn drawn;
    console::Spinner s(kGlyphs, 100ms, false);
    s.start();
    s.start();
    drawn.waitUntil(atLeastFrames(5));
    s.stop();
    s.stop();
  });
  ASSERT_EQ(run.exitStatus, 0) << escaped(run.err);
  bool ok = false;
  auto animations = animationsOf(run.out, false, ok);
  ASSERT_TRUE(ok) << escaped(run.out);
  ASSERT_EQ(animations.size(), 1u) << escaped(run.out);
  // A second animation would draw its own "|" out of turn.
  EXPECT_TRUE(cyclic(animations[0])) << escaped(run.out);
}

TEST(Spinner, StopRightAfterStartLeavesTheLineEmpty) {
  auto run = runCaptured([] {
    console::Spinner s(kGlyphs, 100ms, false);
    s.start();
    s.stop();
    std::this_thread::sleep_for(kLookWindow);
  });
  EXPECT_TRUE(run.out == kErase || run.out == frame("|", false) + kErase) << escaped(run.out);
}

TEST(Spinner, StopWithoutStartWritesNothing) {
  auto run = runCaptured([] {
    console::Spinner s(kGlyphs, 100ms, true);
    s.stop();
  });
  EXPECT_EQ(run.out, "");
}

TEST(Spinner, RestartsCloseTogetherNeverOverlap) {
  auto run = runCaptured([] {
    Drawn drawn;
    console::Spinner s(kGlyphs, 100ms, false);
    for (int i = 0; i < 50; ++i) {
      s.start();
      s.stop();
    }
    const size_t last = drawn.text().size();
    s.start();
    drawn.waitUntil(atLeastFrames(2), last);
    s.stop();
    std::this_thread::sleep_for(kLookWindow);
  });
  ASSERT_EQ(run.exitStatus, 0) << escaped(run.err);
  // Each animation is closed by its own erase, its frames in turn from the
  // first glyph, and no frame stands after the last erase.
  bool ok = false;
  auto animations = animationsOf(run.out, false, ok);
  ASSERT_TRUE(ok) << escaped(run.out);
  EXPECT_EQ(animations.size(), 51u) << escaped(run.out);
  for (const auto& glyphs : animations) EXPECT_TRUE(cyclic(glyphs)) << escaped(run.out);
  EXPECT_GE(animations.back().size(), 2u);
}

// Runs console::spinnerColor() in a child whose standard output is a terminal
// (a pty) or a pipe, with the given TERM.
bool colorDecided(bool terminal, const char* term) {
  if (!terminal) {
    auto run = runCaptured([&] {
      setenv("TERM", term, 1);
      console::writePlain(console::spinnerColor() ? "on" : "off");
    });
    return run.out == "on";
  }
  support::requireNoOtherThread("colorDecided");
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    setenv("TERM", term, 1);
    console::writePlain(console::spinnerColor() ? "on" : "off");
    _exit(0);
  }
  std::string out;
  char buf[64];
  pollfd ready{master, POLLIN, 0};
  while (poll(&ready, 1, 60000) > 0) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the child closed the terminal
    out.append(buf, n);
  }
  EXPECT_FALSE(support::waitChild(pid).timedOut);
  close(master);
  return out == "on";
}

TEST(Spinner, ColourOnlyOnATerminalThatIsNotDumb) {
  EXPECT_TRUE(colorDecided(true, "xterm-256color"));
  EXPECT_FALSE(colorDecided(true, "dumb"));
  EXPECT_FALSE(colorDecided(false, "xterm-256color"));
}

}  // namespace

namespace console {
namespace {

TEST(SpinnerProgress, TextOfOneOrSeveralStages) {
  EXPECT_EQ(progressText(1, 1, 37.9), "37%");
  EXPECT_EQ(progressText(0, 0, 0), "0%");
  EXPECT_EQ(progressText(2, 3, 37.2), "stage 2 of 3, 37%");
  EXPECT_EQ(progressText(1, 2, 100.5), "stage 1 of 2, 100%");
}

// The server's progress follows the glyph from the next frame on, goes with the
// frame's erase, and is gone when the spinner starts again.
TEST(SpinnerProgress, ShownAfterTheGlyphUntilStop) {
  auto run = support::runCaptured([] {
    Drawn drawn;
    Spinner spinner({"|", "/", "-", "\\"}, std::chrono::milliseconds(20), true);
    spinner.showProgress(1, 1, 50);  // idle: nothing to show it on
    spinner.start();
    drawn.waitUntil(atLeastFrames(1));
    spinner.showProgress(2, 3, 37.5);
    drawn.waitUntil([](const std::string& out) {
      return out.find("\x1b[0m stage 2 of 3, 37%") != std::string::npos;
    });
    spinner.stop();
    writePlain("#");
    const size_t restart = drawn.text().size();
    spinner.start();
    drawn.waitUntil(atLeastFrames(2), restart);
    spinner.stop();
  });
  ASSERT_EQ(run.exitStatus, 0) << support::escaped(run.err);
  const std::string& out = run.out;
  const size_t restart = out.find('#');
  ASSERT_NE(restart, std::string::npos);
  const std::string first = out.substr(0, restart);
  EXPECT_TRUE(first.starts_with("\r\x1b[K\r\x1b[37m|\x1b[0m \r\x1b[K")) << support::escaped(first);
  EXPECT_NE(first.find("\x1b[0m stage 2 of 3, 37%\r\x1b[K"), std::string::npos)
      << support::escaped(first);
  EXPECT_EQ(first.find("50%"), std::string::npos);
  EXPECT_TRUE(first.ends_with("\r\x1b[K"));
  EXPECT_EQ(out.find('%', restart), std::string::npos) << support::escaped(out);
}

}  // namespace
}  // namespace console

namespace {

// The signals that the thread `task` of this process blocks, from its status.
unsigned long long blockedSignals(const std::string& task) {
  std::ifstream status("/proc/self/task/" + task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

}  // namespace

// A signal that ends the run reaches the driver's thread, never the spinner's:
// handled on the spinner's thread, it would leave the driver going on while
// the handler writes the interrupted run's result, and the driver could finish
// the run and write its own over it.
TEST(Spinner, ItsThreadLeavesTheSignalsThatEndTheRunToTheDriver) {
  auto run = runCaptured([] {
    Drawn drawn;
    console::Spinner s(kGlyphs, 100ms, false);
    s.start();
    drawn.waitUntil(atLeastFrames(1));
    unsigned long long wanted = 0;
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) wanted |= 1ULL << (signo - 1);
    int spinners = 0;
    int blocking = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      const std::string task = entry.path().filename().string();
      if (task == std::to_string(getpid())) {
        if ((blockedSignals(task) & wanted) != 0) std::_Exit(3);  // the driver takes them
        continue;
      }
      ++spinners;
      if ((blockedSignals(task) & wanted) == wanted) ++blocking;
    }
    s.stop();
    std::_Exit(spinners == 1 && blocking == 1 ? 0 : 2);
  });
  EXPECT_EQ(run.exitStatus, 0) << escaped(run.err);
}
