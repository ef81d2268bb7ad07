#include "sim/device_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol/messages.h"
#include "protocol/sysex_codec.h"

namespace orva::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> Sent(const std::vector<Action>& actions) {
  std::vector<Bytes> out;
  for (const auto& a : actions) {
    if (a.kind == ActionKind::kSend) out.push_back(a.bytes);
  }
  return out;
}

std::vector<Bytes> Ask(CDeviceModel& m, const Bytes& request) {
  return Sent(m.HandleRequest(request.data(), request.size()));
}

Bytes WriteBlock(std::uint32_t address, const Bytes& data) {
  Bytes m(kMaxWriteBlockBytes);
  m.resize(BuildWriteBlock(m.data(), 0, data.data(), address, data.size()));
  return m;
}

const Bytes kStatus0 = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
const Bytes kIdentity(kIdentityRequestMessage.begin(), kIdentityRequestMessage.end());
const Bytes kUpdateMode(kUpdateModeRequest.begin(), kUpdateModeRequest.end());
const Bytes kFinish(kFinishUpdateMessage.begin(), kFinishUpdateMessage.end());

Bytes Block(std::uint32_t block) {
  return WriteBlock(kMainRegionAddress + kBlockBytes * block,
                    Bytes(kBlockBytes, static_cast<std::uint8_t>(block)));
}

// The sends of one answer as (delay, bytes), so that both order and timing are checked.
// A device with config that has accepted its Update Mode Request.
CDeviceModel InUpdateMode(const SimConfig& config) {
  CDeviceModel m(config);
  Ask(m, kUpdateMode);
  return m;
}

std::vector<std::pair<int, Bytes>> AskTimed(CDeviceModel& m, const Bytes& request) {
  std::vector<std::pair<int, Bytes>> out;
  for (const auto& a : m.HandleRequest(request.data(), request.size())) {
    if (a.kind == ActionKind::kSend) out.emplace_back(a.delayMs, a.bytes);
  }
  return out;
}

TEST(DeviceModel, AnswersEveryRequestByteForByte) {
  CDeviceModel m;
  EXPECT_EQ(Ask(m, {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}),
            (std::vector<Bytes>{
                {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x74, 0x00, 0x02, 0x00, '0', '1', '1', '0', 0xF7}}));
  EXPECT_EQ(Ask(m, {0xF0, 0x52, 0x00, 0x00, 0x12, 0x01, 0x00, 0xF7}), std::vector<Bytes>{kStatus0});
  // Erase before update mode is refused.
  EXPECT_EQ(Ask(m, {0xF0, 0x52, 0x00, 0x00, 0x0A, 0x00, 0x60, 0x6F, 0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
                    0xF7}),
            (std::vector<Bytes>{{0xF0, 0x52, 0x00, 0x00, 0x00, 0x02, 0xF7}}));
  EXPECT_EQ(Ask(m, {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7}), std::vector<Bytes>{kStatus0});
  EXPECT_EQ(Ask(m, {0xF0, 0x52, 0x00, 0x00, 0x0A, 0x00, 0x60, 0x6F, 0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
                    0xF7}),
            std::vector<Bytes>{kStatus0});
  // The main tag after erasing its last 4096 bytes reads FF FF FF FF, with its CRC.
  const auto read = Ask(m, {0xF0, 0x52, 0x00, 0x00, 0x60, 0x30, 0x7C, 0x7F, 0x6F, 0x01, 0x00, 0x04, 0x00,
                            0x00, 0x00, 0x00, 0xF7});
  ASSERT_EQ(read.size(), 1u);
  // F0 52 00 00 60 04 30 00 00 | count 04 00 | packed FF FF FF FF | CRC of FF FF FF FF (zip CRC
  // 0xFFFFFFFF, so JAMCRC 0) | F7
  EXPECT_EQ(read[0], (Bytes{0xF0, 0x52, 0x00, 0x00, 0x60, 0x04, 0x30, 0x00, 0x00, 0x04, 0x00,
                            0x78, 0x7F, 0x7F, 0x7F, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7}));
  const Bytes data = {1, 2, 3, 0x80, 0xFF};
  EXPECT_EQ(Ask(m, WriteBlock(0xC0000, data)), std::vector<Bytes>{kStatus0});
  EXPECT_EQ(Bytes(m.Flash().begin() + 0xC0000, m.Flash().begin() + 0xC0005), data);
  EXPECT_EQ(Ask(m, {0xF0, 0x52, 0x00, 0x00, 0x04, 0xF7}), std::vector<Bytes>{kStatus0});
}

