// The WinMM backend against a fake driver that answers as the platform documents: names, opens,
// long messages in and out, closing, and a whole update against the simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "app/core/controller.h"
#include "app/core/discovery.h"
#include "midi/bounded_send.h"
#include "midi/winmm/winmm_system.h"
#include "protocol/device_name.h"
#include "sim/device_model.h"
#include "sim/sim_runner.h"
#include "tests/midi/winmm/fake_winmm.h"
#include "tests/support/case_name.h"
#include "tests/support/clock_driver.h"
#include "tests/support/clock_thread.h"
#include "tests/support/recorder.h"

namespace orva {
namespace {

using test::CFakeWinMm;

// Builds a test message of length bytes: 0xF0, a body made from the position and the seed, then
// 0xF7. The mask keeps every body byte below 0x80, so none can pass for a status byte. With seed 1
// the byte at position 1 is 32, and at position 5 it is 156 & 0x7F = 28. Two seeds below 128
// differ in every body byte, so a mix of two messages equals neither. length must be at least 2,
// one byte for each end.
std::vector<std::uint8_t> SysEx(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> m(length);
  m.front() = 0xF0;
  for (std::size_t i = 1; i + 1 < length; ++i) m[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0x7F);
  m.back() = 0xF7;
  return m;
}

// The rig of most tests here: the backend on the fake driver, both on one manual clock, so time
// stands still unless a test moves it.
struct WinMmHost {
  WinMmHost() : fake(std::make_shared<CFakeWinMm>(clock)), system(CreateWinMmSystem(fake, clock)) {}
  // Checks the rules of the driver for every test that uses the rig. A connection declared after
  // the host is already closed here, so faults in its closing are counted too. The members still
  // exist while this body runs.
  ~WinMmHost() { EXPECT_EQ(fake->Violations(), std::vector<std::string>{}); }
  // Lets every thread of the driver and the backend finish what it has.
  void Settle() { ASSERT_TRUE(clock.ManualTime()->WaitIdle()); }
  // Declared first because the fake and the system are both built with it. Members are made in the
  // order of declaration.
  CClock clock = CClock::Manual();
  std::shared_ptr<CFakeWinMm> fake;
  std::shared_ptr<IMidiSystem> system;
};

// The value of the WinMM port named name.
MidiPort Port(const std::string& name) { return {kWinMmSystemName, name}; }

// The capabilities hold a name in 32 characters with its terminating null, so 31 remain. "ORVA T9
// (20) USB MIDI Audio Interface" is listed as "ORVA T9 (20) USB MIDI Audio Int", while the output
// name that ends in "Out" has exactly 31 and stays whole.
TEST(WinMm, NamesComeFromTheCapabilitiesCutTo31CharactersAndDiscoveryStillFindsTheDevice) {
  WinMmHost host;
  host.fake->AddDevice("Midi Through", "Midi Through");
  host.fake->AddDevice("ORVA T9 (12)", "ORVA T9 (12)");
  host.fake->AddDevice("ORVA T9 (20) USB MIDI Audio Interface", "ORVA T9 (20) USB MIDI Audio Out");
  const MidiPortList ports = ListPorts(*host.system);
  EXPECT_EQ(ports.inputs, (std::vector<MidiPort>{Port("Midi Through"), Port("ORVA T9 (12)"),
                                                 Port("ORVA T9 (20) USB MIDI Audio Int")}));
  EXPECT_EQ(ports.outputs[2], Port("ORVA T9 (20) USB MIDI Audio Out"));
  // "ORVA T9 (20)" is only the beginning of the listed names, whose ends differ between input and
  // output. Both must still lead to index 2, and the similar "ORVA T9 (12)" must not make the
  // match ambiguous.
  for (const auto& [name, index] : {std::pair{"ORVA T9 (12)", 1}, std::pair{"ORVA T9 (20)", 2}}) {
    const DeviceMatch match = MatchDevice(ports, name);
    EXPECT_EQ(match.result, DeviceMatch::kOne) << name;
    EXPECT_EQ(match.inIndex, index) << name;
    EXPECT_EQ(match.outIndex, index) << name;
  }
}

TEST(WinMm, APortOpensWhereverItsDeviceIsListedNowAndAGoneOneOpensNothing) {
  WinMmHost host;
  const int first = host.fake->AddDevice("ORVA T9", "ORVA T9");
  std::vector<std::vector<std::uint8_t>> secondGot;
  host.fake->AddDevice("ORVA T9 (2)", "ORVA T9 (2)",
                       [&](const std::vector<std::uint8_t>& m) { secondGot.push_back(m); });
  host.fake->Unplug(first);  // "ORVA T9 (2)" is at index 0 now
  const auto none = [](const std::uint8_t*, std::size_t, bool) {};
  // The name that went is a prefix of the one still listed, so an open that compared only
  // beginnings would take the wrong device here.
  EXPECT_EQ(host.system->OpenInput(Port("ORVA T9"), none), nullptr);
  EXPECT_EQ(host.system->OpenOutput(Port("ORVA T9")), nullptr);
  EXPECT_EQ(host.system->OpenOutput(Port("")), nullptr);
  EXPECT_EQ(host.system->OpenOutput({"JACK", "ORVA T9 (2)"}), nullptr) << "another system's port";
  auto in = host.system->OpenInput(Port("ORVA T9 (2)"), none);
  auto out = host.system->OpenOutput(Port("ORVA T9 (2)"));
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  // One handle for the input and one for the output: the four refused opens above left none
  // behind.
  EXPECT_EQ(host.fake->OpenHandles(), 2);
  const auto m = SysEx(9, 1);
  ASSERT_TRUE(out->Send(m.data(), m.size()));
  // The bytes arriving at the second device show that the output was opened by its present index
  // and not by the one it had before the unplug.
  EXPECT_EQ(secondGot, std::vector<std::vector<std::uint8_t>>{m});
}

// A driver whose device list changes between the backend's look at it and the open: the device
// chosen goes, and the one after it takes its number.
class CMovingWinMm : public CFakeWinMm {
 public:
  using CFakeWinMm::CFakeWinMm;
  // The device to unplug at the next open, as AddDevice returned it, or -1 for none.
  int goesAtOpen = -1;
  // The list moves before the base class looks up id, so the number the backend chose already
  // means the following device.
  MMRESULT InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override {
    Move();
    return CFakeWinMm::InOpen(handle, id, callback, instance, flags);
  }
  MMRESULT OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override {
    Move();
    return CFakeWinMm::OutOpen(handle, id, callback, instance, flags);
  }

