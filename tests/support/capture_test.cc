/*
 * Drives runCaptured, runProgram and waitChild with real child processes and checks the output,
 * exit status, signal and deadline flag they report. A background thread that keeps allocating
 * sets up the case in which a plain fork could hang: runCaptured has to refuse it, while
 * runProgram has to work beside it. The deadline tests expect the failure that the helpers
 * themselves raise, so they catch it instead of letting it fail the test.
 */
#include "support/capture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace support {
namespace {

using namespace std::chrono_literals;

// A thread that allocates and frees in a loop until destroyed, as a test body
// does while it queries a server: at any moment it may hold the allocator's lock.
class Allocating {
 public:
  Allocating()
      : thread_([this] {
          std::vector<std::string> held;
          while (!stop_) {
            // The product is reduced before 64 is added, so the lengths stay between 64 and 4063:
            // 108 held strings give 4060, 109 give 97. That is too long for a string's inline
            // buffer, so each one goes through the allocator.
            held.emplace_back(static_cast<size_t>(64 + held.size() * 37 % 4000), 'x');
            if (held.size() > 256) held.clear();
          }
        }) {}
  // The flag has to be set before the join, or the loop would not end; destroying a thread that is
  // still joinable would terminate the process.
  ~Allocating() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  // Declared after stop_, so that the flag is initialised before the thread starts to read it.
  std::thread thread_;
};

// A child that allocates: a fork taken while the other thread held the
// allocator's lock would wait on that lock for ever.
void allocateAndPrint() {
  std::string text(4096, 'y');
  std::printf("%zu\n", text.size());
}

TEST(RunCaptured, RefusesToForkWhileAnotherThreadAllocates) {
  Allocating allocating;
  // The allocator's lock is held only at moments, so one fork could miss it by luck. The 10 s
  // deadline bounds an attempt that does fork and hang.
  for (int attempt = 0; attempt < 200; ++attempt) {
    try {
      Captured run = runCaptured(allocateAndPrint, "", 10s);
      ADD_FAILURE() << "runCaptured forked beside another thread; the child ended with status "
                    << run.exitStatus << ", signal " << run.signal;
      return;
    } catch (const std::runtime_error& refusal) {
      // runCaptured throws the same type when pipe or fork fails; the word "threads" tells the
      // refusal from those.
      EXPECT_NE(std::string(refusal.what()).find("threads"), std::string::npos) << refusal.what();
    }
  }
}

TEST(RunProgram, StartsSafelyFromAnyThreadWhileAnotherAllocates) {
  Allocating allocating;
  const Program program{
      .argv = {"/bin/sh", "-c", "read line; echo \"got $line\"; echo to-err >&2; exit 3"},
      .env = {"PATH=/usr/bin:/bin"}};
  auto runMany = [&] {
    for (int attempt = 0; attempt < 40; ++attempt) {
      Captured run = runProgram(program, "answer\n", 60s);
      EXPECT_EQ(run.out, "got answer\n");
      EXPECT_EQ(run.err, "to-err\n");
      EXPECT_EQ(run.exitStatus, 3);
      // HasFailure looks at the whole test, so a failure in one thread also ends the other's loop
      // after its current attempt.
      if (::testing::Test::HasFailure()) return;
    }
  };
  auto first = std::async(std::launch::async, runMany);
  auto second = std::async(std::launch::async, runMany);
  first.get();
  second.get();
}

TEST(RunProgram, StartsInItsDirectoryWithSignalsAtTheirDefaults) {
  // An ignored signal stays ignored across an exec, so without the reset in runProgram the shell
  // would show SIGPIPE in its mask.
  signal(SIGPIPE, SIG_IGN);  // as runCaptured leaves it in the test process
  Captured run = runProgram({.argv = {"/bin/sh", "-c", "pwd; grep ^SigIgn: /proc/$$/status"},
                             .env = {"PATH=/usr/bin:/bin"},
                             .workDir = "/proc"});
  // The expected prefix is 14 characters long (5 + 1 + 7 + 1), which is where the hexadecimal mask
  // parsed below begins.
  ASSERT_TRUE(run.out.starts_with("/proc\nSigIgn:\t")) << escaped(run.out);
  // Signals 1 to 31 (the C library keeps some of its own above them).
  const unsigned long long ignored = std::stoull(run.out.substr(14), nullptr, 16);
  // Bit n - 1 stands for signal n: an ignored SIGPIPE (13) would show as 0x1000.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << escaped(run.out);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
}

TEST(RunCaptured, TheBodyReadsItsInputToItsEnd) {
  for (const std::string& input :
       {std::string(), std::string("one line\n"), std::string(1 << 20, 'z')}) {
    Captured run = runCaptured(
        [] {
          std::string read;
          char buf[4096];
          // read returns 0 only once no process holds the write end, so a copy left open in the
          // child would hang this loop until the deadline.
          for (ssize_t got; (got = ::read(0, buf, sizeof buf)) > 0;) read.append(buf, got);
          std::printf("%zu bytes", read.size());
        },
        input);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out, std::to_string(input.size()) + " bytes");
  }
}

TEST(RunCaptured, AnExceptionEscapingTheBodyEndsTheChild) {
  Captured run = runCaptured([] {
    std::printf("before\n");
    throw std::runtime_error("the body's own failure");
  });
  EXPECT_EQ(run.exitStatus, kBodyThrew) << escaped(run.out);
  // Nothing of this test program's own runs on in the child.
  EXPECT_EQ(run.out, "before\n");
  EXPECT_NE(run.err.find("the body's own failure"), std::string::npos) << escaped(run.err);
}

TEST(Deadline, AHungChildIsKilledAndFailsTheTestWithItsOutputSoFar) {
  struct Case {
    std::string name;
    std::function<Captured()> run;
  };
  const Case cases[] = {
      {"a body that never ends",
       [] {
         return runCaptured(
             [] {
               std::printf("started\n");
               // Standard output is a pipe here and so fully buffered; without the flush the text
               // would be lost when SIGKILL ends the child.
               std::fflush(stdout);
               pause();
             },
             "", 1s);
       }},
      {"a body that closes its output but does not end",
       [] {
         return runCaptured(
             [] {
               std::printf("started\n");
               std::fflush(stdout);
               // With both outputs closed, pump reaches their end early and returns true; the kill
               // then comes from waitChild, not from collect.
               close(1);
               close(2);
               pause();
             },
             "", 1s);
       }},
      {"a program that never ends",
       [] {
         // exec puts sleep in the shell's place, so the kill hits the process that holds the pipes
         // rather than leaving it behind as an orphan.
         return runProgram(
             {.argv = {"/bin/sh", "-c", "echo started; exec sleep 1000"}, .env = {"PATH=/bin"}}, "",
             1s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured run;
    // Catches the ADD_FAILURE of collect, and fails unless exactly one such failure with this text
    // is raised.
    EXPECT_NONFATAL_FAILURE(run = c.run(), "did not end within 1000 ms and was killed");
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.signal, SIGKILL);
    EXPECT_EQ(run.out, "started\n");
  }
}

TEST(Deadline, WaitChildKillsAChildThatOutlivesIt) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pause();
    _exit(0);
  }
  Ended ended = waitChild(pid, 200ms);
  EXPECT_TRUE(ended.timedOut);
  EXPECT_EQ(ended.signal, SIGKILL);

  // A child that ends by itself returns its status long before the 60 s are over, as waitChild
  // polls every 10 ms.
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(7);
  ended = waitChild(pid, 60s);
  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 7);
}

}  // namespace
}  // namespace support
