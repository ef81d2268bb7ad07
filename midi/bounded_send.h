// How long a send waits for the MIDI system to take its message: room in a JACK port's queue, an
// RtMidi output whose buffer is full, a WinMM buffer the driver has not marked done. Past the bound
// the send fails, so that a stalled system ends in a refused send the updater can report rather
// than in a wait without end. Every backend waits through CBoundedSend, on the caller's clock, so
// that a test moves the time itself.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "protocol/clock.h"

namespace orva {

// Long enough for a busy MIDI server to make room over many of its cycles.
inline constexpr int kSendBoundMs = 2000;

// One send's wait, bounded by kSendBoundMs from the moment it is made.
class CBoundedSend {
 public:
  explicit CBoundedSend(const CClock& clock) : clock_(clock), deadline_(clock.After(kSendBoundMs)) {}

  bool Expired() const { return clock_.Now() >= deadline_; }

  // Waits on cv, whose mutex lock holds, until taken() or the bound has passed; returns taken().
  // With sliceMs > 0 it looks again at least that often, for a waker that cannot always notify.
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const std::function<bool()>& taken, int sliceMs = 0) const {
    while (!taken() && !Expired()) {
      const auto until = sliceMs > 0 ? std::min(deadline_, clock_.After(sliceMs)) : deadline_;
      clock_.WaitUntil(lock, cv, until, taken);
    }
    return taken();
  }

  // Tries send() until it takes the message or the bound has passed, pausing pauseMs on cv between
  // tries; stopped() ends the pause and the retries at once. Returns whether send() took it.
  bool Retry(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
             const std::function<bool()>& send, const std::function<bool()>& stopped, int pauseMs) const {
    for (;;) {
      if (stopped()) return false;
      if (send()) return true;
      if (Expired()) return false;
      clock_.WaitUntil(lock, cv, std::min(deadline_, clock_.After(pauseMs)), stopped);
    }
  }

 private:
  const CClock& clock_;
  const CClock::TimePoint deadline_;
};

}  // namespace orva
