#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orva {

class CManualTime;

// Every wait and pause of the procedures, the receiver and the simulator goes through this clock.
// Production runs real milliseconds. A manual clock stands still until its owner moves it, and
// every wait on it whose deadline has come wakes then, whichever thread waits: a 31-second time-out path
// takes no wall time and no result depends on how busy the machine is. Copies share one time.
class CClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  CClock() = default;
  static CClock Manual();

  bool IsManual() const { return manual_ != nullptr; }
  CManualTime* ManualTime() const { return manual_.get(); }
  TimePoint Now() const;
  TimePoint After(int milliseconds) const { return Now() + std::chrono::milliseconds(milliseconds); }

  // Waits on cv, whose mutex lock holds on entry and on return, until pred() holds or deadline has
  // passed on this clock. Returns pred().
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& pred) const;
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int milliseconds,
               const std::function<bool()>& pred) const {
    return WaitUntil(lock, cv, After(milliseconds), pred);
  }
  // A wait without a deadline that a manual clock still sees, so that it can tell an idle thread
  // from a busy one.
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const std::function<bool()>& pred) const {
    WaitUntil(lock, cv, TimePoint::max(), pred);
  }

  // A thread that waits on this clock, counted from before it starts until it ends, so that a
  // manual clock knows when every such thread is idle. Empty on a real clock.
  class CParticipant {
   public:
    CParticipant() = default;
    explicit CParticipant(std::shared_ptr<CManualTime> time);
    CParticipant(CParticipant&& other) noexcept : time_(std::move(other.time_)) {}
    CParticipant& operator=(CParticipant&& other) noexcept;
    ~CParticipant();

   private:
    std::shared_ptr<CManualTime> time_;
  };
  CParticipant Join() const { return CParticipant(manual_); }

 private:
  std::shared_ptr<CManualTime> manual_;
};

// The time of a manual clock, and the waits registered on it.
class CManualTime {
 public:
  CClock::TimePoint Now() const;
  // Moves time forward by d and wakes every wait whose deadline has come; the others have nothing
  // new to see.
  void Advance(std::chrono::nanoseconds d);
  // Waits in real time (at most realTimeout) until every participant waits on this clock with
  // nothing to do: its condition false and its deadline still ahead. False on time-out.
  bool WaitIdle(std::chrono::milliseconds realTimeout = std::chrono::milliseconds(20000));
  // The earliest deadline among the waits; TimePoint::max() when none has one.
  CClock::TimePoint NextDeadline();
  // Once idle, moves time to the earliest deadline; false when idle with no deadline ahead, or
  // when the participants never came to rest.
  bool AdvanceToNextDeadline(std::chrono::milliseconds realTimeout = std::chrono::milliseconds(20000));
  int Participants() const;

 private:
  friend class CClock;
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    const std::function<bool()>* pred;
    CClock::TimePoint deadline;
  };
  void Register(Waiter* w);
  void Unregister(Waiter* w);
  void AddParticipant(int delta);
  // Under registryMutex_: every participant registered, none runnable.
  bool IdleLocked();

  mutable std::mutex registryMutex_;
  std::condition_variable registryCv_;
  std::vector<Waiter*> waiters_;
  int participants_ = 0;
  std::atomic<std::int64_t> nowNs_{0};
};

}  // namespace orva
