// Over a real JACK server (scripts/test starts one): the host's ports against a peer client that
// this test creates as virtual ports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "midi/midi_ports.h"
#include "protocol/messages.h"

namespace orva {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Longer than 31 characters, where some hosts' MIDI APIs cut port names short.
const std::string kPeer = "t9e2e-peer with a name past 31 characters";

int IndexOf(CMidiInPort& port, const std::string& part) {
  for (int i = 0; i < port.GetPortCount(); ++i) {
    if (port.GetPortName(i).find(part) != std::string::npos) return i;
  }
  return -1;
}
int IndexOf(CMidiOutPort& port, const std::string& part) {
  for (int i = 0; i < port.GetPortCount(); ++i) {
    if (port.GetPortName(i).find(part) != std::string::npos) return i;
  }
  return -1;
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
  const int inIndex = IndexOf(in, kPeer);
  const int outIndex = IndexOf(out, kPeer);
  ASSERT_GE(inIndex, 0);
  ASSERT_GE(outIndex, 0);
  for (int i = 0; i < out.GetPortCount(); ++i)
    EXPECT_EQ(out.GetPortName(i).find("t9e2e-host"), std::string::npos);
  ASSERT_TRUE(in.Open(inIndex));
  ASSERT_TRUE(out.Open(outIndex));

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

  // Too long for JACK's MIDI ring buffer: refused, not dropped.
  Bytes huge(kMaxWriteBlockBytes, 0);
  huge.front() = 0xF0;
  huge.back() = 0xF7;
  EXPECT_FALSE(out.SendSysEx(huge.data(), huge.size()));
  in.Close();
  out.Close();
  peerOut = nullptr;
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
  for (auto [in, out] : {std::pair{&ourIn, &ourOut}, std::pair{&theirIn, &theirOut}}) {
    ASSERT_TRUE(Eventually([&] { return IndexOf(*in, "t9e2e-own-peer") >= 0; }));
    ASSERT_TRUE(Eventually([&] { return IndexOf(*out, "t9e2e-own-peer") >= 0; }));
    ASSERT_TRUE(in->Open(IndexOf(*in, "t9e2e-own-peer")));
    ASSERT_TRUE(out->Open(IndexOf(*out, "t9e2e-own-peer")));
  }

  // A system's inputs are on its client "<name>-in", its outputs on "<name>-out". The other
  // process's input port is one that others send to: it is in the output lists, and the other way
  // round.
  auto hasPortOf = [](const std::vector<std::string>& names, const std::string& client, const char* kind) {
    const std::string prefix = client + "-" + kind + ":";
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
  };
  struct Row {
    const char* who;
    IMidiSystem* lister;
    std::string self, other;
  };
  const Row rows[] = {{"ours", system.get(), ours, neighbours},
                      {"the neighbour's", neighbour.get(), neighbours, ours}};
  for (const auto& r : rows) {
    EXPECT_TRUE(Eventually([&] { return hasPortOf(r.lister->InputPortNames(), r.other, "out"); }))
        << r.who << " input list lacks the other system's output";
    EXPECT_TRUE(Eventually([&] { return hasPortOf(r.lister->OutputPortNames(), r.other, "in"); }))
        << r.who << " output list lacks the other system's input";
    const auto inputs = r.lister->InputPortNames();
    const auto outputs = r.lister->OutputPortNames();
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
