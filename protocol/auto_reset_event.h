#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "protocol/clock.h"

namespace orva {

// A signal that releases one wait and is then clear again; a signal nobody waited for stays set.
class CAutoResetEvent {
 public:
  void Set() {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    cv_.notify_one();
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
  }
  // True when signalled before deadline on clock; the signal is consumed.
  bool Wait(const CClock& clock, CClock::TimePoint deadline) {
    std::unique_lock lock(mutex_);
    if (!clock.WaitUntil(lock, cv_, deadline, [&] { return signalled_; })) return false;
    signalled_ = false;
    return true;
  }
  bool Wait(const CClock& clock, int milliseconds) { return Wait(clock, clock.After(milliseconds)); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace orva