TEST(DeviceModel, ReadBackOfAWrittenBlockAndTagsByDefault) {
  CDeviceModel m;
  EXPECT_EQ(m.Tag(kBootTagAddress), "0100");
  EXPECT_EQ(m.Tag(kMainTagAddress), "0100");
  Ask(m, {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7});
  Ask(m, {0xF0, 0x52, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
          0xF7});  // 256 at C0000
  Bytes data(256);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 3);
  ASSERT_EQ(Ask(m, WriteBlock(0xC0000, data)), std::vector<Bytes>{kStatus0});
  Bytes read(17);
  BuildReadMemory(read.data(), 0, 0xC0000, 256);
  const auto reply = Ask(m, read);
  ASSERT_EQ(reply.size(), 1u);
  const DeviceMessage parsed = ParseDeviceMessage(reply[0].data(), reply[0].size());
  ASSERT_FALSE(parsed.truncated);
  Bytes back(256);
  UnpackSeptets(back.data(), parsed.packed, PackedLength(256));
  EXPECT_EQ(back, data);
  // CRC-32 as the device computes it (reflected 0xEDB88320, start 0xFFFFFFFF, no final inversion)
  // of the bytes 0, 3, 6, … 765 mod 256: zlib's crc32 of them, inverted.
  EXPECT_EQ(parsed.crc, 0x5ED9D162u);
}

TEST(DeviceModel, AWriteBlockWithAWrongCrcIsNotStored) {
  CDeviceModel m;
  Ask(m, {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7});
  Bytes block = WriteBlock(0xC0000, {0x00, 0x00, 0x00, 0x00});
  block[block.size() - 6] ^= 0x01;  // a CRC septet
  const auto reply = Ask(m, block);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_NE(reply[0][5], 0x00);
  EXPECT_EQ(m.Flash()[0xC0000], 0xFF);
  EXPECT_EQ(m.Stats().crcErrors, 1);
}

TEST(DeviceModel, MalformedRequestsAreSurvived) {
  CDeviceModel m;
  const std::vector<Bytes> junk = {
      {},
      {0xF0},
      {0xF0, 0x52},
      {0xF0, 0x52, 0x00, 0x00, 0x02},  // write block cut after its command
      {0xF0, 0x52, 0x00, 0x00, 0x02, 0x00, 0x00, 0x30, 0x00, 0x00, 0x7F, 0x7F, 0xF7},  // n = 16383, no data
      {0xF0, 0x52, 0x00, 0x00, 0x0A, 0x00, 0xF7},                                      // erase cut short
      {0xF0, 0x52, 0x00, 0x00, 0x60, 0x30, 0x7F, 0x7F, 0x7F, 0x7F, 0x0F, 0x7F, 0x7F, 0x7F, 0x7F, 0x0F,
       0xF7},  // read 4 GiB at 4 GiB
      {0x90, 0x3C, 0x7F},
  };
  for (const auto& j : junk) m.HandleRequest(j.data(), j.size());
  EXPECT_EQ(m.Log().size(), junk.size());
  // Still answers the next request.
  EXPECT_EQ(Ask(m, {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}).size(), 1u);
}

TEST(DeviceModel, FaultInjectionIsDeterministicForASeed) {
  auto run = [](std::uint64_t seed) {
    SimConfig c;
    c.seed = seed;
    c.ackDropRate = 0.2;
    c.ackNakRate = 0.2;
    c.ackDuplicateRate = 0.2;
    c.ackLateRepeatRate = 0.2;
    c.lostRequestRate = 0.2;
    CDeviceModel m(c);
    Ask(m, {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7});
    std::string trace;
    for (std::uint32_t b = 0; b < 200; ++b) {
      const auto r = Ask(m, WriteBlock(0xC0000 + 256 * b, Bytes(256, 0x00)));
      trace += std::to_string(r.size()) + (r.empty() ? "" : std::to_string(r[0][5])) + ",";
    }
    return trace;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

// Every fault at once, by rate and on chosen blocks, over 30 blocks sent twice each: what befell
// each attempt, as it befell it under seed 7 since the faults were first given a seed. A run of the
// simulator replays from its seed only while the faults draw in this order.
TEST(DeviceModel, ASeedReplaysTheSameFaults) {
  SimConfig c;
  c.seed = 7;
  c.ackDropRate = c.ackNakRate = c.ackDuplicateRate = c.ackDelayRate = 0.1;
  c.ackShortRate = 0.5;  // a short acknowledgement spends no chosen block: 22 to 29 are doubled later
  c.ackLateRepeatRate = c.lostRequestRate = 0.1;
  c.strayIdentityRate = 0.05;
  c.dropBlocks = {3, 20};
  c.nakBlocks = {5, 20};
  c.duplicateBlocks = {7, 20, 22, 23, 24, 25, 26, 27, 28, 29};
  c.delayBlocks = {9, 21};
  c.lateRepeatBlocks = {11, 21};
  c.lostRequestBlocks = {13, 21};
  c.strayIdentityBlocks = {15, 21};
  c.refuseBlocks = {17};
  CDeviceModel m = InUpdateMode(c);
  std::string fates;
  for (std::uint32_t b = 0; b < 30; ++b) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      Ask(m, Block(b));
      fates += FateLetter(m.Log().back().fate);
    }
  }
  EXPECT_EQ(fates, "SSSDXRDSDSNSNXUNSXDUSSXXSSXSNSSSXRNNSSSSNSXLXSSUUNUSRSUNSUSD");
}

