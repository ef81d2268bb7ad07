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
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "midi/loopback/loopback.h"
#include "midi/midi_ports.h"
#include "tests/midi/counting_layer.h"
#include "tests/support/clock_thread.h"

namespace orva {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

using test::CCountingLayer;

struct PortsFixture : ::testing::Test {
  std::shared_ptr<CLoopbackMidiSystem> system = std::make_shared<CLoopbackMidiSystem>();
  std::shared_ptr<CCountingLayer> counted = std::make_shared<CCountingLayer>(system, false);
  std::shared_ptr<CLoopbackDevice> device;
  CMidiInPort in{counted};
  CMidiOutPort out{counted};
  // The ports as the host lists them: the through port's, and the device's.
  const MidiPort throughIn = CLoopbackMidiSystem::PortNamed("Midi Through:in");
  const MidiPort deviceIn = CLoopbackMidiSystem::PortNamed("ORVA T9:in");
  const MidiPort deviceOut = CLoopbackMidiSystem::PortNamed("ORVA T9:out");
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

TEST_F(PortsFixture, TheListingHoldsBothDirectionsInHostOrderAndIsReadOnce) {
  const MidiPortList ports = ListPorts(*counted);
  EXPECT_EQ(ports.inputs, (std::vector<MidiPort>{throughIn, deviceIn}));
  EXPECT_EQ(ports.outputs,
            (std::vector<MidiPort>{CLoopbackMidiSystem::PortNamed("Midi Through:out"), deviceOut}));
  EXPECT_EQ(PortNames(ports.inputs), (std::vector<std::string>{"Midi Through:in", "ORVA T9:in"}));
  EXPECT_EQ(counted->lists, 2) << "each list read once";
}

TEST_F(PortsFixture, QueuedMessagesAreHandedOutInOrderWithoutWaiting) {
  // On a manual clock a wait that runs leaves its thread resting on the clock, however fast the
  // machine: the reader has either returned or is seen waiting.
  CClock clock = CClock::Manual();
  CManualTime* time = clock.ManualTime();
  CMidiInPort port(system, clock);
  ASSERT_TRUE(port.Open(deviceIn));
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

TEST_F(PortsFixture, WithoutItsLimitAWaitOnAManualClockEndsOnlyForAMessageOrAWake) {
  CClock clock = CClock::Manual();
  CManualTime* time = clock.ManualTime();
  CMidiInPort port(system, clock);
  port.WaitWithoutLimitOnManualClock();
  ASSERT_TRUE(port.Open(deviceIn));
  const Bytes a = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
  // Each way a wait ends: a message arrives, or Wake().
  for (const bool byMessage : {true, false}) {
    std::atomic<bool> empty{false};
    test::CClockThread waiter(clock, [&] { empty = !port.WaitMessage().has_value(); });
    ASSERT_TRUE(time->WaitIdle());
    // No deadline of its own: nothing for the clock to move to.
    EXPECT_EQ(time->NextDeadline(), CClock::TimePoint::max());
    time->Advance(std::chrono::hours(1));
    ASSERT_TRUE(time->WaitIdle());
    EXPECT_FALSE(waiter.Done());
    if (byMessage)
      SendToHost(a);
    else
      port.Wake();
    ASSERT_TRUE(time->WaitIdle());
    EXPECT_TRUE(waiter.Done());
    EXPECT_EQ(empty, !byMessage);
    port.PopMessage();
  }
}

TEST_F(PortsFixture, ShortMessagesNeverReachTheQueueAndLongOnesArriveWhole) {
  ASSERT_TRUE(in.Open(deviceIn));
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
  ASSERT_TRUE(in.Open(deviceIn));
  ASSERT_TRUE(out.Open(deviceOut));
  for (const auto& m : sent) {
    SendToHost(m);
    EXPECT_FALSE(device->SendToHost(tooLong.data(), tooLong.size()));
    ASSERT_TRUE(out.SendSysEx(m.data(), m.size()));
  }
  std::vector<Bytes> got;
  while (in.QueuedCount() != 0) got.push_back(Take());
  EXPECT_EQ(got, sent);
  // The host's way, past the port's own check: the connection refuses it too.
  auto raw = system->OpenOutput(deviceOut);
  ASSERT_NE(raw, nullptr);
  EXPECT_FALSE(raw->Send(tooLong.data(), tooLong.size()));
  std::lock_guard lock(deviceMutex);
  EXPECT_EQ(deviceGot, sent);
}

TEST_F(PortsFixture, OpenOnAnOpenPortMakesNoSystemCallAndCloseIsIdempotent) {
  ASSERT_TRUE(in.Open(deviceIn));
  ASSERT_TRUE(out.Open(deviceOut));
  EXPECT_EQ(counted->open, 2);
  EXPECT_TRUE(in.Open(throughIn));  // open already: stays on the port it has
  EXPECT_TRUE(out.Open(deviceOut));
  EXPECT_EQ(counted->open, 2);
  EXPECT_EQ(in.Port(), deviceIn);
  in.Close();
  in.Close();
  EXPECT_FALSE(in.IsOpen());
  EXPECT_TRUE(out.Open(CLoopbackMidiSystem::PortNamed("Midi Through:out")));  // another port: closed first
  EXPECT_EQ(counted->open, 1);
}

TEST_F(PortsFixture, MessagesQueuedWhenThePortClosesStayQueued) {
  ASSERT_TRUE(in.Open(deviceIn));
  const Bytes a = {0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7};
  SendToHost(a);
  in.Close();
  EXPECT_FALSE(device->SendToHost(a.data(), a.size()));  // nobody listens now
  ASSERT_TRUE(in.Open(deviceIn));
  EXPECT_EQ(Take(), a);
}

TEST_F(PortsFixture, APortTheSystemDoesNotHaveOpensNothing) {
  const MidiPort absent[] = {{}, CLoopbackMidiSystem::PortNamed("ORVA T9 (2):out"), {"JACK", "ORVA T9:out"}};
  for (const auto& port : absent) {
    EXPECT_FALSE(in.Open(port)) << port.system << " " << port.name;
    EXPECT_FALSE(out.Open(port)) << port.system << " " << port.name;
  }
  EXPECT_EQ(counted->open, 0);
}

TEST_F(PortsFixture, APortIsOpenedWhereverTheHostListsItNowAndAGonePortFails) {
  auto other = system->AddDevice("ORVA T9 (2):in", "ORVA T9 (2):out");
  const MidiPortList before = ListPorts(*system);
  ASSERT_EQ(before.outputs.size(), 3u);
  ASSERT_EQ(before.outputs[1], deviceOut);
  // The device restarts: its ports leave and come back last, so the second place now holds
  // device 2's.
  device->Unplug();
  device->Plug();
  ASSERT_EQ(ListPorts(*system).outputs[1], CLoopbackMidiSystem::PortNamed("ORVA T9 (2):out"));
  ASSERT_TRUE(out.Open(before.outputs[1]));
  const Bytes msg = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};
  ASSERT_TRUE(out.SendSysEx(msg.data(), msg.size()));
  EXPECT_EQ(deviceGot.size(), 1u) << "the message went to another device";
  out.Close();
  device->Unplug();
  EXPECT_FALSE(out.Open(before.outputs[1])) << "opened a port that is gone, or another device's";
}

TEST_F(PortsFixture, SendRefusesWhatItCannotCarry) {
  auto small = std::make_shared<CLoopbackMidiSystem>(16384);
  auto dev = small->AddDevice("ORVA T9:in", "ORVA T9:out");
  CMidiOutPort port(small);
  const Bytes msg = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};
  EXPECT_FALSE(port.SendSysEx(msg.data(), msg.size())) << "closed port";
  ASSERT_TRUE(port.Open(CLoopbackMidiSystem::PortNamed("ORVA T9:out")));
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
  ASSERT_TRUE(out.Open(deviceOut));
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
class COverlapSystem : public IMidiSystem {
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

