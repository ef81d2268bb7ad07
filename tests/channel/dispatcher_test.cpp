#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "channel/updater_context.h"
#include "midi/loopback/loopback.h"
#include "protocol/messages.h"
#include "protocol/sysex_codec.h"
#include "tests/support/clock_thread.h"
#include "tests/support/one_device_system.h"

namespace orva {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes MemoryReply(const Bytes& data, std::uint8_t pos5 = 0x04, std::uint8_t pos6 = 0x30,
                  bool badCrc = false) {
  Bytes m = {0xF0, 0x52, 0x00, 0x00, 0x60, pos5, pos6, 0x00, 0x00, 0, 0};
  EncodeSeptets14(static_cast<std::uint32_t>(data.size()), &m[9]);
  Bytes packed(PackedLength(data.size()));
  PackSeptets(packed.data(), data.data(), data.size());
  m.insert(m.end(), packed.begin(), packed.end());
  std::uint8_t crc[5];
  EncodeSeptets32(ComputeCrc32(data.data(), data.size()) ^ (badCrc ? 1u : 0u), crc);
  m.insert(m.end(), crc, crc + 5);
  m.push_back(0xF7);
  return m;
}

struct Dispatch : ::testing::Test {
  std::shared_ptr<CLoopbackMidiSystem> system = std::make_shared<CLoopbackMidiSystem>();
  std::shared_ptr<CLoopbackDevice> device = system->AddDevice("ORVA T9:in", "ORVA T9:out");
  std::vector<Bytes> sent;
  std::mutex sentMutex;
  CUpdaterContext ctx{system};

