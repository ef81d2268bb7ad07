// A MIDI system whose process cycle has stopped: a send waits for room that never comes. Closing
// the port, or aborting the updater, must end that wait at once rather than after the send's bound.
// Everything runs on a manual clock, so no result depends on the machine's speed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "channel/updater_context.h"
#include "midi/jack/port_queues.h"
#include "midi/midi_ports.h"
#include "protocol/messages.h"
#include "tests/support/clock_thread.h"
#include "tests/support/one_device_system.h"

namespace orva {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::CClockThread;

// One device, "ORVA T9", whose output queues into a COutQueue that no cycle drains.
class CStalledSystem : public test::COneDeviceSystem {
 public:
  explicit CStalledSystem(CClock clock) : COneDeviceSystem(std::move(clock), COutQueue::kSlotBytes) {}

  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort&) override {
    std::lock_guard lock(mutex_);
    queue_ = std::make_shared<COutQueue>(clock_);
    return std::make_unique<Out>(queue_);
  }
  MidiLinkCounters OutCounters() {
    std::lock_guard lock(mutex_);
    return queue_ ? queue_->Counters() : MidiLinkCounters{};
  }

 private:
  struct Out : IMidiOutConnection {
    explicit Out(std::shared_ptr<COutQueue> q) : queue(std::move(q)) {}
    bool Send(const std::uint8_t* data, std::size_t length) override { return queue->Push(data, length); }
    void Interrupt() override { queue->Interrupt(); }
    std::shared_ptr<COutQueue> queue;
  };

  std::shared_ptr<COutQueue> queue_;
};

const Bytes kMessage = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};

struct StalledOutput : ::testing::Test {
  CClock clock = CClock::Manual();
  std::shared_ptr<CStalledSystem> system = std::make_shared<CStalledSystem>(clock);

  // Sends until the output's ring is full.
  void FillRing(CMidiOutPort& out) {
    for (std::size_t i = 0; i < COutQueue::kSlots; ++i)
      ASSERT_TRUE(out.SendSysEx(kMessage.data(), kMessage.size()));
  }
  // True once every thread of the test has returned or rests on the clock; a thread that is
  // blocked elsewhere (on the port's lock) keeps it false.
  bool Settled() { return clock.ManualTime()->WaitIdle(std::chrono::seconds(10)); }
};

TEST_F(StalledOutput, CloseEndsAWaitingSendAtOnce) {
  CMidiOutPort out(system);
  ASSERT_TRUE(out.Open(CStalledSystem::kOutPort));
  FillRing(out);
  std::atomic<int> sent{-1};
  CClockThread sender(clock, [&] { sent = out.SendSysEx(kMessage.data(), kMessage.size()) ? 1 : 0; });
  ASSERT_TRUE(Settled());
  ASSERT_EQ(sent, -1) << "the send did not wait for room";

  CClockThread closer(clock, [&] { out.Close(); });
  // Checked first, and the test ends here if not: what follows takes the port's lock.
  ASSERT_TRUE(Settled()) << "Close waits for the send's bound";
  EXPECT_TRUE(closer.Done());
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(system->OutCounters().refused, 1u);
}

TEST_F(StalledOutput, AbortEndsAReceiverThatWaitsToAnswerTheDevice) {
  CUpdaterContext ctx(system, clock);
  ASSERT_TRUE(ctx.inPort.Open(CStalledSystem::kInPort));
  ASSERT_TRUE(ctx.outPort.Open(CStalledSystem::kOutPort));
  FillRing(ctx.outPort);
  ctx.StartReceiver();
  // The device asks who the host is; the receiver answers at once, into the full ring.
  system->SendToHost(Bytes(kIdentityRequestMessage.begin(), kIdentityRequestMessage.end()));
  ASSERT_TRUE(Settled());
  ASSERT_EQ(ctx.inPort.QueuedCount(), 1u) << "the receiver is not inside its answer";

  CClockThread aborter(clock, [&] { ctx.Abort(); });
  ASSERT_TRUE(Settled()) << "Abort waits for the receiver's send to run out";
  EXPECT_TRUE(aborter.Done());
  EXPECT_EQ(ctx.replyStatus, kReplyStatusClosing);
  EXPECT_FALSE(ctx.outPort.IsOpen());
  const auto c = system->OutCounters();
  EXPECT_EQ(c.queued, COutQueue::kSlots);
  EXPECT_EQ(c.refused, 1u);
}

}  // namespace
}  // namespace orva
