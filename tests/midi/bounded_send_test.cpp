// The one bound on a send, as every backend waits through it: on the caller's clock, which these
// tests move themselves.
#include "midi/bounded_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/clock_thread.h"

namespace orva {
namespace {

using std::chrono::milliseconds;

// The test thread moves the clock while a sender thread waits on cv. The sender reads taken and
// stopped under mutex, and hands its outcome back through took and result.
struct BoundedSend : ::testing::Test {
  CClock clock = CClock::Manual();
  CManualTime* time = clock.ManualTime();
  std::mutex mutex;
  std::condition_variable cv;
  bool taken = false;
  bool stopped = false;
  std::atomic<int> result{-1};  // -1 while the send waits
  CClock::TimePoint start{};
  // Not atomic: the sender writes it before it stores result, so a test must see result leave -1
  // before reading it.
  std::chrono::nanoseconds took{};  // from start until the send returned, on the clock

  // Moves the clock by ms once every thread rests on it.
  void Advance(int ms) {
    // Time may move only once the sender rests on its wait, or it could start that wait at a later
    // time than the test assumes. The second wait lets threads that the move woke finish, so that
    // result can be read.
    ASSERT_TRUE(time->WaitIdle());
    time->Advance(milliseconds(ms));
    ASSERT_TRUE(time->WaitIdle());
  }
  // The flag changes under the mutex so that a waiter cannot test it, miss the notice and then
  // sleep.
  void Set(bool& flag) {
    {
      std::lock_guard lock(mutex);
      flag = true;
    }
    cv.notify_all();
  }
};

TEST_F(BoundedSend, AWaitEndsAtTheBoundAndNotBeforeOrWhenTheMessageIsTaken) {
  for (bool takeIt : {false, true}) {
    SCOPED_TRACE(takeIt ? "taken" : "never taken");
    taken = false;
    result = -1;
    start = clock.Now();
    test::CClockThread sender(clock, [&] {
      std::unique_lock lock(mutex);
      const bool sent = CBoundedSend(clock).Wait(lock, cv, [&] { return taken; });
      took = clock.Now() - start;
      result = sent ? 1 : 0;
    });
    Advance(kSendBoundMs - 1);
    EXPECT_EQ(result, -1) << "gave up before " << kSendBoundMs << " ms";
    if (takeIt) Set(taken);
    // When taken, the clock stays 1 ms short of the bound and Advance(0) only lets the sender
    // finish, so took is the bound less 1 ms.
    Advance(takeIt ? 0 : 1);
    EXPECT_EQ(result, takeIt ? 1 : 0);
    EXPECT_EQ(took, milliseconds(kSendBoundMs - (takeIt ? 1 : 0)));
  }
}

TEST_F(BoundedSend, RetriesPauseOnTheClockUntilASendIsTakenOrTheBoundHasPassed) {
  struct Case {
    const char* what;
    int takesFrom;  // the time from which a try succeeds, in ms; -1 never
    int result;
    int endsAtMs;
  };
  const Case cases[] = {
      {"taken at once", 0, 1, 0},
      {"taken on the try after 30 ms", 30, 1, 30},
      {"never taken", -1, 0, kSendBoundMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    result = -1;
    start = clock.Now();
    std::atomic<int> tries{0};
    // Success depends on the clock alone, so the number of tries is exact however the threads are
    // scheduled.
    auto attempt = [&] {
      ++tries;
      return c.takesFrom >= 0 && clock.Now() - start >= milliseconds(c.takesFrom);
    };
    test::CClockThread sender(clock, [&] {
      std::unique_lock lock(mutex);
      const bool sent = CBoundedSend(clock).Retry(
          lock, cv, attempt, [&] { return stopped; }, 10);
      took = clock.Now() - start;
      result = sent ? 1 : 0;
    });
    // The first try comes before any time passes: "taken at once" has its result here and skips
    // the loop.
    ASSERT_TRUE(time->WaitIdle());
    while (result == -1) Advance(10);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(took, milliseconds(c.endsAtMs));
    // Taken at 30 ms means tries at 0, 10, 20 and 30 ms: 30 / 10 + 1 = 4.
    EXPECT_EQ(tries, c.endsAtMs / 10 + 1) << "one try per pause, the last at the bound";
  }
}

TEST_F(BoundedSend, StoppingEndsRetriesAtOnce) {
  test::CClockThread sender(clock, [&] {
    std::unique_lock lock(mutex);
    // No try succeeds and the clock never moves, so neither the pause nor the bound can end this
    // wait; only the notice from Set can.
    result = CBoundedSend(clock).Retry(
                 lock, cv, [] { return false; }, [&] { return stopped; }, 1000)
                 ? 1
                 : 0;
  });
  ASSERT_TRUE(time->WaitIdle());
  EXPECT_EQ(result, -1);
  Set(stopped);
  ASSERT_TRUE(time->WaitIdle());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.Now().time_since_epoch(), milliseconds(0)) << "at once";
}

}  // namespace
}  // namespace orva