  void SetUp() override {
    device->SetReceiver([this](const std::uint8_t* d, std::size_t n, bool) {
      std::lock_guard lock(sentMutex);
      sent.emplace_back(d, d + n);
    });
    ASSERT_TRUE(ctx.inPort.Open(system->InputPorts().at(0)));
    ASSERT_TRUE(ctx.outPort.Open(system->OutputPorts().at(0)));
    ctx.receiverRunning = 1;
  }
  // Delivers one device message and runs the dispatcher until the port has nothing more.
  void Feed(const Bytes& m) {
    ASSERT_TRUE(device->SendToHost(m.data(), m.size()));
    DispatchReplies(ctx);
  }
};

using AC = AnswerClass;

struct DispatchCase {
  const char* what;
  Bytes message;
  int statusAfter;  // replyStatus, starting from 77
  bool signalled;
  Bytes answerSent;          // what the host sends back on its own, if anything
  int readCountAfter;        // starting from 0
  AC waiting = AC::kStatus;  // the answer the request now waiting expects
  bool refusable = false;    // whether a non-zero Status Reply refuses that request
  std::uint32_t asked = 4;   // the byte count a waiting read asked for
};

TEST_F(Dispatch, EveryDeviceMessageAsATable) {
  const Bytes ack = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
  const Bytes hostId(kHostIdentityReplyMessage.begin(), kHostIdentityReplyMessage.end());
  const Bytes identityReply = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x74, 0x00,
                               0x02, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7};
  const Bytes status0 = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
  const Bytes status3 = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x03, 0xF7};
  const Bytes success = {0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7};
  const DispatchCase cases[] = {
      {"status 0", status0, 0, true, {}, 0},
      {"status 11", {0xF0, 0x52, 0x00, 0x00, 0x00, 0x0B, 0xF7}, 11, true, {}, 0},
      {"status 100, other device byte", {0xF0, 0x52, 0x11, 0x22, 0x00, 0x64, 0xF7}, 100, true, {}, 0},
      {"notification 01", {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7}, 77, false, ack, 0},
      {"notification 04", {0xF0, 0x52, 0x00, 0x00, 0x04, 0xF7}, 77, false, ack, 0},
      {"notification 05", {0xF0, 0x52, 0x00, 0x00, 0x05, 0xF7}, 77, false, ack, 0},
      {"success", success, 0, true, {}, 0},
      {"memory data, good CRC", MemoryReply({0x30, 0x31, 0x30, 0x30}), 0, true, {}, 4, AC::kMemoryData},
      {"memory data, bad CRC",
       MemoryReply({0x30, 0x31, 0x30, 0x30}, 0x04, 0x30, true),
       1,
       true,
       {},
       0,
       AC::kMemoryData},
      // A reply answers only the read of its own count: a copy of the read before, a reply that came
      // late, is another read's.
      {"memory data, count 0", MemoryReply({}), 77, false, {}, 0, AC::kMemoryData},
      {"memory data of another count than asked",
       MemoryReply({1, 2, 3, 4}),
       77,
       false,
       {},
       0,
       AC::kMemoryData,
       false,
       8},
      {"memory data, 05 at position 5",
       {0xF0, 0x52, 0x00, 0x00, 0x60, 0x05, 0xF7},
       77,
       false,
       {},
       0,
       AC::kMemoryData},
      {"memory data, position 6 not 30",
       MemoryReply({1, 2, 3, 4}, 0x04, 0x31),
       77,
       false,
       {},
       0,
       AC::kMemoryData},
      {"info", {0xF0, 0x52, 0x00, 0x00, 0x64, 0x45, 0x00, 0xF7}, 0, true, {}, 0},
      {"64 not info", {0xF0, 0x52, 0x00, 0x00, 0x64, 0x10, 0xF7}, 77, false, {}, 0},
      {"identity request from the device", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, 77, false, hostId, 0},
      {"identity reply, any maker",
       {0xF0, 0x7E, 0x05, 0x06, 0x02, 0x41, 0x74, 0x00, 0x02, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7},
       0,
       true,
       {},
       0,
       AC::kIdentity},
      // Another program asked the device who it is, or an earlier Identity Request is answered late.
      {"identity reply while another request waits", identityReply, 77, false, {}, 0},
      {"identity reply while a read waits", identityReply, 77, false, {}, 0, AC::kMemoryData, true},
      {"status 0 while an identity request waits", status0, 77, false, {}, 0, AC::kIdentity, true},
      // Identification and the version reads take a non-zero status as the device's refusal.
      {"status 3 refuses an identity request", status3, 3, true, {}, 0, AC::kIdentity, true},
      {"status 3 refuses a version read", status3, 3, true, {}, 0, AC::kMemoryData, true},
      // During the write a Status Reply is a late answer to a block, never a refusal.
      {"status 3 while a resynchronisation waits", status3, 77, false, {}, 0, AC::kIdentity},
      {"status 3 while a read-back waits", status3, 77, false, {}, 0, AC::kMemoryData},
      {"success while a read waits", success, 77, false, {}, 0, AC::kMemoryData, true},
      {"memory data while a write block waits", MemoryReply({1, 2, 3, 4}), 77, false, {}, 0},
      {"unknown maker command", {0xF0, 0x52, 0x00, 0x00, 0x33, 0xF7}, 77, false, {}, 0},
      {"universal, not general information", {0xF0, 0x7E, 0x00, 0x07, 0x02, 0xF7}, 77, false, {}, 0},
      {"truncated status", {0xF0, 0x52, 0x00, 0x00, 0x00}, 1, true, {}, 0},
      {"truncated status refuses an identity request",
       {0xF0, 0x52, 0x00, 0x00, 0x00},
       1,
       true,
       {},
       0,
       AC::kIdentity,
       true},
      {"truncated identity reply", {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x74}, 1, true, {}, 0, AC::kIdentity},
      {"memory data whose count runs past the message",
       {0xF0, 0x52, 0x00, 0x00, 0x60, 0x04, 0x30, 0x00, 0x00, 0x7F, 0x7F, 0x00, 0xF7},
       1,
       true,
       {},
       0,
       AC::kMemoryData,
       false,
       0x3FFF},
      {"memory data larger than the read buffer",
       MemoryReply(Bytes(kReadBufferBytes + 1, 0xAB)),
       1,
       true,
       {},
       0,
       AC::kMemoryData,
       false,
       kReadBufferBytes + 1},
      {"just F0", {0xF0}, 77, false, {}, 0},
  };
  for (const auto& c : cases) {
    ctx.replyStatus = 77;
    ctx.readCount = 0;
    ctx.replyEvent.Reset();
    {
      std::lock_guard lock(sentMutex);
      sent.clear();
    }
    ctx.channel.Expect(c.waiting, c.refusable ? AnswerRule::kRefusable : AnswerRule::kOne,
                       c.waiting == AC::kMemoryData ? c.asked : 0);
    Feed(c.message);
    EXPECT_EQ(ctx.replyStatus, c.statusAfter) << c.what;
    EXPECT_EQ(ctx.replyEvent.Wait(CClock(), 0), c.signalled) << c.what;
    EXPECT_EQ(ctx.readCount, c.readCountAfter) << c.what;
    std::lock_guard lock(sentMutex);
    if (c.answerSent.empty()) {
      EXPECT_TRUE(sent.empty()) << c.what;
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.what;
      EXPECT_EQ(sent[0], c.answerSent) << c.what;
    }
  }
}

