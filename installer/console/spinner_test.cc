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
