// Over a real JACK server (scripts/test starts one): the RtMidi backend's ports against a peer
// client that this test creates.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "midi/midi_ports.h"
#include "midi/virtual_ports.h"
#include "protocol/messages.h"

namespace orva {
namespace {

using Bytes = std::vector<std::uint8_t>;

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

TEST(JackPorts, AWriteBlockGoesOutAndThreeAnswersComeBackInOrder) {
  std::string error;
  std::atomic<CVirtualPortPair*> peerOut{nullptr};
  std::vector<Bytes> peerGot;
  std::mutex peerMutex;
  auto peer = CVirtualPortPair::Create(
      "t9e2e-peer",
      [&](const std::uint8_t* d, std::size_t n) {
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
  peerOut = peer.get();

  auto system = CreateRtMidiSystem("t9e2e-host");
  CMidiInPort in(system);
  CMidiOutPort out(system);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int inIndex = IndexOf(in, "t9e2e-peer");
  const int outIndex = IndexOf(out, "t9e2e-peer");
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

}  // namespace
}  // namespace orva
