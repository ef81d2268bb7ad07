// The manual clock and the one loop that moves it in every rig (tests/support/clock_driver.h): time
// moves only to a deadline some thread waits for, and only when every thread rests; a run ends at
// its clock limit, when nothing is left to happen, or, failing, when the threads never rest.
#include "protocol/clock.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/clock_driver.h"
#include "tests/support/clock_thread.h"

namespace orva {
namespace {

using std::chrono::milliseconds;
using test::CClockThread;
using test::RunOptions;
using test::RunUntil;

// Time on the clock since it was made.
milliseconds Elapsed(const CClock& clock) {
  return std::chrono::duration_cast<milliseconds>(clock.Now().time_since_epoch());
}

// A manual clock, and the mutex and condition variable its threads wait on.
struct ManualClock : ::testing::Test {
  const CClock clock = CClock::Manual();
  std::mutex mutex;
  std::condition_variable cv;
};

TEST_F(ManualClock, AWaitRunsOutAtItsDeadlineAndTheClockStopsThere) {
  std::atomic<bool> answered{true};
  CClockThread waiter(clock, [&] {
    std::unique_lock lock(mutex);
    answered = clock.WaitFor(lock, cv, 30000, [] { return false; });
  });
  ASSERT_TRUE(RunUntil(clock, [&] { return waiter.Done(); }));
  EXPECT_FALSE(answered);
  EXPECT_EQ(Elapsed(clock), milliseconds(30000));
}

TEST_F(ManualClock, TheRunEndsAtItsClockLimitWithTheThreadStillWaiting) {
  std::atomic<int> ticks{0};
  std::atomic<bool> stop{false};
  // Ticks once a second until stopped.
  CClockThread ticker(
      clock,
      [&] {
        std::unique_lock lock(mutex);
        while (!clock.WaitFor(lock, cv, 1000, [&] { return stop.load(); })) ++ticks;
      },
      [&] {
        stop = true;
        std::lock_guard lock(mutex);
        cv.notify_all();
      });
  EXPECT_FALSE(RunUntil(clock, [] { return false; }, {.clockLimitSeconds = 5}));
  EXPECT_EQ(Elapsed(clock), milliseconds(5000));
  EXPECT_EQ(ticks, 5);
  EXPECT_FALSE(ticker.Done());
}

TEST_F(ManualClock, WithNothingAheadTheRunEndsWithoutMovingTime) {
  bool go = false;
  CClockThread idle(clock, [&] {
    std::unique_lock lock(mutex);
    clock.Wait(lock, cv, [&] { return go; });
  });
  EXPECT_FALSE(RunUntil(clock, [&] { return idle.Done(); }));
  EXPECT_EQ(Elapsed(clock), milliseconds(0));
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(RunUntil(clock, [&] { return idle.Done(); }));
}

// What the test's thread does at a rest comes before the clock moves, and the threads rest again
// before the condition is looked at.
TEST_F(ManualClock, AnActionAtRestIsSeenBeforeTimeMoves) {
  bool go = false;
  std::atomic<bool> woken{false};
  CClockThread waiter(clock, [&] {
    std::unique_lock lock(mutex);
    woken = clock.WaitFor(lock, cv, 10000, [&] { return go; });
  });
  int rests = 0;
  const auto atRest = [&] {
    if (++rests != 1) return false;
    {
      std::lock_guard lock(mutex);
      go = true;
    }
    cv.notify_all();
    return true;
  };
  EXPECT_TRUE(RunUntil(clock, [&] { return waiter.Done(); }, {.atRest = atRest}));
  EXPECT_TRUE(woken);
  EXPECT_EQ(rests, 1);
  EXPECT_EQ(Elapsed(clock), milliseconds(0));
}

// A worker that asks the test's own thread (a window's event loop) and waits for its answer without
// a deadline: only the pump moves it on.
TEST_F(ManualClock, ThePumpAnswersWhatTheThreadsPost) {
  std::deque<int> posted;
  int answer = 0;
  std::atomic<int> got{0};
  CClockThread worker(clock, [&] {
    std::unique_lock lock(mutex);
    // A second of work first, then the question.
    clock.WaitFor(lock, cv, 1000, [] { return false; });
    posted.push_back(41);
    clock.Wait(lock, cv, [&] { return answer != 0; });
    got = answer;
  });
  const auto pump = [&] {
    {
      std::lock_guard lock(mutex);
      if (posted.empty()) return;
      answer = posted.front() + 1;
      posted.pop_front();
    }
    cv.notify_all();
  };
  EXPECT_TRUE(RunUntil(clock, [&] { return worker.Done(); }, {.pump = pump}));
  EXPECT_EQ(got, 42);
  EXPECT_EQ(Elapsed(clock), milliseconds(1000));
}

// Nothing waits for a time, and only a timer of the test's own loop could still act: the hook
// runs that loop, here a timer that answers on its third turn.
TEST_F(ManualClock, WhileNothingIsAheadTheHookMayStillMoveTheRunOn) {
  bool answered = false;
  CClockThread worker(clock, [&] {
    std::unique_lock lock(mutex);
    clock.Wait(lock, cv, [&] { return answered; });
  });
  int turns = 0;
  const auto loop = [&](const std::function<bool()>& moved) {
    for (int i = 0; i < 100 && !moved(); ++i) {
      if (++turns == 3) {
        {
          std::lock_guard lock(mutex);
          answered = true;
        }
        cv.notify_all();
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    return moved();
  };
  EXPECT_TRUE(RunUntil(clock, [&] { return worker.Done(); }, {.whileNothingAhead = loop}));
  EXPECT_GE(turns, 3);
  EXPECT_EQ(Elapsed(clock), milliseconds(0));
}

// A failing test ends instead of hanging: a thread the clock counts that never rests ends the run
// with a failure once the threads have had their time to rest.
TEST_F(ManualClock, AThreadThatNeverRestsEndsTheRunWithAFailure) {
  std::atomic<bool> stop{false};
  CClockThread spinner(
      clock,
      [&] {
        while (!stop) std::this_thread::yield();
      },
      [&] { stop = true; });
  for (const bool withPump : {false, true}) {
    RunOptions options{.restTimeout = milliseconds(100), .what = "spinning"};
    if (withPump) options.pump = [] {};
    bool ended = true;
    EXPECT_NONFATAL_FAILURE(ended = RunUntil(
                                clock, [] { return false; }, options),
                            "spinning: the threads never came to rest");
    EXPECT_FALSE(ended) << (withPump ? "with a pump" : "without");
  }
}

}  // namespace
}  // namespace orva