  static inline const MidiPort kPort = {"overlap", "ORVA T9:out"};
  std::vector<MidiPort> InputPorts() override { return {}; }
  std::vector<MidiPort> OutputPorts() override { return {kPort}; }
  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort&, MidiInputCallback) override {
    return nullptr;
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort&) override {
    return std::make_unique<Out>(*this);
  }
  // SendSysEx asks just before it takes the port's lock.
  std::size_t MaxSysExBytes() const override {
    ++arrivals_[me_];
    return 65536;
  }

 private:
  struct Out : IMidiOutConnection {
    explicit Out(COverlapSystem& s) : system(s) {}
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
    COverlapSystem& system;
  };

  static thread_local int me_;
  std::atomic<long> tid_[2] = {0, 0};
  mutable std::atomic<int> arrivals_[2] = {0, 0};  // SendSysEx calls that reached the port
  std::atomic<int> left_[2] = {0, 0};              // Sends that have returned
  std::atomic<bool> finished_[2] = {false, false};
};
thread_local int COverlapSystem::me_ = 0;

TEST(Ports, SendsFromTwoThreadsNeverOverlapInTheSystem) {
  auto system = std::make_shared<COverlapSystem>();
  CMidiOutPort out(system);
  ASSERT_TRUE(out.Open(COverlapSystem::kPort));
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

// The race it looks for shows only under the thread sanitizer (scripts/test runs it there); that
// no message is lost or doubled across the closes shows everywhere.
TEST_F(PortsFixture, ReceiveWhileClosingHasNoDataRaceAndEveryMessageTakenIsQueuedOnce) {
  ASSERT_TRUE(in.Open(deviceIn));
  std::atomic<bool> stop{false};
  std::uint64_t delivered = 0;  // the feeder's, read once it has ended
  const Bytes m = {0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7};
  std::thread feeder([&] {
    while (!stop) delivered += device->SendToHost(m.data(), m.size()) ? 1 : 0;
  });
  std::uint64_t popped = 0;
  for (int i = 0; i < 50; ++i) {
    in.Close();
    ASSERT_TRUE(in.Open(deviceIn));
    for (auto n = in.QueuedCount(); n > 0; --n, ++popped) {
      auto got = in.WaitMessage();
      ASSERT_TRUE(got);
      ASSERT_EQ(Bytes(got->data, got->data + got->length), m);
      in.PopMessage();
    }
  }
  stop = true;
  feeder.join();
  // A message the device delivered reached the port's queue, once, whichever connection took it.
  EXPECT_EQ(in.LastArrival(), delivered);
  EXPECT_EQ(popped + in.QueuedCount(), delivered);
}

TEST_F(PortsFixture, AHundredOpenCloseCyclesLeaveNothingBehind) {
  const Bytes m = {0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(in.Open(deviceIn));
    ASSERT_TRUE(out.Open(deviceOut));
    SendToHost(m);
    ASSERT_TRUE(out.SendSysEx(m.data(), m.size()));
    in.Close();
    out.Close();
  }
  EXPECT_EQ(counted->open, 0);
  EXPECT_EQ(in.QueuedCount(), 100u);  // owned copies, freed with the port (the leak check sees them go)
}

}  // namespace
}  // namespace orva
