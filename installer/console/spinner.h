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

 private:
  void animate(unsigned long generation);
  void eraseLocked();

  std::vector<std::string> glyphs_;
  std::chrono::milliseconds period_;
  bool color_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool active_ = false;
  unsigned long generation_ = 0;  // bumped by each stop: tells a thread its animation ended
  std::thread thread_;
};

}  // namespace console
