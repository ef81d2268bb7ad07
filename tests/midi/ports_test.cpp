#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "midi/loopback/loopback.h"
#include "midi/midi_ports.h"
#include "midi/port_watcher.h"
#include "tests/support/clock_thread.h"

namespace orva {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct PortsFixture : ::testing::Test {
  std::shared_ptr<CLoopbackMidiSystem> system = std::make_shared<CLoopbackMidiSystem>();
  std::shared_ptr<CLoopbackDevice> through;
  std::shared_ptr<CLoopbackDevice> device;
  CMidiInPort in{system};
  CMidiOutPort out{system};
  std::vector<Bytes> deviceGot;
  std::mutex deviceMutex;
  std::condition_variable deviceCv;  // signalled with every message the device gets

  void SetUp() override {
    system->AddPassivePorts("Midi Through:in", "Midi Through:out");
    device = system->AddDevice("ORVA T9:in", "ORVA T9:out");
    device->SetReceiver([this](const std::uint8_t* d, std::size_t n) {
      {
        std::lock_guard lock(deviceMutex);
        deviceGot.emplace_back(d, d + n);
      }
      deviceCv.notify_all();
    });
  }
  void SendToHost(const Bytes& b) { ASSERT_TRUE(device->SendToHost(b.data(), b.size())); }
  static Bytes Take(CMidiInPort& port) {
    auto m = port.WaitMessage();
    if (!m) return {};
    Bytes b(m->data, m->data + m->length);
    port.PopMessage();
    return b;
  }
  Bytes Take() { return Take(in); }
  // The next message, waiting as long as it takes up to limit (only a failing test waits that long).
  Bytes TakeWithin(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (in.QueuedCount() == 0 && Clock::now() < end) (void)in.WaitMessage();
    return Take();
  }
};

TEST_F(PortsFixture, ListsNamesInHostOrder) {
  ASSERT_EQ(in.GetPortCount(), 2);
  EXPECT_EQ(in.GetPortName(1), "ORVA T9:in");
  ASSERT_EQ(out.GetPortCount(), 2);
  EXPECT_EQ(out.GetPortName(0), "Midi Through:out");
}

TEST_F(PortsFixture, QueuedMessagesAreHandedOutInOrderWithoutWaiting) {
  // On a manual clock a wait that runs leaves its thread resting on the clock, however fast the
  // machine: the reader has either returned or is seen waiting.
  CClock clock = CClock::Manual();
  CManualTime* time = clock.ManualTime();
  CMidiInPort port(system, clock);
  port.GetPortCount();
  ASSERT_TRUE(port.Open(1));
  const Bytes a = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};  // status 0
  const Bytes b = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x01, 0xF7};  // status 1
  const Bytes c = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x02, 0xF7};  // status 2
  SendToHost(a);
  SendToHost(b);
  SendToHost(c);
  std::vector<Bytes> got;
  {
    test::CClockThread reader(clock, [&] {
      for (int i = 0; i < 3; ++i) got.push_back(Take(port));
    });
    ASSERT_TRUE(time->WaitIdle());
    // The three are queued before the first wait: no wait may run between them.
    EXPECT_TRUE(reader.Done()) << "a wait ran although messages were queued";
  }
  EXPECT_EQ(got, (std::vector<Bytes>{a, b, c}));
  // With nothing queued, a wait lasts kWaitMs and then returns nothing.
  std::atomic<bool> empty{false};
  test::CClockThread waiter(clock, [&] { empty = !port.WaitMessage().has_value(); });
  ASSERT_TRUE(time->WaitIdle());
  EXPECT_FALSE(waiter.Done());
  time->Advance(std::chrono::milliseconds(CMidiInPort::kWaitMs - 1));
  ASSERT_TRUE(time->WaitIdle());
  EXPECT_FALSE(waiter.Done());
  time->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(time->WaitIdle());
  EXPECT_TRUE(waiter.Done());
  EXPECT_TRUE(empty);
}

TEST_F(PortsFixture, ShortMessagesNeverReachTheQueueAndLongOnesArriveWhole) {
  in.GetPortCount();
  ASSERT_TRUE(in.Open(1));
  const Bytes noteOn = {0x90, 0x3C, 0x7F};  // ch1, note 60, vel 127
  SendToHost(noteOn);
  EXPECT_EQ(in.QueuedCount(), 0u);
  Bytes longSysEx(20000, 0x11);
  longSysEx.front() = 0xF0;
  longSysEx.back() = 0xF7;
  SendToHost(longSysEx);
  EXPECT_EQ(Take(), longSysEx);  // one whole entry, however long
}