 private:
  void Move() {
    // The exchange puts -1 back before the unplug, so the device goes once and later opens find a
    // steady list.
    if (goesAtOpen >= 0) Unplug(std::exchange(goesAtOpen, -1));
  }
};

// "ORVA T9" is at index 1 and "ORVA T9 (2)" at 2. During the open the first goes and the second
// moves to 1, so opening id 1 would reach the wrong device. The backend has to notice this and
// give up any handle it got.
TEST(WinMm, ADeviceThatGoesWhileItIsOpenedLeavesNothingOpenOnTheDeviceThatTookItsNumber) {
  for (bool input : {true, false}) {
    SCOPED_TRACE(input ? "input" : "output");
    CClock clock = CClock::Manual();
    auto fake = std::make_shared<CMovingWinMm>(clock);
    auto system = CreateWinMmSystem(fake, clock);
    fake->AddDevice("Midi Through", "Midi Through");
    fake->goesAtOpen = fake->AddDevice("ORVA T9", "ORVA T9");
    fake->AddDevice("ORVA T9 (2)", "ORVA T9 (2)");
    // The connection is a temporary that ends with this statement, so a wrong open would show in
    // opened, while the handle count below finds handles that a refused open left behind.
    const bool opened = input ? system->OpenInput(Port("ORVA T9"), {}) != nullptr
                              : system->OpenOutput(Port("ORVA T9")) != nullptr;
    EXPECT_FALSE(opened) << "opened \"ORVA T9 (2)\" for \"ORVA T9\"";
    // Guards the test itself: if the backend never reached the driver's open, the refusal would
    // prove nothing about the race.
    EXPECT_EQ(fake->goesAtOpen, -1) << "the device did not go during the open";
    EXPECT_EQ(fake->OpenHandles(), 0);
    // This test builds its own fake instead of using WinMmHost, so it has to ask for the
    // violations itself.
    EXPECT_EQ(fake->Violations(), std::vector<std::string>{});
  }
}

struct InputCase {
  const char* name;
  std::vector<std::vector<std::uint8_t>> messages;
  // GoogleTest finds this by argument lookup and prints the name of a failing case instead of the
  // bytes of its messages.
  friend void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }
};

class WinMmInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(WinMmInput, EveryMessageIsHandedOnWholeInOrderAndNothingRunsInsideTheDriversCallback) {
  WinMmHost host;
  const int device = host.fake->AddDevice("ORVA T9", "ORVA T9");
  // The mutex and got are declared before the connection, so they outlive it and its handler never
  // writes to something already destroyed.
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> got;
  auto in = host.system->OpenInput(Port("ORVA T9"), [&](const std::uint8_t* d, std::size_t n, bool) {
    std::lock_guard lock(mutex);
    // The handler gets only a pointer and a length, so it copies the bytes to compare them later.
    got.emplace_back(d, d + n);
  });
  ASSERT_NE(in, nullptr);
  // Twice over: the second round finds only buffers that were handed back to the driver.
  for (int round = 0; round < 2; ++round) {
    for (const auto& m : GetParam().messages) host.fake->DeviceSend(device, m);
    host.Settle();
  }
  // Tells input the driver had no buffer for apart from input the backend lost: this must be zero
  // before the comparison below says anything about the backend.
  EXPECT_EQ(host.fake->LostInput(), 0);
  std::lock_guard lock(mutex);
  // Fatal on a mismatch. The loop below takes the index modulo the number of messages, because got
  // holds the same list twice.
  ASSERT_EQ(got.size(), 2 * GetParam().messages.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], GetParam().messages[i % GetParam().messages.size()]) << "message " << i;
  EXPECT_EQ(host.system->Counters().received, got.size());
}

