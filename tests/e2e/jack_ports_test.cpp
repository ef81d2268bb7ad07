// Over a real JACK server (scripts/test starts one): the host's ports against a peer client that
// this test creates as virtual ports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "midi/midi_ports.h"
#include "protocol/messages.h"
#include "protocol/sysex_codec.h"
#include "tests/support/sysex_bytes.h"

namespace orva {
namespace {

using test::Bytes;
using test::SysEx;

// Longer than 31 characters, where some hosts' MIDI APIs cut port names short.
const std::string kPeer = "t9e2e-peer with a name past 31 characters";

// The first of ports whose name holds part; an empty port (which opens nothing) when none does.
MidiPort Find(const std::vector<MidiPort>& ports, const std::string& part) {
  for (const auto& p : ports) {
    if (p.name.find(part) != std::string::npos) return p;
  }
  return {};
}
bool Listed(const std::vector<MidiPort>& ports, const std::string& part) {
  return !Find(ports, part).name.empty();
}

// Polls, bounded, for what other clients' registrations make true.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(JackPorts, AWriteBlockGoesOutAndThreeAnswersComeBackInOrder) {
  std::string error;
  std::atomic<IMidiVirtualPorts*> peerOut{nullptr};
  std::vector<Bytes> peerGot;
  std::mutex peerMutex;
  auto system = CreateMidiSystem("t9e2e-host");
  auto peer = system->OpenVirtualPorts(
      kPeer,
      [&](const std::uint8_t* d, std::size_t n, bool) {
        {
          std::lock_guard lock(peerMutex);
          peerGot.emplace_back(d, d + n);
        }
        // Three Status Replies back to back.
        for (std::uint8_t s = 0; s < 3; ++s) {
          const Bytes reply = {0xF0, 0x52, 0x00, 0x00, 0x00, s, 0xF7};
          if (auto* p = peerOut.load()) (void)p->Send(reply.data(), reply.size());
        }
      },
      &error);
  ASSERT_TRUE(peer) << error;
  EXPECT_EQ(peer->SystemName(), "JACK");
  peerOut = peer.get();

  CMidiInPort in(system);
  CMidiOutPort out(system);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Found by the peer's whole name, so neither list cut it short.
  const MidiPortList ports = ListPorts(*system);
  const MidiPort fromPeer = Find(ports.inputs, kPeer);
  const MidiPort toPeer = Find(ports.outputs, kPeer);
  ASSERT_EQ(fromPeer.system, "JACK");
  ASSERT_EQ(toPeer.system, "JACK");
  for (const auto& p : ports.outputs) EXPECT_EQ(p.name.find("t9e2e-host"), std::string::npos);
  ASSERT_TRUE(in.Open(fromPeer));
  ASSERT_TRUE(out.Open(toPeer));

  Bytes data(256);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  Bytes block(kMaxWriteBlockBytes);
  block.resize(BuildWriteBlock(block.data(), 0, data.data(), 0xC0000, 256));
  ASSERT_EQ(block.size(), 311u);
  ASSERT_TRUE(out.SendSysEx(block.data(), block.size()));

  std::vector<Bytes> answers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (answers.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    auto m = in.WaitMessage();
    if (!m) continue;
    answers.emplace_back(m->data, m->data + m->length);
    in.PopMessage();
  }
  ASSERT_EQ(answers.size(), 3u);
  for (std::uint8_t s = 0; s < 3; ++s) EXPECT_EQ(answers[s], (Bytes{0xF0, 0x52, 0x00, 0x00, 0x00, s, 0xF7}));
  std::lock_guard lock(peerMutex);
  ASSERT_EQ(peerGot.size(), 1u);
  EXPECT_EQ(peerGot[0], block);

  // Longer than the system carries: refused, not dropped.
  Bytes huge(system->MaxSysExBytes() + 1, 0);
  huge.front() = 0xF0;
  huge.back() = 0xF7;
  EXPECT_FALSE(out.SendSysEx(huge.data(), huge.size()));
  in.Close();
  out.Close();
  peerOut = nullptr;
}

// Up to count messages from port, waiting at most 10 s for all of them.
std::vector<Bytes> Receive(CMidiInPort& port, std::size_t count) {
  std::vector<Bytes> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto m = port.WaitMessage();
    if (!m) continue;
    got.emplace_back(m->data, m->data + m->length);
    port.PopMessage();
  }
  return got;
}

