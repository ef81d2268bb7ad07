// The sets a JACK client's process callback serves, replaced while it runs: a set, and the ports it
// holds a share of, outlive every callback that took it, however long that callback stalls, and
// the replacement never waits for it.
#include "midi/jack/cycle_sets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace orva {
namespace {

// A port as the callback sees it: its bytes must still be there when the callback reads them.
struct Port {
  explicit Port(int v) : value(v) {}
  int value;
};
struct Set {
  std::vector<std::shared_ptr<Port>> ports;
};

std::unique_ptr<Set> SetOf(std::vector<std::shared_ptr<Port>> ports) {
  auto s = std::make_unique<Set>();
  s->ports = std::move(ports);
  return s;
}

TEST(CycleSets, AReplacedSetIsFreedAtOnceWhenNoCallbackRuns) {
  auto port = std::make_shared<Port>(7);
  std::weak_ptr<Port> watch = port;
  CCycleSets<Set> sets(SetOf({port}));
  port.reset();
  const Set* s = sets.Enter();
  ASSERT_EQ(s->ports.size(), 1u);
  sets.Leave();

  sets.Publish(SetOf({}));
  EXPECT_EQ(sets.RetiredCount(), 0u);
  EXPECT_TRUE(watch.expired()) << "the removed port outlives every cycle";
  EXPECT_TRUE(sets.Enter()->ports.empty());
  sets.Leave();
}

// The callback stalls for longer than a second inside a cycle (a process thread without real-time
// priority, a debugger) while its port is removed. The removal returns at once; the stalled cycle
// then reads the port it took, which ASan would report were it freed; the port goes once the cycle
// has left.
TEST(CycleSets, ACallbackThatStallsPastASecondKeepsItsSetAndTheRemovalDoesNotWait) {
  auto port = std::make_shared<Port>(42);
  std::weak_ptr<Port> watch = port;
  CCycleSets<Set> sets(SetOf({port}));
  port.reset();

  std::promise<void> entered, resume;
  std::atomic<int> read{0};
  std::thread callback([&] {
    const Set* s = sets.Enter();
    entered.set_value();
    resume.get_future().wait();
    for (const auto& p : s->ports) read += p->value;
    sets.Leave();
  });
  entered.get_future().wait();

  sets.Publish(SetOf({}));  // returns while the cycle is held
  EXPECT_EQ(sets.RetiredCount(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sets.Collect();
  EXPECT_FALSE(watch.expired()) << "freed while a cycle holds it";
  EXPECT_EQ(sets.RetiredCount(), 1u);

  resume.set_value();
  callback.join();
  EXPECT_EQ(read, 42);
  sets.Collect();
  EXPECT_EQ(sets.RetiredCount(), 0u);
  EXPECT_TRUE(watch.expired());
}

// A callback that entered after the replacement took the new set: the old one need not wait for it.
TEST(CycleSets, ASetReplacedBeforeACallbackEnteredIsNotHeldForIt) {
  auto port = std::make_shared<Port>(1);
  std::weak_ptr<Port> watch = port;
  CCycleSets<Set> sets(SetOf({port}));
  port.reset();
  const Set* first = sets.Enter();
  sets.Publish(SetOf({}));  // the running cycle holds the first set
  sets.Leave();
  const Set* second = sets.Enter();  // a later cycle, still running
  EXPECT_NE(first, second);
  EXPECT_TRUE(second->ports.empty());
  sets.Collect();
  EXPECT_TRUE(watch.expired()) << "the set is kept for a cycle that never took it";
  sets.Leave();
}

// A callback that never stops entering and leaving, and a thread that keeps replacing its set: each
// cycle reads every port of the set it took, and every port of every set is freed in the end.
TEST(CycleSets, ReplacementsDuringBusyCyclesNeverFreeASetInUse) {
  constexpr int kReplacements = 2000;
  std::vector<std::weak_ptr<Port>> all;
  CCycleSets<Set> sets(SetOf({}));
  std::atomic<bool> done{false};
  std::atomic<long> sum{0};
  std::thread callback([&] {
    while (!done.load()) {
      const Set* s = sets.Enter();
      for (const auto& p : s->ports) sum += p->value;
      sets.Leave();
    }
  });
  for (int i = 0; i < kReplacements; ++i) {
    auto p = std::make_shared<Port>(i);
    all.push_back(p);
    sets.Publish(SetOf({p, std::make_shared<Port>(-i)}));
  }
  done = true;
  callback.join();
  sets.Publish(SetOf({}));
  sets.Collect();
  EXPECT_EQ(sets.RetiredCount(), 0u);
  for (const auto& w : all) EXPECT_TRUE(w.expired());
  EXPECT_EQ(sum.load(), 0) << "each set's ports add up to 0";
}

}  // namespace
}  // namespace orva
