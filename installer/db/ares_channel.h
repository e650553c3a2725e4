// A c-ares resolver channel, destroyed with its owner.
#pragma once

#include <ares.h>

class AresChannel {
 public:
  AresChannel() = default;
  ~AresChannel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  AresChannel(const AresChannel&) = delete;
  AresChannel& operator=(const AresChannel&) = delete;

  // The channel with the system's configuration: ARES_SUCCESS or c-ares's code.
  int init() { return ares_init(&channel_); }
  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_ = nullptr;
};