std::vector<std::vector<std::uint8_t>> Burst(std::size_t count) {
  std::vector<std::vector<std::uint8_t>> messages;
  // Lengths run from 7 to 19 and start again: message 0 has 7 bytes, message 12 has 19 and message
  // 13 has 7 with another seed. Neighbours always differ in length, so a swap of two shows.
  for (std::size_t i = 0; i < count; ++i) messages.push_back(SysEx(7 + i % 13, static_cast<std::uint8_t>(i)));
  return messages;
}

// The length 4699 is 4,096 data bytes, 586 leading bytes (one for each seven data bytes or part of
// seven) and 17 bytes around them. In the same way 18740 is 16,382 + 2,341 + 17.
INSTANTIATE_TEST_SUITE_P(
    WinMm, WinMmInput,
    ::testing::Values(InputCase{"OneAnswer", {{0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7}}},
                      // Longer than one buffer: it comes in pieces, joined.
                      InputCase{"LongerThanThreeBuffers", {SysEx(3 * kWinMmInBufferBytes + 100, 1)}},
                      InputCase{"AsManyAsThereAreBuffers", Burst(kWinMmInBuffers)},
                      InputCase{"ShortMessagesBetweenLongOnes",
                                {SysEx(9, 2), {0x90, 0x3C, 0x40}, {0xF8}, SysEx(2000, 3)}},
                      // Memory Data Replies to Read Memory requests of 4,096 bytes and of the most
                      // one may ask for, between short messages.
                      InputCase{"ReadRepliesBetweenShortMessages",
                                {SysEx(7, 4), SysEx(4699, 5), SysEx(7, 6), SysEx(18740, 7), SysEx(7, 8)}},
                      InputCase{"TheLongestInEveryBuffer", {SysEx(kWinMmMaxMessageBytes, 9)}}),
    test::CaseName<InputCase>);

