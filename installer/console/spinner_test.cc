#include "console/spinner.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/capture.h"
#include "console/console.h"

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

TEST(Spinner, DrawsTheGlyphsInOrderThenErasesOnce) {
  for (bool color : {true, false}) {
    auto run = runCaptured([&] {
      console::Spinner s(kGlyphs, 100ms, color);
      s.start();
      std::this_thread::sleep_for(550ms);
      s.stop();
      std::this_thread::sleep_for(250ms);  // no frame may follow stop
    });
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
    console::Spinner s(kGlyphs, 100ms, false);
    s.start();
    s.start();
    std::this_thread::sleep_for(450ms);
    s.stop();
    s.stop();
  });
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
    std::this_thread::sleep_for(250ms);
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
    console::Spinner s(kGlyphs, 100ms, false);
    for (int i = 0; i < 50; ++i) {
      s.start();
      s.stop();
    }
    s.start();
    std::this_thread::sleep_for(250ms);
    s.stop();
    std::this_thread::sleep_for(250ms);
  });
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
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    setenv("TERM", term, 1);
    console::writePlain(console::spinnerColor() ? "on" : "off");
    _exit(0);
  }
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, n);
  waitpid(pid, nullptr, 0);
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
    Spinner spinner({"|", "/", "-", "\\"}, std::chrono::milliseconds(20), true);
    spinner.showProgress(1, 1, 50);  // idle: nothing to show it on
    spinner.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    spinner.showProgress(2, 3, 37.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    spinner.stop();
    writePlain("#");
    spinner.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    spinner.stop();
  });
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