TEST_F(Dispatch, IdentityAndReadValuesReachTheContext) {
  ctx.channel.Expect(AC::kIdentity);
  Feed({0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x74, 0x00, 0x02, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7});
  EXPECT_EQ(ctx.deviceFamily, 116);
  EXPECT_EQ(ctx.deviceModel, 2);
  ctx.channel.Expect(AC::kMemoryData, AnswerRule::kOne, 4);
  // Two good replies to two reads append one after the other.
  Feed(MemoryReply({1, 2, 3, 4}));
  ctx.channel.Expect(AC::kMemoryData, AnswerRule::kOne, 2);
  Feed(MemoryReply({5, 6}));
  EXPECT_EQ(ctx.readCount, 6);
  std::uint8_t got[6];
  ASSERT_TRUE(ctx.CopyRead(got, 6));
  EXPECT_EQ(Bytes(got, got + 6), (Bytes{1, 2, 3, 4, 5, 6}));
  std::uint8_t more[7];
  EXPECT_FALSE(ctx.CopyRead(more, 7));
}

TEST_F(Dispatch, AnAnswerThatArrivedBeforeTheRequestCompletesNoWait) {
  Feed({0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7});
  ctx.replyEvent.Reset();
  const Bytes late = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x05, 0xF7};
  ASSERT_TRUE(device->SendToHost(late.data(), late.size()));
  ctx.channel.Expect(AC::kStatus);  // the request leaves after that answer had arrived
  const auto extra = ctx.channel.Account().Doubts();
  DispatchReplies(ctx);
  EXPECT_FALSE(ctx.replyEvent.Wait(CClock(), 0));
  EXPECT_EQ(ctx.replyStatus, 0);
  EXPECT_EQ(ctx.channel.Account().Doubts(), extra + 1);
  // A second answer to one request is counted too, and completes nothing: not this wait, and not
  // the wait of the request after it.
  const auto surplus = ctx.channel.Account().surplus;
  Feed({0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7});
  EXPECT_TRUE(ctx.replyEvent.Wait(CClock(), 0));
  Feed({0xF0, 0x52, 0x00, 0x00, 0x00, 0x07, 0xF7});
  EXPECT_EQ(ctx.channel.Account().Doubts(), extra + 2);
  EXPECT_EQ(ctx.channel.Account().surplus, surplus + 1);
  EXPECT_FALSE(ctx.replyEvent.Wait(CClock(), 0));
  EXPECT_EQ(ctx.replyStatus, 0);
}

TEST_F(Dispatch, AnAnswerOfTheOtherClassPutsTheOrderInDoubt) {
  const Bytes identity = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x74, 0x00,
                          0x05, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7};
  const Bytes ok = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
  ctx.channel.Expect(AC::kStatus);  // a Write Block waits
  const auto extra = ctx.channel.Account().Doubts();
  Feed(identity);
  EXPECT_FALSE(ctx.replyEvent.Wait(CClock(), 0));
  EXPECT_EQ(ctx.deviceModel, 0);  // a stray leaves the identity as it was
  EXPECT_EQ(ctx.channel.Account().Doubts(), extra + 1);
  Feed(ok);  // the block's own answer still completes its wait
  EXPECT_TRUE(ctx.replyEvent.Wait(CClock(), 0));
  ctx.channel.Expect(AC::kIdentity);  // an Identity Request waits
  Feed(ok);
  EXPECT_FALSE(ctx.replyEvent.Wait(CClock(), 0));
  EXPECT_EQ(ctx.channel.Account().Doubts(), extra + 2);
  Feed(identity);
  EXPECT_TRUE(ctx.replyEvent.Wait(CClock(), 0));
  EXPECT_EQ(ctx.deviceModel, 5);
}