TEST_F(PortsFixture, OpenOnAnOpenPortMakesNoSystemCallAndCloseIsIdempotent) {
  in.GetPortCount();
  out.GetPortCount();
  ASSERT_TRUE(in.Open(1));
  ASSERT_TRUE(out.Open(1));
  EXPECT_EQ(system->OpenCountForTests(), 2);
  EXPECT_TRUE(in.Open(0));  // open already: stays on the port it has
  EXPECT_TRUE(out.Open(1));
  EXPECT_EQ(system->OpenCountForTests(), 2);
  EXPECT_EQ(in.PortIndex(), 1);
  in.Close();
  in.Close();
  EXPECT_FALSE(in.IsOpen());
  EXPECT_TRUE(out.Open(0));  // another index: the open port is closed first
  EXPECT_EQ(system->OpenCountForTests(), 1);
}

TEST_F(PortsFixture, MessagesQueuedWhenThePortClosesStayQueued) {
  in.GetPortCount();
  ASSERT_TRUE(in.Open(1));
  const Bytes a = {0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7};
  SendToHost(a);
  in.Close();
  EXPECT_FALSE(device->SendToHost(a.data(), a.size()));  // nobody listens now
  ASSERT_TRUE(in.Open(1));
  EXPECT_EQ(Take(), a);
}

TEST_F(PortsFixture, NoSelectionOpensNothing) {
  in.GetPortCount();
  out.GetPortCount();
  EXPECT_FALSE(in.Open(-1));
  EXPECT_FALSE(out.Open(-1));
  EXPECT_FALSE(out.Open(7));
  EXPECT_EQ(system->OpenCountForTests(), 0);
}

TEST_F(PortsFixture, AnIndexThatMovedIsFoundAgainByNameAndAGonePortFails) {
  auto other = system->AddDevice("ORVA T9 (2):in", "ORVA T9 (2):out");
  ASSERT_EQ(out.GetPortCount(), 3);
  ASSERT_EQ(out.GetPortName(1), "ORVA T9:out");
  // The device restarts: its ports leave and come back last, so index 1 now names device 2.
  device->Unplug();
  device->Plug();
  ASSERT_TRUE(out.Open(1));
  const Bytes msg = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};
  ASSERT_TRUE(out.SendSysEx(msg.data(), msg.size()));
  EXPECT_EQ(deviceGot.size(), 1u) << "the message went to another device";
  out.Close();
  device->Unplug();
  EXPECT_FALSE(out.Open(1)) << "opened a port that is gone, or another device's";
}

TEST_F(PortsFixture, SendRefusesWhatItCannotCarry) {
  auto small = std::make_shared<CLoopbackMidiSystem>(16384);
  auto dev = small->AddDevice("ORVA T9:in", "ORVA T9:out");
  CMidiOutPort port(small);
  const Bytes msg = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};
  EXPECT_FALSE(port.SendSysEx(msg.data(), msg.size())) << "closed port";
  port.GetPortCount();
  ASSERT_TRUE(port.Open(0));
  EXPECT_TRUE(port.SendSysEx(msg.data(), msg.size()));
  Bytes big(18742, 0x00);  // the largest Write Block the 14-bit length allows
  big.front() = 0xF0;
  big.back() = 0xF7;
  EXPECT_FALSE(port.SendSysEx(big.data(), big.size()));
  const Bytes notSysEx = {0x90, 0x3C, 0x7F};
  EXPECT_FALSE(port.SendSysEx(notSysEx.data(), notSysEx.size()));
  dev->Unplug();
  EXPECT_FALSE(port.SendSysEx(msg.data(), msg.size())) << "the device has gone";
}

