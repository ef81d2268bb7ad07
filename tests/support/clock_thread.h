// A thread that a manual clock counts as one of its participants, from before it starts until its
// body has returned, so that WaitIdle tells a thread resting on the clock from one still running or
// blocked elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "protocol/clock.h"

namespace orva::test {

class CClockThread {
 public:
  // release frees the body from any wait a failed test may have left it in: it is called over and
  // over, on destruction, until the body has returned. By default it moves the clock an hour on.
  CClockThread(const CClock& clock, std::function<void()> body, std::function<void()> release = {})
      : release_(release ? std::move(release)
                         : [time = clock.ManualTime()] { time->Advance(std::chrono::hours(1)); }) {
    thread_ = std::thread([this, body = std::move(body), participant = clock.Join()]() mutable {
      body();
      done_ = true;
      participant = CClock::CParticipant();  // counted off only once done_ shows
    });
  }
  ~CClockThread() {
    while (!done_) {
      release_();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
  }
  CClockThread(const CClockThread&) = delete;
  CClockThread& operator=(const CClockThread&) = delete;

  bool Done() const { return done_; }

 private:
  std::function<void()> release_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace orva::test