TEST(DeviceModel, ChosenFaults) {
  SimConfig c;
  c.compatibilityAnswer = 100;
  c.family = 3;
  c.restartsRequired = 1;
  c.busyEraseReplies = 2;
  CDeviceModel m(c);
  EXPECT_EQ(Ask(m, {0xF0, 0x52, 0x00, 0x00, 0x12, 0x01, 0x00, 0xF7})[0][5], 100);
  EXPECT_EQ(Ask(m, {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7})[0][6], 3);
  const auto restart = m.HandleRequest(kUpdateModeRequest.data(), kUpdateModeRequest.size());
  ASSERT_EQ(restart.size(), 2u);
  EXPECT_EQ(restart[0].bytes[5], 11);
  EXPECT_EQ(restart[1].kind, ActionKind::kRestart);
  m.OnRestarted();
  EXPECT_EQ(Ask(m, {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7}), std::vector<Bytes>{kStatus0});
  const auto erase = Ask(
      m, {0xF0, 0x52, 0x00, 0x00, 0x0A, 0x00, 0x60, 0x6F, 0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0xF7});
  ASSERT_EQ(erase.size(), 3u);
  EXPECT_EQ(erase[0][5], 1);
  EXPECT_EQ(erase[1][5], 1);
  EXPECT_EQ(erase[2][5], 0);
}

TEST(DeviceModel, LateRepeatGoesOutAheadOfTheNextRequestsAnswer) {
  SimConfig c;
  c.latencyMs = 3;
  c.lateRepeatBlocks = {5};
  CDeviceModel m = InUpdateMode(c);
  // Block 5's own answer is a single acknowledgement; its repeat waits for the next request and
  // leaves at once when it arrives, before that request's answer (which keeps its latency).
  EXPECT_EQ(AskTimed(m, Block(5)), (std::vector<std::pair<int, Bytes>>{{3, kStatus0}}));
  EXPECT_EQ(AskTimed(m, Block(6)), (std::vector<std::pair<int, Bytes>>{{0, kStatus0}, {3, kStatus0}}));
  EXPECT_EQ(AskTimed(m, Block(7)), (std::vector<std::pair<int, Bytes>>{{3, kStatus0}}));
  // A chosen block is repeated on its first attempt only.
  EXPECT_EQ(Ask(m, Block(5)).size(), 1u);
  EXPECT_EQ(Ask(m, Block(8)).size(), 1u);
  EXPECT_EQ(m.Stats().acksRepeatedLate, 1);
  EXPECT_EQ(m.Stats().blocksStored, 5);
  const auto& log = m.Log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1].fate, RequestFate::kAckRepeatedLate);
  EXPECT_EQ(log[2].fate, RequestFate::kStored);
  EXPECT_EQ(log[2].lateRepeatOfBlock, 5);
  for (std::size_t i : {0u, 1u, 3u, 4u, 5u}) EXPECT_EQ(log[i].lateRepeatOfBlock, -1) << i;
}

