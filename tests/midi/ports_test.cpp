#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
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

// A MIDI system seen through a layer that counts the connections open now and the port lists
// read, so that a test sees which calls reached the system. Change notices pass through only when
// asked for.
class CCountingLayer : public IMidiSystem {
 public:
  CCountingLayer(std::shared_ptr<IMidiSystem> inner, bool passNotices)
      : inner_(std::move(inner)), passNotices_(passNotices) {}
  std::atomic<int> open{0};
  std::atomic<int> lists{0};

  std::vector<std::string> InputPortNames() override {
    ++lists;
    return inner_->InputPortNames();
  }
  std::vector<std::string> OutputPortNames() override {
    ++lists;
    return inner_->OutputPortNames();
  }
  std::unique_ptr<IMidiInConnection> OpenInput(std::size_t index, const std::string& name,
                                               MidiInputCallback callback) override {
    auto c = inner_->OpenInput(index, name, std::move(callback));
    if (!c) return nullptr;
    return std::make_unique<In>(std::move(c), open);
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(std::size_t index, const std::string& name) override {
    auto c = inner_->OpenOutput(index, name);
    if (!c) return nullptr;
    return std::make_unique<Out>(std::move(c), open);
  }
  std::size_t MaxSysExBytes() const override { return inner_->MaxSysExBytes(); }
  bool SetChangeListener(std::function<void()> onChange) override {
    return passNotices_ && inner_->SetChangeListener(std::move(onChange));
  }

 private:
  struct In : IMidiInConnection {
    In(std::unique_ptr<IMidiInConnection> c, std::atomic<int>& n) : inner(std::move(c)), count(n) { ++count; }
    ~In() override {
      inner.reset();
      --count;
    }
    std::unique_ptr<IMidiInConnection> inner;
    std::atomic<int>& count;
  };
  struct Out : IMidiOutConnection {
    Out(std::unique_ptr<IMidiOutConnection> c, std::atomic<int>& n) : inner(std::move(c)), count(n) {
      ++count;
    }
    ~Out() override {
      inner.reset();
      --count;
    }
    bool Send(const std::uint8_t* data, std::size_t length) override { return inner->Send(data, length); }
    void Interrupt() override { inner->Interrupt(); }
    std::unique_ptr<IMidiOutConnection> inner;
    std::atomic<int>& count;
  };
  std::shared_ptr<IMidiSystem> inner_;
  bool passNotices_;
};

// Polls, bounded in real time, for what another thread makes true.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct PortsFixture : ::testing::Test {
  std::shared_ptr<CLoopbackMidiSystem> system = std::make_shared<CLoopbackMidiSystem>();
  std::shared_ptr<CCountingLayer> counted = std::make_shared<CCountingLayer>(system, false);
  std::shared_ptr<CLoopbackDevice> device;
  CMidiInPort in{counted};
  CMidiOutPort out{counted};
  std::vector<Bytes> deviceGot;
  std::mutex deviceMutex;
  std::condition_variable deviceCv;  // signalled with every message the device gets