TEST(WinMm, AMessageLongerThanTheInputTakesIsDroppedAndNoPieceOfItIsHandedOn) {
  // The device sends it slowly: the input gives buffers back while it comes, so all of it arrives.
  for (std::size_t over : {std::size_t{1}, std::size_t{2000}}) {
    // One byte over tests the limit itself, since a message of exactly kWinMmMaxMessageBytes is
    // accepted by the input cases above. 2,000 over has much more still to come after the limit is
    // passed.
    SCOPED_TRACE(over);
    WinMmHost host;
    const int device = host.fake->AddDevice("ORVA T9", "ORVA T9");
    std::vector<std::vector<std::uint8_t>> got;
    std::mutex mutex;
    auto in = host.system->OpenInput(Port("ORVA T9"), [&](const std::uint8_t* d, std::size_t n, bool) {
      std::lock_guard lock(mutex);
      got.emplace_back(d, d + n);
    });
    ASSERT_NE(in, nullptr);
    const auto tooLong = SysEx(kWinMmMaxMessageBytes + over, 1);
    const std::size_t half = tooLong.size() / 2;
    // The first half has no 0xF7 and the second no 0xF0, so the input must remember across the
    // pause that it is inside one message.
    host.fake->DeviceSend(device, {tooLong.begin(), tooLong.begin() + half});
    host.Settle();
    host.fake->DeviceSend(device, {tooLong.begin() + half, tooLong.end()});
    host.Settle();
    // A normal message straight after the long one shows that the input stops dropping at the end
    // of the long message and starts again with the next 0xF0.
    const auto next = SysEx(9, 2);
    host.fake->DeviceSend(device, next);
    host.Settle();
    EXPECT_EQ(host.fake->LostInput(), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(got, std::vector<std::vector<std::uint8_t>>{next});
    // The long message counts as one drop however many buffers it filled, and it is not counted as
    // received.
    EXPECT_EQ(host.system->Counters().dropped, 1u);
    EXPECT_EQ(host.system->Counters().received, 1u);
  }
}

TEST(WinMm, ClosingAnInputGetsEveryBufferBackBeforeItUnpreparesThemAndClosesAndNoCallbackRunsAfter) {
  WinMmHost host;
  const int device = host.fake->AddDevice("ORVA T9", "ORVA T9");
  // Atomic because the handler and the test may run on different threads.
  std::atomic<int> calls{0};
  auto in = host.system->OpenInput(Port("ORVA T9"), [&](const std::uint8_t*, std::size_t, bool) { ++calls; });
  ASSERT_NE(in, nullptr);
  host.fake->DeviceSend(device, SysEx(20, 0));
  host.Settle();
  EXPECT_EQ(calls, 1);
  // Taken after the message was delivered and the threads rested, so the difference below holds
  // only the callbacks that closing caused.
  const int before = host.fake->InputCallbacks();
  {
    // Closed on a thread of its own: were a buffer not to come back, the close would wait out its
    // bound on the clock, which only this test moves.
    test::CClockThread closer(host.clock, [&] { in.reset(); });
    // A time of zero afterwards, checked below, is what tells a prompt close from one that ended
    // only because its wait ran out.
    ASSERT_TRUE(test::RunUntil(host.clock, [&] { return closer.Done(); }));
  }
  EXPECT_EQ(host.clock.Now().time_since_epoch(), std::chrono::nanoseconds(0))
      << "every buffer came back at once";
  // The reset handed back every buffer, empty, through the callback: one each, none queued at the
  // unprepare or the close (the fake records either as a violation).
  EXPECT_EQ(host.fake->InputCallbacks() - before, kWinMmInBuffers + 1) << "the buffers and MIM_CLOSE";
  EXPECT_EQ(host.fake->OpenHandles(), 0);
  host.fake->DeviceSend(device, SysEx(20, 0));
  host.Settle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(host.fake->LostInput(), 1) << "nothing is open to take it";
}

// Two threads share one connection, and each sends 200 messages of its own pattern. The connection
// has to make them take turns: the driver may hold no more than one long message at a time.
TEST(WinMm, SendsFromTwoThreadsGoOneAtATimeEachOnceTheDriverMarkedItDone) {
  WinMmHost host;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> received;
  host.fake->AddDevice("ORVA T9", "ORVA T9", [&](const std::vector<std::uint8_t>& m) {
    std::lock_guard lock(mutex);
    received.push_back(m);
  });
  auto out = host.system->OpenOutput(Port("ORVA T9"));
  ASSERT_NE(out, nullptr);
  constexpr int kEach = 200;
  auto sender = [&](std::uint8_t seed) {
    for (int i = 0; i < kEach; ++i) {
      // 311 bytes is the length of a Write Block that carries 256 data bytes.
      const auto m = SysEx(311, seed);
      EXPECT_TRUE(out->Send(m.data(), m.size()));
    }
  };
  {
    test::CClockThread a(host.clock, [&] { sender(1); });
    // The loop below lets the threads run but never moves the clock, so all 400 sends must finish
    // without any time passing.
    test::CClockThread b(host.clock, [&] { sender(2); });
    while (!(a.Done() && b.Done())) host.Settle();
  }
  EXPECT_EQ(host.fake->MostOutputInFlight(), 1);
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 2u * kEach);
  // Order between the two threads is open, but each message must be wholly one pattern. Bytes of
  // both in one message would match neither.
  for (const auto& m : received) EXPECT_TRUE(m == SysEx(311, 1) || m == SysEx(311, 2));
  EXPECT_EQ(host.system->Counters().written, 2u * kEach);
}