TEST(DeviceModel, LateRepeatWaitsForARequestThatArrivesAndDiesWithARestart) {
  SimConfig c;
  c.lateRepeatBlocks = {0, 2};
  c.lostRequestBlocks = {1};
  CDeviceModel m = InUpdateMode(c);
  EXPECT_EQ(Ask(m, Block(0)), std::vector<Bytes>{kStatus0});
  EXPECT_EQ(Ask(m, Block(1)), std::vector<Bytes>{});  // lost: the device never heard it
  // The resent block is the next request to arrive: the repeat of block 0 goes out ahead of it.
  EXPECT_EQ(Ask(m, Block(1)), (std::vector<Bytes>{kStatus0, kStatus0}));
  EXPECT_EQ(m.Log().back().lateRepeatOfBlock, 0);
  // It goes out ahead of whatever request comes next, not only a Write Block.
  EXPECT_EQ(Ask(m, Block(2)), std::vector<Bytes>{kStatus0});
  EXPECT_EQ(Ask(m, kFinish), (std::vector<Bytes>{kStatus0, kStatus0}));
  EXPECT_EQ(m.Log().back().lateRepeatOfBlock, 2);
  EXPECT_EQ(m.Stats().acksRepeatedLate, 2);
  // A restart empties the link: a repeat still held when the device restarts never arrives.
  c.lateRepeatBlocks = {3};
  CDeviceModel r(c);
  Ask(r, kUpdateMode);
  Ask(r, Block(3));
  r.OnRestarted();
  EXPECT_EQ(Ask(r, kIdentity).size(), 1u);
  EXPECT_EQ(r.Stats().acksRepeatedLate, 1);
}

TEST(DeviceModel, ALostWriteBlockIsNeitherStoredNorAnswered) {
  struct Case {
    const char* name;
    double rate;
    std::set<std::uint32_t> blocks;
    std::string answered;  // per block 0..3 on its first attempt: '1' answered, '0' lost
  };
  const std::vector<Case> cases = {
      {"chosen blocks", 0, {1, 3}, "1010"},
      {"every block", 1.0, {}, "0000"},
      {"none", 0, {}, "1111"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SimConfig c;
    c.lostRequestRate = k.rate;
    c.lostRequestBlocks = k.blocks;
    CDeviceModel m = InUpdateMode(c);
    std::string answered;
    long lost = 0;
    for (std::uint32_t b = 0; b < 4; ++b) {
      const auto reply = Ask(m, Block(b));
      answered += reply.empty() ? '0' : '1';
      const bool stored = m.Flash()[kMainRegionAddress + kBlockBytes * b] == static_cast<std::uint8_t>(b);
      EXPECT_EQ(stored, !reply.empty()) << b;
      EXPECT_EQ(m.Log().back().fate, reply.empty() ? RequestFate::kLost : RequestFate::kStored) << b;
      lost += reply.empty() ? 1 : 0;
    }
    EXPECT_EQ(answered, k.answered);
    EXPECT_EQ(m.Stats().requestsLost, lost);
    EXPECT_EQ(m.Log().size(), 5u);  // a lost request is still in the log, as seen and lost
  }
  // A chosen block is lost on its first attempt only: the resend arrives.
  SimConfig c;
  c.lostRequestBlocks = {2};
  CDeviceModel m = InUpdateMode(c);
  EXPECT_TRUE(Ask(m, Block(2)).empty());
  EXPECT_EQ(Ask(m, Block(2)), std::vector<Bytes>{kStatus0});
  EXPECT_EQ(m.Flash()[kMainRegionAddress + kBlockBytes * 2], 2);
}

// A lossy link loses messages of every kind, each way: a lost request is neither carried out nor
// answered; a lost answer leaves what the request did done.
TEST(DeviceModel, ALossyLinkLosesRequestsAndAnswersOfEveryKind) {
  SimConfig c;
  c.messageLossRate = 0.5;
  c.seed = 7;
  CDeviceModel m = InUpdateMode(c);
  long stored = 0, answered = 0;
  for (std::uint32_t b = 0; b < 64; ++b) {
    const bool ack = !Ask(m, Block(b)).empty();
    const bool isStored = m.Flash()[kMainRegionAddress + kBlockBytes * b] == static_cast<std::uint8_t>(b);
    EXPECT_TRUE(isStored || !ack) << "an answer for a block never stored: " << b;
    stored += isStored ? 1 : 0;
    answered += ack ? 1 : 0;
  }
  for (int i = 0; i < 64; ++i) answered += Ask(m, kIdentity).empty() ? 0 : 1;
  const SimStats& s = m.Stats();
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, 64);
  EXPECT_GT(s.messagesLostIn, 64 - stored);  // Identity Requests lost too
  EXPECT_GT(s.messagesLostOut, 0);
  // Every request that reached the device was answered, or its answer was lost.
  EXPECT_EQ(answered + s.messagesLostOut + s.messagesLostIn, 128);
}

