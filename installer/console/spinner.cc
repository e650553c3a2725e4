#include "console/spinner.h"

#include <pthread.h>
#include <signal.h>

#include "console/console.h"

namespace console {
namespace {

constexpr std::string_view kErase = "\r\x1b[K";

}  // namespace

Spinner& spinner() {
  static Spinner run({"|", "/", "-", "\\"}, std::chrono::milliseconds(100), spinnerColor());
  return run;
}

Spinner::Spinner(std::vector<std::string> glyphs, std::chrono::milliseconds period, bool color)
    : glyphs_(std::move(glyphs)), period_(period), color_(color) {}

Spinner::~Spinner() {
  stop();
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Spinner::start() {
  std::lock_guard lock(mutex_);
  if (active_) return;
  active_ = true;
  next_ = 0;
  progress_.clear();
  if (!thread_.joinable()) {
    thread_ = std::thread(&Spinner::animate, this);
  } else if (asleep_) {
    wake_.notify_all();
  }
  // Otherwise the thread is between two frames: it draws the first frame of
  // this animation within one period.
}

void Spinner::stop() {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  active_ = false;
  progress_.clear();
  eraseLocked();
  // No frame follows: the thread draws only while the spinner is active.
}

void Spinner::animate() {
  // The signals that end the run are taken by the driver's thread, which stays
  // where it is while the handler writes the log and the result document and
  // ends the process: taken here, the driver would go on meanwhile, and could
  // finish the run and write its result over the interrupted one.
  sigset_t ending;
  sigemptyset(&ending);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, signo);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  std::unique_lock lock(mutex_);
  int idleLooks = 0;
  while (!ending_) {
    std::chrono::milliseconds wait = period_;
    if (active_) {
      std::string frame(kErase);
      frame.append("\r");
      if (color_) {
        frame.append(kWhite).append(glyphs_[next_]).append(kReset);
      } else {
        frame.append(glyphs_[next_]);
      }
      frame.append(" ").append(progress_);
      writePlain(frame);
      next_ = (next_ + 1) % glyphs_.size();
      idleLooks = 0;
    } else if (++idleLooks > 2) {
      // A whole period without an animation: sleep until the next start.
      asleep_ = true;
      wake_.wait(lock, [&] { return active_ || ending_; });
      asleep_ = false;
      idleLooks = 0;
      continue;  // its first frame at once
    } else {
      // Between two animations: look again within half a period.
      wait = period_ / 2;
    }
    wake_.wait_until(lock, std::chrono::steady_clock::now() + wait, [&] { return ending_; });
  }
}

void Spinner::showProgress(unsigned stage, unsigned stages, double percent) {
  std::lock_guard lock(mutex_);
  if (active_) progress_ = progressText(stage, stages, percent);
}

void Spinner::showStatus(std::string text) {
  std::lock_guard lock(mutex_);
  if (active_) progress_ = std::move(text);
}

std::string progressText(unsigned stage, unsigned stages, double percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  std::string text = std::to_string(static_cast<int>(percent)) + "%";
  if (stages <= 1) return text;
  return "stage " + std::to_string(stage) + " of " + std::to_string(stages) + ", " + text;
}

void Spinner::eraseLocked() { writePlain(kErase); }

}  // namespace console
