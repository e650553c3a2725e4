// The spinner that turns while a statement or a Docker command runs. It draws
// from a thread of its own, straight to standard output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace console {

class Spinner {
 public:
  Spinner(std::vector<std::string> glyphs, std::chrono::milliseconds period, bool color);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void start();
  void stop();

  // While active: the server's progress on the running statement, shown after
  // the glyph from the next frame on ("| 37%", "| stage 2 of 3, 37%"). Cleared
  // by start and stop; the frames' erase takes it away with the glyph.
  void showProgress(unsigned stage, unsigned stages, double percent);
  // While active: the installer's own account of a long piece of work, shown
  // after the glyph as showProgress's is ("cdr: 120000 of 500000 rows").
  void showStatus(std::string text);

 private:
  void animate();
  void eraseLocked();

  std::vector<std::string> glyphs_;
  std::chrono::milliseconds period_;
  bool color_;

  // One animation thread for the spinner's life, made by the first start. It
  // draws a frame per period while the spinner is active and goes to sleep once
  // a whole period has passed idle, so that start and stop around a short
  // statement cost no thread and no wake-up.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool active_ = false;
  bool asleep_ = false;   // the thread waits for a start, with no deadline
  bool ending_ = false;   // set by the destructor
  size_t next_ = 0;       // glyph of the next frame; each animation begins with the first
  std::string progress_;  // shown after the glyph; empty but for a server's report
  std::thread thread_;
};

// "37%", or "stage 2 of 3, 37%" when the work has more than one stage.
std::string progressText(unsigned stage, unsigned stages, double percent);

// The run's one spinner: "|", "/", "-", "\\" every 100 ms, in colour when standard
// output is a terminal that shows colours (spinnerColor). Made at the first call.
Spinner& spinner();

// Runs work, which gives a Status or a Result, with the run's spinner turning,
// and erases the spinner when it succeeds. A failure is handed back with the
// spinner still turning: the run ends on it, and nothing is tidied up first.
template <typename Work>
auto spinningUntilFailure(Work&& work) {
  spinner().start();
  auto outcome = work();
  if (outcome) spinner().stop();
  return outcome;
}

}  // namespace console