TEST(DeviceModel, ChosenBlocksAreRefusedOnTheFirstAttemptOrOnEvery) {
  struct Case {
    const char* name;
    bool everyAttempt;
    std::string answers;  // block 4's status on four attempts in a row
  };
  const std::vector<Case> cases = {
      {"first attempt", false, "1000"},
      {"every attempt", true, "1111"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SimConfig c;
    (k.everyAttempt ? c.refuseBlocks : c.nakBlocks) = {4};
    CDeviceModel m = InUpdateMode(c);
    std::string answers;
    for (int i = 0; i < 4; ++i) {
      const auto reply = Ask(m, Block(4));
      ASSERT_EQ(reply.size(), 1u);
      answers += static_cast<char>('0' + reply[0][5]);
      EXPECT_EQ(m.Log().back().fate, reply[0][5] == 0 ? RequestFate::kStored : RequestFate::kRefused);
    }
    EXPECT_EQ(answers, k.answers);
    EXPECT_EQ(m.Stats().blocksNaked, std::count(answers.begin(), answers.end(), '1'));
    EXPECT_EQ(Ask(m, Block(5)), std::vector<Bytes>{kStatus0});  // only the chosen block
  }
}

TEST(DeviceModel, IdentityRequestsGoUnansweredOnlyInUpdateMode) {
  SimConfig c;
  c.noIdentityInUpdateMode = true;
  c.restartsRequired = 1;
  CDeviceModel m(c);
  // The step, then whether an Identity Request after it is answered.
  const std::vector<std::pair<Bytes, bool>> steps = {
      {{}, true},           {kUpdateMode, true},  // answered with 11: the device restarts first
      {kUpdateMode, false}, {Block(0), false},   {kFinish, true}, {kUpdateMode, false},
  };
  long unanswered = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i == 2) m.OnRestarted();  // the runner carries out the restart the 11 announced
    if (!steps[i].first.empty()) Ask(m, steps[i].first);
    const auto reply = Ask(m, kIdentity);
    EXPECT_EQ(reply.size(), steps[i].second ? 1u : 0u) << i;
    EXPECT_EQ(m.Log().back().fate, steps[i].second ? RequestFate::kNone : RequestFate::kUnanswered) << i;
    unanswered += steps[i].second ? 0 : 1;
  }
  EXPECT_EQ(m.Stats().identityUnanswered, unanswered);
  m.OnRestarted();
  EXPECT_EQ(Ask(m, kIdentity).size(), 1u);
}

TEST(DeviceModel, OnlyTheFirstIdentityRequestsInUpdateModeGoUnanswered) {
  struct Case {
    int unanswered;
    const char* answered;  // of five Identity Requests in update mode, 1 for each answered
  };
  for (const Case& k : {Case{0, "11111"}, Case{1, "01111"}, Case{2, "00111"}}) {
    SimConfig c;
    c.identityUnansweredInUpdateMode = k.unanswered;
    CDeviceModel m(c);
    // Before update mode every Identity Request is answered, and none counts.
    EXPECT_EQ(Ask(m, kIdentity).size(), 1u);
    Ask(m, kUpdateMode);
    std::string answered;
    for (int i = 0; i < 5; ++i) answered += Ask(m, kIdentity).empty() ? '0' : '1';
    EXPECT_EQ(answered, k.answered) << k.unanswered;
    EXPECT_EQ(m.Stats().identityUnanswered, k.unanswered);
  }
}

TEST(DeviceModel, EveryAcknowledgementDoubled) {
  // Right after the answer, or held until the next request arrives: either way each block is
  // acknowledged twice.
  struct Case {
    const char* name;
    double dupRate, lateRepeatRate;
    std::vector<std::size_t> perRequest;  // sends for blocks 0..2, then the Finish Update
  };
  const std::vector<Case> cases = {
      {"duplicate", 1.0, 0, {2, 2, 2, 1}},
      {"late repeat", 0, 1.0, {1, 2, 2, 2}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SimConfig c;
    c.ackDuplicateRate = k.dupRate;
    c.ackLateRepeatRate = k.lateRepeatRate;
    CDeviceModel m = InUpdateMode(c);
    std::vector<std::size_t> sizes;
    for (std::uint32_t b = 0; b < 3; ++b) {
      const auto reply = Ask(m, Block(b));
      for (const auto& r : reply) EXPECT_EQ(r, kStatus0);
      sizes.push_back(reply.size());
    }
    sizes.push_back(Ask(m, kFinish).size());
    EXPECT_EQ(sizes, k.perRequest);
    EXPECT_EQ(m.Stats().acksDuplicated + m.Stats().acksRepeatedLate, 3);
  }
}

}  // namespace
}  // namespace orva::sim