  void SetUp() override {
    system->AddPassivePorts("Midi Through:in", "Midi Through:out");
    device = system->AddDevice("ORVA T9:in", "ORVA T9:out");
    device->SetReceiver([this](const std::uint8_t* d, std::size_t n, bool) {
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

Bytes SysExOf(std::size_t length, std::uint8_t tag) {
  Bytes m(length, static_cast<std::uint8_t>(tag & 0x7F));
  m.front() = 0xF0;
  m.back() = 0xF7;
  return m;
}

TEST_F(PortsFixture, ReadRepliesGoWholeAndInOrderBothWaysAndLongerMessagesAreRefusedNotCut) {
  // Between short ones: Memory Data Replies to Read Memory requests of 4,096 bytes and of the most
  // one may ask for, and the longest message the system carries.
  const std::vector<Bytes> sent = {SysExOf(7, 1),     SysExOf(4699, 2), SysExOf(7, 3),
                                   SysExOf(18740, 4), SysExOf(7, 5),    SysExOf(system->MaxSysExBytes(), 6),
                                   SysExOf(7, 7)};
  const Bytes tooLong = SysExOf(system->MaxSysExBytes() + 1, 8);
  in.GetPortCount();
  out.GetPortCount();
  ASSERT_TRUE(in.Open(1));
  ASSERT_TRUE(out.Open(1));
  for (const auto& m : sent) {
    SendToHost(m);
    EXPECT_FALSE(device->SendToHost(tooLong.data(), tooLong.size()));
    ASSERT_TRUE(out.SendSysEx(m.data(), m.size()));
  }
  std::vector<Bytes> got;
  while (in.QueuedCount() != 0) got.push_back(Take());
  EXPECT_EQ(got, sent);
  // The host's way, past the port's own check: the connection refuses it too.
  auto raw = system->OpenOutput(1, "ORVA T9:out");
  ASSERT_NE(raw, nullptr);
  EXPECT_FALSE(raw->Send(tooLong.data(), tooLong.size()));
  std::lock_guard lock(deviceMutex);
  EXPECT_EQ(deviceGot, sent);
}

TEST_F(PortsFixture, OpenOnAnOpenPortMakesNoSystemCallAndCloseIsIdempotent) {
  in.GetPortCount();
  out.GetPortCount();
  ASSERT_TRUE(in.Open(1));
  ASSERT_TRUE(out.Open(1));
  EXPECT_EQ(counted->open, 2);
  EXPECT_TRUE(in.Open(0));  // open already: stays on the port it has
  EXPECT_TRUE(out.Open(1));
  EXPECT_EQ(counted->open, 2);
  EXPECT_EQ(in.PortIndex(), 1);
  in.Close();
  in.Close();
  EXPECT_FALSE(in.IsOpen());
  EXPECT_TRUE(out.Open(0));  // another index: the open port is closed first
  EXPECT_EQ(counted->open, 1);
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
  EXPECT_EQ(counted->open, 0);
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

#ifdef __linux__
// Linux only: a sender tells from /proc whether the other one sleeps at the port's lock.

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
#endif  // __linux__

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
  EXPECT_EQ(counted->open, 0);
  EXPECT_EQ(in.QueuedCount(), 100u);  // owned copies, freed with the port (the leak check sees them go)
}

TEST_F(PortsFixture, WatcherSeesADeviceGoAndComeBack) {
  struct Way {
    const char* what;
    bool notices;
    std::chrono::milliseconds interval;
  };
  const Way ways[] = {
      // Hours between looks: whatever is passed on came through the loopback's notices.
      {"by the loopback's notices alone", true, std::chrono::hours(5)},
      {"by looking now and then", false, std::chrono::milliseconds(10)},
  };
  for (const auto& w : ways) {
    auto layer = std::make_shared<CCountingLayer>(system, w.notices);
    std::atomic<int> changes{0};
    CPortWatcher watcher(
        layer, [&] { ++changes; }, w.interval);
    EXPECT_EQ(watcher.Notified(), w.notices) << w.what;
    ASSERT_TRUE(Eventually([&] { return layer->lists >= 2; })) << w.what;  // the lists as they were
    device->Unplug();
    EXPECT_TRUE(Eventually([&] { return changes >= 1; })) << w.what;
    device->Plug();
    EXPECT_TRUE(Eventually([&] { return changes >= 2; })) << w.what;
    watcher.Stop();
    // Looking now and then, the inputs and the outputs are read one after the other: a change
    // between the two is passed on once more, for the lists half changed. Notices come once the
    // change is whole.
    if (w.notices) {
      EXPECT_EQ(changes, 2) << w.what;
    } else {
      EXPECT_GE(changes, 2) << w.what;
    }
  }
}

TEST(LoopbackNotices, EveryChangeOfThePortListsIsNoticedOnTheThreadThatMadeItWithTheLockFree) {
  auto system = std::make_shared<CLoopbackMidiSystem>();
  struct Notice {
    std::thread::id thread;
    std::vector<std::string> inputs;
    bool listedElsewhere;
  };
  std::vector<Notice> notices;
  std::vector<std::thread> listers;
  ASSERT_TRUE(system->SetChangeListener([&] {
    // Another thread lists the ports too, as a run loop woken by the notice does: it gets through
    // only when the system's lock is free.
    auto listed = std::make_shared<std::promise<void>>();
    auto done = listed->get_future();
    listers.emplace_back([system, listed] {
      (void)system->OutputPortNames();
      listed->set_value();
    });
    const bool free = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    notices.push_back({std::this_thread::get_id(), system->InputPortNames(), free});
  }));

  std::shared_ptr<CLoopbackDevice> device;
  std::unique_ptr<IMidiVirtualPorts> pair;
  std::string error;
  struct Step {
    const char* what;
    std::function<void()> act;
    int notices;
    std::vector<std::string> inputs;
  };
  const Step steps[] = {
      {"a device added", [&] { device = system->AddDevice("ORVA T9:in", "ORVA T9:out"); }, 1, {"ORVA T9:in"}},
      {"ports added",
       [&] { system->AddPassivePorts("Midi Through:in", "Midi Through:out"); },
       1,
       {"ORVA T9:in", "Midi Through:in"}},
      {"the device unplugged", [&] { device->Unplug(); }, 1, {"Midi Through:in"}},
      {"the device unplugged again", [&] { device->Unplug(); }, 0, {"Midi Through:in"}},
      {"the device plugged back", [&] { device->Plug(); }, 1, {"Midi Through:in", "ORVA T9:in"}},
      {"the device plugged again", [&] { device->Plug(); }, 0, {"Midi Through:in", "ORVA T9:in"}},
      {"virtual ports opened",
       [&] { pair = system->OpenVirtualPorts("Peer", {}, &error); },
       1,
       {"Midi Through:in", "ORVA T9:in", "Peer:out"}},
      {"virtual ports closed", [&] { pair.reset(); }, 1, {"Midi Through:in", "ORVA T9:in"}},
      {"notices ended",
       [&] {
         EXPECT_TRUE(system->SetChangeListener(nullptr));
         device->Unplug();
       },
       0,
       {}},
  };
  for (const auto& step : steps) {
    const std::size_t before = notices.size();
    step.act();
    for (auto& t : listers) t.join();
    listers.clear();
    ASSERT_EQ(notices.size() - before, static_cast<std::size_t>(step.notices)) << step.what;
    if (step.notices == 0) continue;
    const Notice& n = notices.back();
    EXPECT_EQ(n.thread, std::this_thread::get_id()) << step.what;
    EXPECT_EQ(n.inputs, step.inputs) << step.what << ": the notice came before the change";
    EXPECT_TRUE(n.listedElsewhere) << step.what << ": the notice came with the system's lock held";
  }
}

TEST(LoopbackVirtualPorts, APairIsADeviceTheHostSeesWhileItIsOpen) {
  auto system = std::make_shared<CLoopbackMidiSystem>();
  std::vector<Bytes> got;
  std::mutex gotMutex;
  auto receive = [&](const std::uint8_t* d, std::size_t n, bool) {
    std::lock_guard lock(gotMutex);
    got.emplace_back(d, d + n);
  };
  std::string error;
  auto pair = system->OpenVirtualPorts("Peer", receive, &error);
  ASSERT_TRUE(pair) << error;
  // Others send to the pair's "in" and receive from its "out".
  EXPECT_EQ(system->InputPortNames(), std::vector<std::string>{"Peer:out"});
  EXPECT_EQ(system->OutputPortNames(), std::vector<std::string>{"Peer:in"});

  CMidiInPort in(system);
  CMidiOutPort out(system);
  in.GetPortCount();
  out.GetPortCount();
  ASSERT_TRUE(in.Open(0));
  ASSERT_TRUE(out.Open(0));
  const Bytes request = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};
  const Bytes answer = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
  ASSERT_TRUE(out.SendSysEx(request.data(), request.size()));
  ASSERT_TRUE(pair->Send(answer.data(), answer.size()));
  auto m = in.WaitMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(m->data, m->data + m->length), answer);
  {
    std::lock_guard lock(gotMutex);
    EXPECT_EQ(got, std::vector<Bytes>{request});
  }

  EXPECT_FALSE(system->OpenVirtualPorts("Peer", receive, &error)) << "two pairs on the same ports";
  EXPECT_NE(error, "");

  pair.reset();
  EXPECT_EQ(system->InputPortNames(), std::vector<std::string>{});
  EXPECT_EQ(system->OutputPortNames(), std::vector<std::string>{});
  EXPECT_FALSE(out.SendSysEx(request.data(), request.size())) << "sent to a closed pair";

  // Opened again, the pair's ports come back, and the host finds them by name.
  error.clear();
  pair = system->OpenVirtualPorts("Peer", receive, &error);
  ASSERT_TRUE(pair) << error;
  out.Close();
  ASSERT_TRUE(out.Open(0));
  ASSERT_TRUE(out.SendSysEx(request.data(), request.size()));
  std::lock_guard lock(gotMutex);
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace orva
