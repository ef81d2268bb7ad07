// How long the opening of a MIDI system may hold up the one who asked for it. A JACK server answers a
// new client only when it is free to: one that still waits for a killed client, or one that is
// stopped, leaves jack_client_open waiting for seconds or for ever, and nothing can call it off. So
// the opening runs on a thread of its own, and the caller waits for it at most kOpenBoundMs on its
// clock; a system that has not answered by then counts as absent for now. The attempt goes on, and
// the next look takes what it opened: a late answer is not lost, and never more than one attempt
// waits on a server.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "protocol/clock.h"

namespace orva {

// A healthy server answers a new client within tens of milliseconds, a busy one within hundreds.
inline constexpr int kOpenBoundMs = 2000;

template <typename System>
class CBoundedOpen {
 public:
  using Opener = std::function<std::shared_ptr<System>()>;

  // open: opens the system, nullptr when it is absent; it runs on a thread of its own and may block.
  // onLate: runs on that thread when an attempt answered with a system after its caller stopped
  // waiting, so that the caller looks again; not once the destructor began.
  CBoundedOpen(Opener open, CClock clock, const std::function<void()>& onLate = {},
               int boundMs = kOpenBoundMs)
      : state_(std::make_shared<State>()),
        open_(std::move(open)),
        clock_(std::move(clock)),
        boundMs_(boundMs) {
    state_->onLate = onLate;
  }
  // An attempt still waiting on its server is left to end by itself; what it opens then is closed
  // on its thread.
  ~CBoundedOpen() {
    std::lock_guard lock(state_->noticeMutex);
    state_->onLate = nullptr;
  }
  CBoundedOpen(const CBoundedOpen&) = delete;
  CBoundedOpen& operator=(const CBoundedOpen&) = delete;

  // The system, once it answered: at once when an earlier attempt has answered since, else after
  // a new attempt, waited for up to the bound. nullptr when it is absent, or has not answered
  // within its bound; an attempt past its bound is not waited for again, nor a second one started.
  std::shared_ptr<System> Open() {
    std::unique_lock lock(state_->mutex);
    if (!state_->attempt) Start(lock);
    clock_.WaitUntil(lock, state_->cv, state_->deadline, [this] { return state_->answered; });
    if (!state_->answered) {
      state_->late = true;
      return nullptr;
    }
    state_->attempt = false;
    return std::exchange(state_->system, nullptr);
  }

  // An attempt answered after its bound, with a system that Open now takes without waiting.
  bool Arrived() const {
    std::lock_guard lock(state_->mutex);
    return state_->attempt && state_->answered && state_->system != nullptr;
  }
  // An attempt has not answered yet.
  bool Pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->attempt && !state_->answered;
  }

 private:
  // Shared with the attempt's thread, which may outlive the owner.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool attempt = false;  // started, and its answer not taken yet
    bool answered = false;
    bool late = false;  // its caller stopped waiting
    std::shared_ptr<System> system;
    CClock::TimePoint deadline;
    // Held while onLate runs, and by the destructor while it clears it.
    std::mutex noticeMutex;
    std::function<void()> onLate;
  };

  void Start(std::unique_lock<std::mutex>& /*held*/) {
    state_->attempt = true;
    state_->answered = false;
    state_->late = false;
    state_->deadline = clock_.After(boundMs_);
    std::thread([state = state_, open = open_] {
      std::shared_ptr<System> system = open();
      bool late = false;
      {
        std::lock_guard lock(state->mutex);
        state->answered = true;
        late = state->late && system != nullptr;
        state->system = std::move(system);
      }
      state->cv.notify_all();
      if (late) {
        std::lock_guard notice(state->noticeMutex);
        if (state->onLate) state->onLate();
      }
    }).detach();
  }

  std::shared_ptr<State> state_;
  Opener open_;
  CClock clock_;
  int boundMs_;
};

}  // namespace orva