TEST_F(PortsFixture, ConcurrentSendsAndACloseDoNotRace) {
  out.GetPortCount();
  ASSERT_TRUE(out.Open(1));
  std::atomic<int> sent{0};
  std::atomic<int> endedByTheClose{0};
  // Each sender goes on until a send is refused, so the close always comes while both send.
  auto sender = [&](std::uint8_t tag) {
    const Bytes msg = {0xF0, 0x52, 0x00, 0x00, tag, 0xF7};
    for (int i = 0; i < 200000; ++i) {
      if (!out.SendSysEx(msg.data(), msg.size())) {
        ++endedByTheClose;
        return;
      }
      ++sent;
    }
  };
  std::thread a(sender, 0x01), b(sender, 0x05);
  {
    std::unique_lock lock(deviceMutex);
    EXPECT_TRUE(deviceCv.wait_for(lock, std::chrono::seconds(10), [&] { return deviceGot.size() >= 100; }));
  }
  out.Close();
  a.join();
  b.join();
  EXPECT_EQ(endedByTheClose, 2) << "a sender ran to its end before the close";
  std::lock_guard lock(deviceMutex);
  EXPECT_EQ(static_cast<int>(deviceGot.size()), sent.load());
  for (const auto& m : deviceGot) EXPECT_EQ(m.size(), 6u);
}

// Whether thread tid of this process sleeps now (blocked on a lock, say), as /proc tells; true when
// it cannot tell, so that a sender waiting on it goes on.
bool Asleep(long tid) {
  std::ifstream stat("/proc/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto name = line.rfind(')');  // the state follows the thread's name in brackets
  return name == std::string::npos || name + 2 >= line.size() || line[name + 2] == 'S';
}

// A MIDI system with one output, used by two senders, that counts the times its Send was entered
// while the other sender was still inside. A sender stays inside Send until the other has reached
// the port too: it is either inside as well, or asleep at the port's lock.
class OverlapSystem : public IMidiSystem {
 public:
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> sends{0};

  // Called by sender 0 or 1 on its own thread before it sends.
  void Enrol(int sender) {
    me_ = sender;
    tid_[sender] = static_cast<long>(syscall(SYS_gettid));
  }
  void Finished(int sender) { finished_[sender] = true; }

  std::vector<std::string> InputPortNames() override { return {}; }
  std::vector<std::string> OutputPortNames() override { return {"ORVA T9:out"}; }
  std::unique_ptr<IMidiInConnection> OpenInput(std::size_t, const std::string&, MidiInputCallback) override {
    return nullptr;
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(std::size_t, const std::string&) override {
    return std::make_unique<Out>(*this);
  }
  // SendSysEx asks just before it takes the port's lock.
  std::size_t MaxSysExBytes() const override {
    ++arrivals_[me_];
    return 65536;
  }

 private:
  struct Out : IMidiOutConnection {
    explicit Out(OverlapSystem& s) : system(s) {}
    bool Send(const std::uint8_t*, std::size_t) override {
      if (system.inside.fetch_add(1) != 0) ++system.overlaps;
      const int other = 1 - me_;
      while (!system.finished_[other] && system.inside < 2 &&
             !(system.arrivals_[other] > system.left_[other] && Asleep(system.tid_[other]))) {
        std::this_thread::yield();
      }
      system.inside.fetch_sub(1);
      ++system.left_[me_];
      ++system.sends;
      return true;
    }
    OverlapSystem& system;
  };

  static thread_local int me_;
  std::atomic<long> tid_[2] = {0, 0};
  mutable std::atomic<int> arrivals_[2] = {0, 0};  // SendSysEx calls that reached the port
  std::atomic<int> left_[2] = {0, 0};              // Sends that have returned
  std::atomic<bool> finished_[2] = {false, false};
};
thread_local int OverlapSystem::me_ = 0;

TEST(Ports, SendsFromTwoThreadsNeverOverlapInTheSystem) {
  auto system = std::make_shared<OverlapSystem>();
  CMidiOutPort out(system);
  out.GetPortCount();
  ASSERT_TRUE(out.Open(0));
  constexpr int kSendsEach = 200;
  auto sender = [&](int n) {
    system->Enrol(n);
    const Bytes msg = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};
    // Without the port's serialisation the other sender comes in while this one waits inside, on
    // every message.
    for (int i = 0; i < kSendsEach; ++i) EXPECT_TRUE(out.SendSysEx(msg.data(), msg.size()));
    system->Finished(n);
  };
  std::thread a(sender, 0), b(sender, 1);
  a.join();
  b.join();
  EXPECT_EQ(system->sends, 2 * kSendsEach);
  EXPECT_EQ(system->overlaps, 0);
}

// The race it looks for shows only under the thread sanitizer (scripts/test runs it there).
TEST_F(PortsFixture, ReceiveWhileClosingHasNoDataRaceUnderTsan) {
  in.GetPortCount();
  ASSERT_TRUE(in.Open(1));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const Bytes m = {0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7};
    while (!stop) device->SendToHost(m.data(), m.size());
  });
  for (int i = 0; i < 50; ++i) {
    in.Close();
    ASSERT_TRUE(in.Open(1));
    for (auto n = in.QueuedCount(); n > 0; --n) in.PopMessage();  // keeps the queue short
  }
  stop = true;
  feeder.join();
}