TEST(JackPorts, ReadRepliesGoWholeAndInOrderBothWaysAndLongerMessagesAreRefused) {
  const std::string peerName = "t9e2e-long-" + std::to_string(getpid());
  auto system = CreateMidiSystem("t9e2e-long-host");
  // Memory Data Replies to Read Memory requests of 4,096 bytes and of the most one may ask for,
  // and the longest message the system carries, between short messages: each is one event, in one
  // process cycle (jackd2's MIDI port buffer takes 32,720 bytes in one event at any period).
  ASSERT_GE(system->MaxSysExBytes(), MemoryDataReplyLength(kMaxBlockDataBytes));
  const std::vector<Bytes> sent = {SysEx(7, 1), SysEx(MemoryDataReplyLength(4096), 2),
                                   SysEx(7, 3), SysEx(MemoryDataReplyLength(kMaxBlockDataBytes), 4),
                                   SysEx(7, 5), SysEx(system->MaxSysExBytes(), 6),
                                   SysEx(7, 7)};
  const Bytes tooLong = SysEx(system->MaxSysExBytes() + 1, 8);
  std::mutex peerMutex;
  std::vector<Bytes> peerGot;
  std::string error;
  auto peer = system->OpenVirtualPorts(
      peerName,
      [&](const std::uint8_t* d, std::size_t n, bool) {
        std::lock_guard lock(peerMutex);
        peerGot.emplace_back(d, d + n);
      },
      &error);
  ASSERT_TRUE(peer) << error;
  CMidiInPort in(system);
  CMidiOutPort out(system);
  ASSERT_TRUE(Eventually(
      [&] { return Listed(system->InputPorts(), peerName) && Listed(system->OutputPorts(), peerName); }));
  ASSERT_TRUE(in.Open(Find(system->InputPorts(), peerName)));
  ASSERT_TRUE(out.Open(Find(system->OutputPorts(), peerName)));

  for (const auto& m : sent) {
    EXPECT_TRUE(peer->Send(m.data(), m.size())) << m.size() << " bytes to the host";
    EXPECT_FALSE(peer->Send(tooLong.data(), tooLong.size()));
    EXPECT_TRUE(out.SendSysEx(m.data(), m.size())) << m.size() << " bytes from the host";
    EXPECT_FALSE(out.SendSysEx(tooLong.data(), tooLong.size()));
  }
  EXPECT_EQ(Receive(in, sent.size()), sent);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(peerMutex);
    return peerGot.size() >= sent.size();
  }));
  {
    std::lock_guard lock(peerMutex);
    EXPECT_EQ(peerGot, sent);
  }
  // Nothing lost on either side, and the peer counted its refusals.
  EXPECT_EQ(system->Counters().dropped, 0u);
  EXPECT_EQ(peer->Counters().dropped, 0u);
  EXPECT_EQ(peer->Counters().refused, sent.size());
  in.Close();
  out.Close();
}

// Against the simulator program, which e2e.sh starts (case "large_read"): ORVA_E2E_DEVICE names its
// client, ORVA_E2E_FLASH the file its flash was loaded from. Read Memory requests whose replies are
// short and as long as they come, back to back; each reply comes whole, in order, with the flash's
// bytes.
TEST(SimOverJack, ReadRepliesOfEveryLengthComeWholeAndInOrder) {
  const char* device = std::getenv("ORVA_E2E_DEVICE");
  const char* flashFile = std::getenv("ORVA_E2E_FLASH");
  if (device == nullptr || flashFile == nullptr) GTEST_SKIP() << "runs in e2e.sh's case large_read";
  std::ifstream file(flashFile, std::ios::binary);
  const Bytes flash((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(flash.size(), 0x100000u);
  auto system = CreateMidiSystem("t9e2e-read");
  CMidiInPort in(system);
  CMidiOutPort out(system);
  const std::string name = device;
  ASSERT_TRUE(Eventually([&] {
    return Listed(system->InputPorts(), name + ":out") && Listed(system->OutputPorts(), name + ":in");
  }));
  ASSERT_TRUE(in.Open(Find(system->InputPorts(), name + ":out")));
  ASSERT_TRUE(out.Open(Find(system->OutputPorts(), name + ":in")));

  struct Read {
    std::uint32_t address, count;
  };
  const Read reads[] = {
      {0x1000, 16}, {0x20000, 4096}, {0x7, 16}, {0xC0000, kMaxBlockDataBytes}, {0x30000, 16}};
  for (const auto& r : reads) {
    std::uint8_t request[32];
    ASSERT_TRUE(out.SendSysEx(request, BuildReadMemory(request, 0, r.address, r.count)));
  }
  const auto replies = Receive(in, std::size(reads));
  ASSERT_EQ(replies.size(), std::size(reads));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Read& r = reads[i];
    SCOPED_TRACE(r.count);
    const Bytes& reply = replies[i];
    EXPECT_EQ(reply.size(), MemoryDataReplyLength(r.count));
    const DeviceMessage m = ParseDeviceMessage(reply.data(), reply.size());
    ASSERT_EQ(m.kind, DeviceMessageKind::kMemoryDataReply);
    ASSERT_FALSE(m.truncated);
    ASSERT_EQ(m.dataCount, r.count);
    Bytes data(r.count);
    UnpackSeptets(data.data(), m.packed, PackedLength(r.count));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + r.address)) << "not the flash's bytes";
    EXPECT_EQ(m.crc, ComputeCrc32(data.data(), data.size()));
  }
  EXPECT_EQ(system->Counters().dropped, 0u);
  in.Close();
  out.Close();
}

