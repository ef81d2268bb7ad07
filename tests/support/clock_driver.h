// The one loop that moves a manual clock in tests: wait until every thread the clock counts rests
// on it, look at the test's condition, and if it does not hold yet, move time to the earliest
// deadline. Every rig runs on it, so that a test of a 30-second time-out takes no wall time and
// gives the same result on a busy machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "protocol/clock.h"

namespace orva::test {

struct RunOptions {
  // Clock time the run may take; once it has passed, the clock is not moved again.
  double clockLimitSeconds = 3600;
  // Real time the threads may take to come to rest, each time, and the whole run: past either the
  // test is failing (a deadlock, a thread that spins), and the run ends with a failure instead of
  // hanging. The whole run's bound stays below ctest's time-out so that this message is the one seen.
  std::chrono::milliseconds restTimeout = std::chrono::seconds(20);
  std::chrono::milliseconds realLimit = std::chrono::minutes(10);
  // At each rest, before the clock moves, on the test's thread: what the test's own thread does
  // there (pass on a change of the ports, plug a device in, press Stop). True when it did
  // something: the threads then come to rest again, and the condition is looked at again, before
  // the clock moves.
  std::function<bool()> atRest{};
  // An event loop on the test's thread that the threads post to (a window's): it runs the events
  // waiting, without blocking. With it, the wait for rest goes in short slices with the events run
  // between them, and once the threads rest, their posts are run and the rest checked again.
  std::function<void()> pump{};
  // When nothing waits for a time, only the test's own thread could still act (a timer of its event
  // loop): this runs that loop until its argument holds (the condition, or a wait for a time has
  // begun), and says whether it did within its own bound. Unset: the run ends there.
  std::function<bool(const std::function<bool()>&)> whileNothingAhead{};
  // Names the rig in the failure messages.
  const char* what = "clock driver";
};

// Runs until done() holds, looked at whenever the threads rest (with a pump, after each of its runs
// as well); true then. False when the clock limit passed first, when nothing was left to happen (no
// wait for a time, atRest did nothing, and whileNothingAhead unset or without result), or, with a
// failure added, when the threads never came to rest or the run outlasted its real-time limit.
inline bool RunUntil(const CClock& clock, const std::function<bool()>& done, const RunOptions& options = {}) {
  using Real = std::chrono::steady_clock;
  CManualTime* time = clock.ManualTime();
  const CClock::TimePoint start = clock.Now();
  const Real::time_point realEnd = Real::now() + options.realLimit;
  Real::time_point lastRest = Real::now();
  // With an event loop to run, the waits are short so that its events keep moving.
  const std::chrono::milliseconds slice = options.pump ? std::chrono::milliseconds(5) : options.restTimeout;
  // False, with the failure added, once the threads have been busy too long or the run too long.
  const auto inTime = [&] {
    const Real::time_point now = Real::now();
    if (now - lastRest >= options.restTimeout) {
      ADD_FAILURE() << options.what << ": the threads never came to rest";
      return false;
    }
    if (now >= realEnd) {
      ADD_FAILURE() << options.what << ": the run outlasted its real-time limit";
      return false;
    }
    return true;
  };
  for (;;) {
    // With an event loop, done() may hold once its events ran, before the threads rest; without,
    // it is looked at only at rest, so that nothing the threads are still doing comes after it.
    if (options.pump) {
      options.pump();
      if (done()) return true;
    }
    if (!time->WaitIdle(slice)) {
      if (!inTime()) return false;
      continue;
    }
    if (options.pump) {
      // At rest, every post of theirs is queued: run those, and let the threads rest again.
      options.pump();
      if (!time->WaitIdle(slice)) {
        if (!inTime()) return false;
        continue;
      }
    }
    if (done()) return true;
    lastRest = Real::now();
    if (!inTime()) return false;
    if (options.atRest && options.atRest()) continue;
    if (std::chrono::duration<double>(clock.Now() - start).count() >= options.clockLimitSeconds) return false;
    if (time->NextDeadline() == CClock::TimePoint::max()) {
      if (!options.whileNothingAhead) return false;
      const bool moved = options.whileNothingAhead(
          [&] { return done() || time->NextDeadline() != CClock::TimePoint::max(); });
      if (!moved) return false;
      lastRest = Real::now();
      continue;
    }
    // Not at rest after all (atRest woke a thread without saying so): round again.
    (void)time->AdvanceToNextDeadline(slice);
  }
}

}  // namespace orva::test