// A device's output whose driver never marks a send done, and a Write Block's worth to send.
struct StalledOutput {
  // Declared before out, so the output is closed before the host is destroyed and checks the
  // driver's violations.
  WinMmHost host;
  std::unique_ptr<IMidiOutConnection> out;
  const std::vector<std::uint8_t> m = SysEx(311, 0);
  // Starts as true so that a false afterwards can only come from Send itself. It is atomic because
  // the sending thread writes it.
  std::atomic<bool> taken{true};

  StalledOutput() {
    host.fake->AddDevice("ORVA T9", "ORVA T9");
    // A constructor cannot hold a fatal assertion, so each test checks out for null before it goes
    // on.
    out = host.system->OpenOutput(Port("ORVA T9"));
    host.fake->StallOutput(true);
  }
  // Sends m on a thread of its own, runs whileWaiting once the send waits for the driver, and says
  // whether the send had ended once everything rested again.
  bool SendWhile(const std::function<void()>& whileWaiting) {
    test::CClockThread sender(host.clock, [&] { taken = out->Send(m.data(), m.size()); });
    host.Settle();
    // The threads rest and the send is still open, so it is blocked in its wait. Without this
    // check, a send that was refused at once would pass as one that was ended.
    EXPECT_FALSE(sender.Done()) << "it waits for the driver";
    whileWaiting();
    host.Settle();
    return sender.Done();
  }
};

TEST(WinMm, ASendTheDriverNeverMarksDoneEndsAfterTwoSecondsAndItsBufferComesBackFirst) {
  StalledOutput s;
  ASSERT_NE(s.out, nullptr);
  // The only way on is the deadline of the send, so one step of the clock goes exactly to
  // kSendBoundMs, as the time below confirms.
  EXPECT_TRUE(s.SendWhile([&] { EXPECT_TRUE(s.host.clock.ManualTime()->AdvanceToNextDeadline()); }));
  EXPECT_FALSE(s.taken);
  EXPECT_EQ(s.host.clock.Now().time_since_epoch(), std::chrono::milliseconds(kSendBoundMs));
  EXPECT_EQ(s.host.system->Counters().refused, 1u);
  // With the driver answering again, a second send must succeed. A timeout fails that one message
  // and does not leave the connection unusable.
  s.host.fake->StallOutput(false);
  EXPECT_TRUE(s.out->Send(s.m.data(), s.m.size())) << "the port still works";
}

