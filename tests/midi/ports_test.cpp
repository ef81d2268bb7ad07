#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "midi/loopback/loopback.h"
#include "midi/midi_ports.h"
#include "midi/port_watcher.h"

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

  void SetUp() override {
    system->AddPassivePorts("Midi Through:in", "Midi Through:out");
    device = system->AddDevice("ORVA T9:in", "ORVA T9:out");
    device->SetReceiver([this](const std::uint8_t* d, std::size_t n) {
      std::lock_guard lock(deviceMutex);
      deviceGot.emplace_back(d, d + n);
    });
  }
  void SendToHost(const Bytes& b) { ASSERT_TRUE(device->SendToHost(b.data(), b.size())); }
  Bytes Take() {
    auto m = in.WaitMessage();
    if (!m) return {};
    Bytes b(m->data, m->data + m->length);
    in.PopMessage();
    return b;
  }
};

TEST_F(PortsFixture, ListsNamesInHostOrder) {
  ASSERT_EQ(in.GetPortCount(), 2);
  EXPECT_EQ(in.GetPortName(1), "ORVA T9:in");
  ASSERT_EQ(out.GetPortCount(), 2);
  EXPECT_EQ(out.GetPortName(0), "Midi Through:out");
}

TEST_F(PortsFixture, QueuedMessagesAreHandedOutInOrderWithoutWaiting) {
  in.GetPortCount();
  ASSERT_TRUE(in.Open(1));
  const Bytes a = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};  // status 0
  const Bytes b = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x01, 0xF7};  // status 1
  const Bytes c = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x02, 0xF7};  // status 2
  SendToHost(a);
  SendToHost(b);
  SendToHost(c);
  const auto start = Clock::now();
  EXPECT_EQ(Take(), a);
  EXPECT_EQ(Take(), b);
  EXPECT_EQ(Take(), c);
  // The three are queued before the first wait: no wait may run out its 100 ms between them.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(CMidiInPort::kWaitMs));
  EXPECT_EQ(in.WaitMessage(), std::nullopt);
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
  auto sender = [&](std::uint8_t tag) {
    const Bytes msg = {0xF0, 0x52, 0x00, 0x00, tag, 0xF7};
    for (int i = 0; i < 500; ++i) {
      if (out.SendSysEx(msg.data(), msg.size())) ++sent;
    }
  };
  std::thread a(sender, 0x01), b(sender, 0x05);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  out.Close();
  a.join();
  b.join();
  std::lock_guard lock(deviceMutex);
  EXPECT_EQ(static_cast<int>(deviceGot.size()), sent.load());
  for (const auto& m : deviceGot) EXPECT_EQ(m.size(), 6u);
}

// A MIDI system with one output whose Send stays inside for a while and counts the times it was
// entered while another Send was still inside.
class OverlapSystem : public IMidiSystem {
 public:
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> sends{0};

  std::vector<std::string> InputPortNames() override { return {}; }
  std::vector<std::string> OutputPortNames() override { return {"ORVA T9:out"}; }
  std::unique_ptr<IMidiInConnection> OpenInput(std::size_t, const std::string&, MidiInputCallback) override {
    return nullptr;
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(std::size_t, const std::string&) override {
    return std::make_unique<Out>(*this);
  }
  std::size_t MaxSysExBytes() const override { return 65536; }

 private:
  struct Out : IMidiOutConnection {
    explicit Out(OverlapSystem& s) : system(s) {}
    bool Send(const std::uint8_t*, std::size_t) override {
      if (system.inside.fetch_add(1) != 0) ++system.overlaps;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      system.inside.fetch_sub(1);
      ++system.sends;
      return true;
    }
    OverlapSystem& system;
  };
};

TEST(Ports, SendsFromTwoThreadsNeverOverlapInTheSystem) {
  auto system = std::make_shared<OverlapSystem>();
  CMidiOutPort out(system);
  out.GetPortCount();
  ASSERT_TRUE(out.Open(0));
  constexpr int kSendsEach = 200;
  std::atomic<int> ready{0};
  auto sender = [&] {
    const Bytes msg = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};
    // Both start together, and each spends nearly all its time inside Send: without the port's
    // serialisation they overlap there on almost every message.
    ++ready;
    while (ready < 2) std::this_thread::yield();
    for (int i = 0; i < kSendsEach; ++i) EXPECT_TRUE(out.SendSysEx(msg.data(), msg.size()));
  };
  std::thread a(sender), b(sender);
  a.join();
  b.join();
  EXPECT_EQ(system->sends, 2 * kSendsEach);
  EXPECT_EQ(system->overlaps, 0);
}

TEST_F(PortsFixture, ReceiveWhileClosingDoesNotRace) {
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

TEST_F(PortsFixture, WatcherSeesADeviceGoAndComeBack) {
  std::atomic<int> changes{0};
  CPortWatcher watcher(
      system, [&] { ++changes; }, std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(changes, 0);
  device->Unplug();
  for (int i = 0; i < 200 && changes < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(changes, 1);
  device->Plug();
  for (int i = 0; i < 200 && changes < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(changes, 2);
}

TEST_F(PortsFixture, DelayedAndDroppedMessages) {
  in.GetPortCount();
  ASSERT_TRUE(in.Open(1));
  const Bytes m = {0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7};
  device->DropNextToHost(1);
  SendToHost(m);
  EXPECT_EQ(in.QueuedCount(), 0u);
  device->SetDelayToHostMs(30);
  SendToHost(m);
  EXPECT_EQ(in.QueuedCount(), 0u);
  EXPECT_EQ(Take(), m);
}

}  // namespace
}  // namespace orva
