// The bound on opening a MIDI system, on a clock the test moves: a system that has not answered
// within kOpenBoundMs is absent for now, its late answer is taken by the next look without a
// second attempt, and one that answers in time is waited for.
#include "midi/bounded_open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/clock_driver.h"
#include "tests/support/clock_thread.h"

namespace orva {
namespace {

using namespace std::chrono_literals;

struct Server;
// A client of the server; the server counts those closed. It keeps its server alive until it is
// closed: the test may end as soon as it sees the count, while the client's thread still notifies.
struct Client {
  explicit Client(std::shared_ptr<Server> s) : server(std::move(s)) {}
  ~Client();
  std::shared_ptr<Server> server;
};

// An opening that blocks until the test lets the server answer, as a JACK server that still waits
// for a killed client does. Shared with the opening's thread, which may outlive the test's objects.
struct Server : std::enable_shared_from_this<Server> {
  std::mutex mutex;
  std::condition_variable cv;
  bool answers = false;
  bool present = true;
  int opens = 0;
  int lateNotices = 0;
  int closed = 0;
  std::shared_ptr<Client> Open() {
    std::unique_lock lock(mutex);
    ++opens;
    cv.wait(lock, [this] { return answers; });
    return present ? std::make_shared<Client>(shared_from_this()) : nullptr;
  }
  void Answer() {
    {
      std::lock_guard lock(mutex);
      answers = true;
    }
    cv.notify_all();
  }
  int Opens() {
    std::lock_guard lock(mutex);
    return opens;
  }
  // The opening's thread takes no part in the clock: the test looks for what it did in real time.
  bool WaitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (done()) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
};

Client::~Client() {
  {
    std::lock_guard lock(server->mutex);
    ++server->closed;
  }
  server->cv.notify_all();
}

struct Rig {
  CClock clock = CClock::Manual();
  std::shared_ptr<Server> server = std::make_shared<Server>();
  std::unique_ptr<CBoundedOpen<Client>> open =
      std::make_unique<CBoundedOpen<Client>>([server = server] { return server->Open(); }, clock,
                                             [server = server] {
                                               {
                                                 std::lock_guard lock(server->mutex);
                                                 ++server->lateNotices;
                                               }
                                               server->cv.notify_all();
                                             });
  // Open() on a thread the clock counts, run until it returned; the clock time it took.
  std::chrono::milliseconds OpenOnClock(std::shared_ptr<Client>* result) {
    const auto start = clock.Now();
    bool returned = false;
    // A failing wait is released by the server's answer.
    test::CClockThread caller(
        clock,
        [&] {
          *result = open->Open();
          returned = true;
        },
        [server = server] { server->Answer(); });
    EXPECT_TRUE(test::RunUntil(clock, [&] { return caller.Done(); }, {.clockLimitSeconds = 60}));
    EXPECT_TRUE(returned);
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start);
  }
};

TEST(BoundedOpen, AServerThatDoesNotAnswerIsAbsentAfterTheBoundAndItsLateAnswerIsTakenByTheNextLook) {
  Rig rig;
  std::shared_ptr<Client> system;
  EXPECT_EQ(rig.OpenOnClock(&system), std::chrono::milliseconds(kOpenBoundMs));
  EXPECT_EQ(system, nullptr);
  EXPECT_TRUE(rig.open->Pending());
  EXPECT_FALSE(rig.open->Arrived());
  // The attempt's thread is outside the clock: it may reach the server only now.
  ASSERT_TRUE(rig.server->WaitFor([&] { return rig.server->opens == 1; }));

  // A look meanwhile neither waits again nor starts a second attempt on the stalled server.
  EXPECT_EQ(rig.OpenOnClock(&system), 0ms);
  EXPECT_EQ(system, nullptr);
  EXPECT_EQ(rig.server->Opens(), 1);

  // The server answers: the owner hears of it, and the next look takes it at once.
  rig.server->Answer();
  ASSERT_TRUE(rig.server->WaitFor([&] { return rig.server->lateNotices == 1; }));
  EXPECT_TRUE(rig.open->Arrived());
  EXPECT_FALSE(rig.open->Pending());
  EXPECT_EQ(rig.OpenOnClock(&system), 0ms);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(rig.server->Opens(), 1);
  EXPECT_FALSE(rig.open->Arrived());
}

TEST(BoundedOpen, AnAnswerWithinTheBoundIsWaitedForAndAnAbsentServerIsTriedAgain) {
  Rig rig;
  bool returned = false;
  std::shared_ptr<Client> system;
  test::CClockThread caller(rig.clock, [&] {
    system = rig.open->Open();
    returned = true;
  });
  ASSERT_TRUE(rig.server->WaitFor([&] { return rig.server->opens == 1; }));
  rig.server->Answer();
  ASSERT_TRUE(rig.server->WaitFor([&] { return !rig.open->Pending(); }));
  ASSERT_TRUE(test::RunUntil(rig.clock, [&] { return caller.Done(); }));
  EXPECT_TRUE(returned);
  EXPECT_NE(system, nullptr);
  EXPECT_EQ(rig.clock.Now().time_since_epoch(), CClock::TimePoint().time_since_epoch());
  EXPECT_EQ(rig.server->lateNotices, 0);

  // No server: absent at once, and each look tries again.
  {
    std::lock_guard lock(rig.server->mutex);
    rig.server->present = false;
  }
  // The attempt's thread is outside the clock: its answer is awaited in real time before the clock
  // may move, else the clock could reach the bound first.
  const auto start = rig.clock.Now();
  for (int look = 2; look <= 3; ++look) {
    bool none = false;
    test::CClockThread absentCaller(rig.clock, [&] { none = rig.open->Open() == nullptr; });
    ASSERT_TRUE(rig.server->WaitFor([&] { return rig.server->opens == look; }));
    ASSERT_TRUE(rig.server->WaitFor([&] { return !rig.open->Pending(); }));
    ASSERT_TRUE(test::RunUntil(rig.clock, [&] { return absentCaller.Done(); }));
    EXPECT_TRUE(none) << "look " << look;
  }
  EXPECT_EQ(rig.clock.Now(), start) << "an absent server is waited for";
  EXPECT_EQ(rig.server->Opens(), 3);
  EXPECT_FALSE(rig.open->Pending());
}

TEST(BoundedOpen, AnAnswerAfterTheOwnerWentIsClosedAndAnnouncedToNobody) {
  Rig rig;
  std::shared_ptr<Client> system;
  EXPECT_EQ(rig.OpenOnClock(&system), std::chrono::milliseconds(kOpenBoundMs));
  rig.open.reset();
  rig.server->Answer();
  ASSERT_TRUE(rig.server->WaitFor([&] { return rig.server->closed == 1; }));
  EXPECT_EQ(rig.server->lateNotices, 0);
}

}  // namespace
}  // namespace orva