TEST(WinMm, InterruptEndsAWaitingSendAtOnceAndRefusesLaterOnes) {
  StalledOutput s;
  ASSERT_NE(s.out, nullptr);
  // Interrupt is called from the test's thread while the sender is blocked, and no step of the
  // clock follows. The wait must end through the interrupt alone.
  EXPECT_TRUE(s.SendWhile([&] { s.out->Interrupt(); }));
  EXPECT_FALSE(s.taken);
  EXPECT_EQ(s.host.clock.Now().time_since_epoch(), std::chrono::nanoseconds(0)) << "at once";
  // The driver would now take a message, so the refusal below comes from the interrupt, which
  // lasts for the life of the connection, and not from the stall.
  s.host.fake->StallOutput(false);
  EXPECT_FALSE(s.out->Send(s.m.data(), s.m.size()));
}

TEST(WinMm, AMessageLongerThanTheSystemCarriesNeverReachesTheDriver) {
  WinMmHost host;
  host.fake->AddDevice("ORVA T9", "ORVA T9");
  auto out = host.system->OpenOutput(Port("ORVA T9"));
  ASSERT_NE(out, nullptr);
  const auto tooLong = SysEx(kWinMmMaxMessageBytes + 1, 0);
  EXPECT_FALSE(out->Send(tooLong.data(), tooLong.size()));
  // Zero shows that the length is checked before anything is handed to the driver. The message one
  // byte shorter goes through, so the limit itself is allowed.
  EXPECT_EQ(host.fake->LongMessages(), 0);
  const auto longest = SysEx(kWinMmMaxMessageBytes, 0);
  EXPECT_TRUE(out->Send(longest.data(), longest.size()));
}

TEST(WinMm, LongMessagesReachTheDeviceWholeAndInOrder) {
  WinMmHost host;
  std::vector<std::vector<std::uint8_t>> got;
  std::mutex mutex;
  host.fake->AddDevice("ORVA T9", "ORVA T9", [&](const std::vector<std::uint8_t>& m) {
    std::lock_guard lock(mutex);
    got.push_back(m);
  });
  auto out = host.system->OpenOutput(Port("ORVA T9"));
  ASSERT_NE(out, nullptr);
  // Short and long messages alternate, so bytes or a length left over from a long one would show
  // in the short one after it.
  const std::vector<std::vector<std::uint8_t>> sent = {SysEx(7, 1), SysEx(4699, 2),
                                                       SysEx(7, 3), SysEx(18740, 4),
                                                       SysEx(7, 5), SysEx(kWinMmMaxMessageBytes, 6)};
  for (const auto& m : sent) EXPECT_TRUE(out->Send(m.data(), m.size())) << m.size() << " bytes";
  std::lock_guard lock(mutex);
  EXPECT_EQ(got, sent);
}