// One device whose output takes nothing until it is interrupted, as a MIDI system whose cycle has
// stopped: an automatic answer keeps the receiver inside its evaluation for as long as the test
// wants.
class CHeldOutputSystem : public test::COneDeviceSystem {
 public:
  explicit CHeldOutputSystem(CClock clock) : COneDeviceSystem(std::move(clock), 65536) {}

  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort&) override {
    return std::make_unique<Out>(*this);
  }
  // A send waits inside the output now.
  bool Holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  // Runs on the interrupting thread before the held send is let go (set before any thread starts).
  std::function<void()> onInterrupt;

 private:
  struct Out : IMidiOutConnection {
    explicit Out(CHeldOutputSystem& s) : system(s) {}
    bool Send(const std::uint8_t*, std::size_t) override {
      std::unique_lock lock(system.mutex_);
      system.holding_ = true;
      system.clock_.Wait(lock, system.cv_, [&] { return system.interrupted_; });
      system.holding_ = false;
      return false;
    }
    void Interrupt() override {
      if (system.onInterrupt) system.onInterrupt();
      {
        std::lock_guard lock(system.mutex_);
        system.interrupted_ = true;
      }
      system.cv_.notify_all();
    }
    CHeldOutputSystem& system;
  };

  std::condition_variable cv_;
  bool holding_ = false;
  bool interrupted_ = false;
};

TEST(Abort, StopsTheReceiverBefore255AndWakesTheWaiter) {
  CClock clock = CClock::Manual();
  auto system = std::make_shared<CHeldOutputSystem>(clock);
  CUpdaterContext ctx(system, clock);
  ASSERT_TRUE(ctx.inPort.Open(system->InputPorts().at(0)));
  ASSERT_TRUE(ctx.outPort.Open(system->OutputPorts().at(0)));
  ctx.replyStatus = 77;
  std::atomic<int> statusWhileInside{-1};
  system->onInterrupt = [&] {
    if (statusWhileInside < 0) statusWhileInside = ctx.replyStatus.load();
  };
  ctx.channel.Expect(AC::kStatus);
  ctx.StartReceiver();
  // The device tells of something: the receiver acknowledges it, and stays inside that answer. A
  // Status Reply waits behind it.
  system->SendToHost({0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7});
  system->SendToHost({0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7});
  // A procedure waits for its answer, with no deadline: only a signal ends the wait.
  std::atomic<int> seen{-1};
  test::CClockThread waiter(
      clock,
      [&] {
        if (ctx.replyEvent.Wait(clock, CClock::TimePoint::max())) seen = ctx.replyStatus.load();
      },
      [&] { ctx.replyEvent.Set(); });
  ASSERT_TRUE(clock.ManualTime()->WaitIdle());
  ASSERT_TRUE(system->Holding()) << "the receiver is not inside its answer";
  ASSERT_EQ(seen, -1);

  ctx.Abort();
  // Checked where it can still go wrong: while the receiver was inside an evaluation, nothing of
  // the abort's outcome may show.
  EXPECT_EQ(statusWhileInside, 77) << "255 was written while the receiver could still overwrite it";
  ASSERT_TRUE(clock.ManualTime()->WaitIdle());
  EXPECT_TRUE(waiter.Done()) << "the abort did not wake the waiter";
  EXPECT_EQ(seen, kReplyStatusClosing);
  EXPECT_EQ(ctx.replyStatus, kReplyStatusClosing);
  EXPECT_EQ(ctx.inPort.QueuedCount(), 1u) << "the receiver went on after the abort";
  EXPECT_FALSE(ctx.inPort.IsOpen());
  EXPECT_FALSE(ctx.outPort.IsOpen());
}

}  // namespace
}  // namespace orva