TEST_F(PortsFixture, AHundredOpenCloseCyclesLeaveNothingBehind) {
  in.GetPortCount();
  out.GetPortCount();
  const Bytes m = {0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(in.Open(1));
    ASSERT_TRUE(out.Open(1));
    SendToHost(m);
    ASSERT_TRUE(out.SendSysEx(m.data(), m.size()));
    in.Close();
    out.Close();
  }
  EXPECT_EQ(system->OpenCountForTests(), 0);
  EXPECT_EQ(in.QueuedCount(), 100u);  // owned copies, freed with the port (the leak check sees them go)
}

// The loopback system as the watcher sees it, counting its looks at the port lists and the changes
// it passed on, so that a test waits for the watcher's steps rather than for time.
class CWatchedSystem : public IMidiSystem {
 public:
  explicit CWatchedSystem(std::shared_ptr<IMidiSystem> inner) : inner_(std::move(inner)) {}

  std::vector<std::string> InputPortNames() override { return inner_->InputPortNames(); }
  // The watcher reads the outputs last: a look is complete once this is called again.
  std::vector<std::string> OutputPortNames() override {
    auto names = inner_->OutputPortNames();
    Count(looks_);
    return names;
  }
  std::unique_ptr<IMidiInConnection> OpenInput(std::size_t index, const std::string& name,
                                               MidiInputCallback callback) override {
    return inner_->OpenInput(index, name, std::move(callback));
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(std::size_t index, const std::string& name) override {
    return inner_->OpenOutput(index, name);
  }
  std::size_t MaxSysExBytes() const override { return inner_->MaxSysExBytes(); }

  void Changed() { Count(changes_); }
  int Changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  // Waits until the watcher has looked at the lists n more times and compared what it saw; false
  // after ten seconds, which only a watcher that stopped looking takes.
  bool MoreLooks(int n) {
    std::unique_lock lock(mutex_);
    const int until = looks_ + n + 1;
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return looks_ >= until; });
  }
  bool ChangesReach(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return changes_ >= n; });
  }

 private:
  void Count(int& counter) {
    {
      std::lock_guard lock(mutex_);
      ++counter;
    }
    cv_.notify_all();
  }
  std::shared_ptr<IMidiSystem> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int looks_ = 0;
  int changes_ = 0;
};

TEST_F(PortsFixture, WatcherSeesADeviceGoAndComeBack) {
  auto watched = std::make_shared<CWatchedSystem>(system);
  CPortWatcher watcher(
      watched, [&] { watched->Changed(); }, std::chrono::milliseconds(10));
  ASSERT_TRUE(watched->MoreLooks(2));
  EXPECT_EQ(watched->Changes(), 0) << "unchanged lists were passed on";
  // The inputs and the outputs are read one after the other: a change that comes between the two
  // is passed on once for the lists half changed and once more for the whole change. Once the
  // lists stay as they are, nothing more is passed on.
  int changes = 0;
  for (auto change : {&CLoopbackDevice::Unplug, &CLoopbackDevice::Plug}) {
    ((*device).*change)();
    ASSERT_TRUE(watched->ChangesReach(changes + 1));
    ASSERT_TRUE(watched->MoreLooks(2));
    changes = watched->Changes();
    ASSERT_TRUE(watched->MoreLooks(2));
    EXPECT_EQ(watched->Changes(), changes) << "unchanged lists were passed on";
  }
}

TEST_F(PortsFixture, DelayedAndDroppedMessages) {
  in.GetPortCount();
  ASSERT_TRUE(in.Open(1));
  const Bytes dropped = {0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7};
  const Bytes delayed = {0xF0, 0x52, 0x00, 0x00, 0x04, 0xF7};
  device->DropNextToHost(1);
  SendToHost(dropped);
  EXPECT_EQ(in.QueuedCount(), 0u);
  device->SetDelayToHostMs(30);
  const auto sent = Clock::now();
  SendToHost(delayed);
  // It comes, and no sooner than its delay; the dropped one, sent first, never does.
  EXPECT_EQ(TakeWithin(std::chrono::seconds(10)), delayed);
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(30));
  EXPECT_EQ(in.QueuedCount(), 0u);
}

}  // namespace
}  // namespace orva