// The simulated device on the fake driver: what the host sends reaches the model; its answers
// go into the host's buffers; a restart unplugs it and plugs it back.
struct SimOnWinMm {
  // The driver's callback uses runner, which is still null when AddDevice is called. Nothing may
  // be sent to the device until the constructor has ended. The fake is held by reference and must
  // outlive this object.
  SimOnWinMm(CFakeWinMm& fake, const sim::SimConfig& config, const CClock& clock) : model(config) {
    device = fake.AddDevice(kDeviceName, kDeviceName, [this](const std::vector<std::uint8_t>& m) {
      runner->OnHostMessage(m.data(), m.size());
    });
    runner = std::make_unique<sim::CSimRunner>(
        model,
        sim::SimTransport{.send =
                              [&fake, this](const std::uint8_t* d, std::size_t n) {
                                fake.DeviceSend(device, std::vector<std::uint8_t>(d, d + n));
                                // Reports success whatever became of the bytes. A message the host
                                // had no buffer for is counted by the fake, and the test checks
                                // LostInput at its end.
                                return true;
                              },
                          .sendBatch = {},
                          .setPresent =
                              [&fake, this](bool present) {
                                if (present)
                                  fake.Plug(device);
                                else
                                  fake.Unplug(device);
                              }},
        clock);
  }
  // Stops the runner while the model and the device number still exist, because its hooks use
  // both.
  ~SimOnWinMm() { runner->Stop(); }
  sim::CDeviceModel model;
  std::unique_ptr<sim::CSimRunner> runner;
  int device = -1;
};

struct UpdateCase {
  const char* name;
  // How many restarts the simulator asks for, and also how many the controller must report
  // afterwards.
  int restarts;
  friend void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }
};

class WinMmUpdate : public ::testing::TestWithParam<UpdateCase> {};

// Runs the real controller against the simulator through the backend, then compares the
// simulator's flash with the image byte by byte.
TEST_P(WinMmUpdate, TheWholeUpdateOverWinMmLeavesTheImageInTheSimulatorsFlash) {
  WinMmHost host;
  sim::SimConfig config;
  config.restartsRequired = GetParam().restarts;
  SimOnWinMm device(*host.fake, config, host.clock);
  test::CRecorder fb;
  auto controller = std::make_unique<CUpdaterController>(host.system, fb, ExpectedPortName(1),
                                                         EmbeddedCatalogue(), host.clock);
  controller->WatchPorts();
  controller->OnInitDialog();
  CManualTime* time = host.clock.ManualTime();
  // Stays empty unless RunCommand returns. The result of RunUntil is not looked at, so the
  // comparison with kEnded below is what catches a run that never finished.
  std::optional<CUpdaterController::RunEnd> end;
  {
    // Everything started by the port watch and the dialog's start must have come to rest before
    // the update is asked for.
    ASSERT_TRUE(time->WaitIdle());
    controller->OnExecute();
    test::CClockThread window(
        host.clock, [&] { end = controller->RunCommand(); },
        [&] {
          // The way out for a run that hangs: Stop asks it to end, and an hour on the clock runs
          // out the waits whose deadlines fall within it.
          controller->Stop();
          time->Advance(std::chrono::hours(1));
        });
    test::RunUntil(host.clock, [&] { return window.Done(); });
  }
  ASSERT_EQ(end, CUpdaterController::RunEnd::kEnded);
  EXPECT_EQ(controller->LastOutcome().kind, ProcedureOutcome::kCompleted) << fb.State("status");
  EXPECT_EQ(controller->Restarts(), GetParam().restarts);
  controller.reset();
  const auto image = EmbeddedCatalogue().LoadFirmwareImage(kMainImageId);
  ASSERT_TRUE(image);
  // The lambda returns the flash by value, so the comparison works on a copy and not on memory
  // inside the model.
  const auto flash = device.runner->WithModel([](sim::CDeviceModel& m) { return m.Flash(); });
  // Compares only as many bytes as the image has, from the start of the main region. The rest of
  // the flash is not looked at.
  EXPECT_TRUE(std::equal(image->data, image->data + image->size, flash.begin() + kMainRegionAddress));
  EXPECT_EQ(host.fake->LostInput(), 0);
}

INSTANTIATE_TEST_SUITE_P(WinMm, WinMmUpdate,
                         ::testing::Values(UpdateCase{"Straight", 0},
                                           // The device list is looked at now and then: WinMM
                                           // gives no notice of a device that comes back.
                                           UpdateCase{"WithARestart", 1}),
                         test::CaseName<UpdateCase>);

}  // namespace
}  // namespace orva
