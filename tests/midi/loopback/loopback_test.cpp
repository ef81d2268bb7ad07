// The in-memory MIDI system: its notices of changed port lists, and virtual ports that are a
// device the host sees.
#include "midi/loopback/loopback.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/midi_ports.h"

namespace orva {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The steps run in the order of the table on one system, so each expected list rests on the steps
// before it. The listener records what it sees during a notice, and the loop compares that with
// the row.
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
    // The lister is kept and joined only after the step: joined here, it would hang the test if
    // the lock were held, where the ten-second limit gives a failed expectation instead. The
    // promise is shared, so it outlives a notice that gave up waiting.
    listers.emplace_back([system, listed] {
      (void)system->OutputPorts();
      listed->set_value();
    });
    const bool free = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    notices.push_back({std::this_thread::get_id(), PortNames(system->InputPorts()), free});
  }));

  // Declared outside the table because its actions capture them by reference: the device made by
  // the first step is the one later steps unplug and plug.
  std::shared_ptr<CLoopbackDevice> device;
  std::unique_ptr<IMidiVirtualPorts> pair;
  std::string error;
  struct Step {
    const char* what;
    std::function<void()> act;
    int notices;
    std::vector<std::string> inputs;
  };
  // A device plugged back goes to the end of the list: ORVA T9:in stands first when added, but
  // after Midi Through:in once it returns. Repeating Unplug or Plug expects 0 notices.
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
    // Joined before the checks, since an ASSERT that returns with a thread still joinable would
    // end the program.
    for (auto& t : listers) t.join();
    listers.clear();
    ASSERT_EQ(notices.size() - before, static_cast<std::size_t>(step.notices)) << step.what;
    // Without a notice, notices.back() would be an earlier step's, so the list in such a row is
    // not compared.
    if (step.notices == 0) continue;
    const Notice& n = notices.back();
    // The same thread means the notice came inside act(), so notices needs no mutex.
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
  const MidiPort peerOut = CLoopbackMidiSystem::PortNamed("Peer:out");
  const MidiPort peerIn = CLoopbackMidiSystem::PortNamed("Peer:in");
  EXPECT_EQ(system->InputPorts(), std::vector<MidiPort>{peerOut});
  EXPECT_EQ(system->OutputPorts(), std::vector<MidiPort>{peerIn});

  CMidiInPort in(system);
  CMidiOutPort out(system);
  ASSERT_TRUE(in.Open(peerOut));
  ASSERT_TRUE(out.Open(peerIn));
  // Two whole SysEx messages of different lengths, 6 and 7 bytes, so neither can pass for the
  // other.
  const Bytes request = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};
  const Bytes answer = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
  ASSERT_TRUE(out.SendSysEx(request.data(), request.size()));
  ASSERT_TRUE(pair->Send(answer.data(), answer.size()));
  auto m = in.WaitMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(m->data, m->data + m->length), answer);
  {
    // The block frees gotMutex before the later sends, since receive takes it too.
    std::lock_guard lock(gotMutex);
    EXPECT_EQ(got, std::vector<Bytes>{request});
  }

  EXPECT_FALSE(system->OpenVirtualPorts("Peer", receive, &error)) << "two pairs on the same ports";
  EXPECT_NE(error, "");

  pair.reset();
  EXPECT_EQ(system->InputPorts(), std::vector<MidiPort>{});
  EXPECT_EQ(system->OutputPorts(), std::vector<MidiPort>{});
  EXPECT_FALSE(out.SendSysEx(request.data(), request.size())) << "sent to a closed pair";

  // Opened again, the pair's ports come back, and the host finds them by name.
  error.clear();
  pair = system->OpenVirtualPorts("Peer", receive, &error);
  ASSERT_TRUE(pair) << error;
  // Open makes no system call on a port that is already open, so without Close out could keep its
  // connection to the pair that has gone.
  out.Close();
  ASSERT_TRUE(out.Open(peerIn));
  ASSERT_TRUE(out.SendSysEx(request.data(), request.size()));
  std::lock_guard lock(gotMutex);
  // One request from each opening; the one refused after the close adds nothing.
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace orva