TEST(JackPorts, OwnPortsAreLeftOutByTheirWholeClientName) {
  // As process 123 and process 1234 would name their clients: the neighbour's name begins with ours.
  const std::string ours = "t9e2e-" + std::to_string(getpid());
  const std::string neighbours = ours + "4";
  std::string error;
  auto system = CreateMidiSystem(ours);
  auto neighbour = CreateMidiSystem(neighbours);
  // Virtual ports are a client of their own: the system that opened them lists them.
  auto peer = system->OpenVirtualPorts(
      "t9e2e-own-peer", [](const std::uint8_t*, std::size_t, bool) {}, &error);
  ASSERT_TRUE(peer) << error;

  // Each opens an input and an output, so that each has ports of its own on the server.
  CMidiInPort ourIn(system), theirIn(neighbour);
  CMidiOutPort ourOut(system), theirOut(neighbour);
  struct Side {
    IMidiSystem* system;
    CMidiInPort* in;
    CMidiOutPort* out;
  };
  for (const Side& side : {Side{system.get(), &ourIn, &ourOut}, Side{neighbour.get(), &theirIn, &theirOut}}) {
    ASSERT_TRUE(Eventually([&] { return Listed(side.system->InputPorts(), "t9e2e-own-peer"); }));
    ASSERT_TRUE(Eventually([&] { return Listed(side.system->OutputPorts(), "t9e2e-own-peer"); }));
    ASSERT_TRUE(side.in->Open(Find(side.system->InputPorts(), "t9e2e-own-peer")));
    ASSERT_TRUE(side.out->Open(Find(side.system->OutputPorts(), "t9e2e-own-peer")));
  }

  // A system's inputs are on its client "<name>-in", its outputs on "<name>-out". The other
  // process's input port is one that others send to: it is in the output lists, and the other way
  // round.
  auto hasPortOf = [](const std::vector<MidiPort>& ports, const std::string& client, const char* kind) {
    const std::string prefix = client + "-" + kind + ":";
    return std::any_of(ports.begin(), ports.end(),
                       [&](const MidiPort& p) { return p.name.rfind(prefix, 0) == 0; });
  };
  struct Row {
    const char* who;
    IMidiSystem* lister;
    std::string self, other;
  };
  const Row rows[] = {{"ours", system.get(), ours, neighbours},
                      {"the neighbour's", neighbour.get(), neighbours, ours}};
  for (const auto& r : rows) {
    EXPECT_TRUE(Eventually([&] { return hasPortOf(r.lister->InputPorts(), r.other, "out"); }))
        << r.who << " input list lacks the other system's output";
    EXPECT_TRUE(Eventually([&] { return hasPortOf(r.lister->OutputPorts(), r.other, "in"); }))
        << r.who << " output list lacks the other system's input";
    const auto inputs = PortNames(r.lister->InputPorts());
    const auto outputs = PortNames(r.lister->OutputPorts());
    for (const auto* names : {&inputs, &outputs}) {
      for (const auto& n : *names) {
        EXPECT_NE(n.rfind(r.self + "-in:", 0), 0u) << r.who << " lists its own " << n;
        EXPECT_NE(n.rfind(r.self + "-out:", 0), 0u) << r.who << " lists its own " << n;
      }
    }
  }
  ourIn.Close();
  theirIn.Close();
  ourOut.Close();
  theirOut.Close();
}

}  // namespace
}  // namespace orva
