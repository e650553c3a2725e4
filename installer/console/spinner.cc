#include "console/spinner.h"

#include <unistd.h>

#include <cerrno>

#include "console/console.h"

namespace console {
namespace {

constexpr std::string_view kErase = "\r\x1b[K";

void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Spinner::Spinner(std::vector<std::string> glyphs, std::chrono::milliseconds period, bool color)
    : glyphs_(std::move(glyphs)), period_(period), color_(color) {}

Spinner::~Spinner() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void Spinner::start() {
  std::unique_lock lock(mutex_);
  if (active_) return;
  active_ = true;
  // The thread of an earlier animation has been told to end by stop(); it may
  // still be waiting for the lock, so it is joined only after the lock is released.
  std::thread previous = std::move(thread_);
  thread_ = std::thread(&Spinner::animate, this, generation_);
  lock.unlock();
  if (previous.joinable()) previous.join();
}

void Spinner::stop() {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  active_ = false;
  ++generation_;
  eraseLocked();
  // Wakes the animation thread at once instead of letting it sleep out its period.
  wake_.notify_all();
}

void Spinner::animate(unsigned long generation) {
  size_t next = 0;
  std::unique_lock lock(mutex_);
  while (active_ && generation_ == generation) {
    std::string frame(kErase);
    frame.append("\r");
    if (color_) {
      frame.append(kWhite).append(glyphs_[next]).append(kReset);
    } else {
      frame.append(glyphs_[next]);
    }
    frame.append(" ");
    writeAll(frame);
    next = (next + 1) % glyphs_.size();
    wake_.wait_for(lock, period_, [&] { return generation_ != generation; });
  }
}

void Spinner::eraseLocked() { writeAll(kErase); }

}  // namespace console
