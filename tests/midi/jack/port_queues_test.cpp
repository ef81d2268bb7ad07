// The halves of a JACK port that do not need a server: the queue a sender fills for the process
// cycle, and the queue the cycle fills for delivery. The tests play the process cycle themselves;
// the sends' time runs on a manual clock.
#include "midi/jack/port_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "tests/support/clock_thread.h"
#include "tests/support/sysex_bytes.h"

namespace orva {
namespace {

using std::chrono::milliseconds;
using test::Bytes;
using test::CClockThread;
using test::SysEx;

// One process cycle: the port's buffer takes whole messages while its capacity lasts. The senders
// are woken as the client's delivering thread wakes them: when the cycle says that one waits.
std::vector<Bytes> RunCycle(COutQueue& q, std::size_t capacity) {
  std::vector<Bytes> written;
  std::size_t used = 0;
  const bool sendersWait = q.Drain([&](std::size_t n) -> std::uint8_t* {
    if (used + n > capacity) return nullptr;
    used += n;
    written.emplace_back(n, 0xEE);  // what the queue does not fill in stays visible
    return written.back().data();
  });
  if (sendersWait) q.WakeSenders();
  return written;
}

// Fills the ring: message i carries tag i.
std::vector<Bytes> Fill(COutQueue& q) {
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < COutQueue::kSlots; ++i) {
    sent.push_back(SysEx(8, static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(q.Push(sent.back().data(), sent.back().size())) << "message " << i;
  }
  return sent;
}

// A Push on a thread of its own; result stays kPending until it returned.
struct Sender {
  static constexpr int kPending = -1;
  Sender(COutQueue& q, const CClock& clock, Bytes message)
      : thread(
            clock, [this, &q, m = std::move(message)] { result = q.Push(m.data(), m.size()) ? 1 : 0; },
            [&q, time = clock.ManualTime()] {
              q.Interrupt();
              time->Advance(std::chrono::hours(1));
            }) {}
  std::atomic<int> result{kPending};
  CClockThread thread;
};

struct OutQueueTest : ::testing::Test {
  CClock clock = CClock::Manual();
  COutQueue q{clock};
  bool Idle() { return clock.ManualTime()->WaitIdle(); }
  void Advance(int ms) { clock.ManualTime()->Advance(milliseconds(ms)); }
};

TEST_F(OutQueueTest, ASendIntoAStalledCycleFailsAtItsBoundAndNotBefore) {
  Fill(q);
  Sender send(q, clock, SysEx(8, 0x40));
  ASSERT_TRUE(Idle());
  Advance(1900);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(send.result, Sender::kPending) << "gave up before " << kSendBoundMs << " ms";
  Advance(kSendBoundMs - 1900);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(send.result, 0) << "still waits, or took the message, with the cycle stalled";
  const auto c = q.Counters();
  EXPECT_EQ(c.queued, COutQueue::kSlots);
  EXPECT_EQ(c.refused, 1u);
  EXPECT_EQ(c.written, 0u);
}

TEST_F(OutQueueTest, InterruptFailsAWaitingSendAtOnceAndEveryLaterOne) {
  Fill(q);
  Sender send(q, clock, SysEx(8, 0x40));
  ASSERT_TRUE(Idle());
  q.Interrupt();
  ASSERT_TRUE(Idle());  // no time has passed on the clock
  EXPECT_EQ(send.result, 0);
  RunCycle(q, 1 << 20);  // room again, yet the port is done
  const Bytes later = SysEx(8, 0x41);
  EXPECT_FALSE(q.Push(later.data(), later.size()));
  EXPECT_EQ(q.Counters().refused, 2u);
}

TEST_F(OutQueueTest, CyclesWithoutABufferKeepEveryMessageAndAWaitingSendGoesInWhenACycleRuns) {
  const auto sent = Fill(q);
  const Bytes last = SysEx(8, 0x7F);
  Sender send(q, clock, last);
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(q.BufferUnavailable()) << "a sender waits";
  EXPECT_TRUE(q.BufferUnavailable());
  ASSERT_TRUE(Idle());
  EXPECT_EQ(send.result, Sender::kPending) << "a cycle without a buffer made room";

  // The next cycle with a buffer writes all of them, in order, and the waiting send gets in: in
  // this cycle already, when it is quick, or in the next.
  auto written = RunCycle(q, 1 << 20);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(send.result, 1);
  for (auto& m : RunCycle(q, 1 << 20)) written.push_back(std::move(m));
  auto expected = sent;
  expected.push_back(last);
  EXPECT_EQ(written, expected);

  const auto c = q.Counters();
  EXPECT_EQ(c.queued, COutQueue::kSlots + 1);
  EXPECT_EQ(c.written, COutQueue::kSlots + 1);
  EXPECT_EQ(c.unavailableBuffers, 2u);
  EXPECT_EQ(c.dropped, 0u);
  EXPECT_EQ(c.refused, 0u);
}

TEST_F(OutQueueTest, WhatACycleCannotHoldGoesInTheNextInOrderAndWhatNoCycleCanHoldIsDropped) {
  constexpr std::size_t kCycleBytes = 100;
  const Bytes a = SysEx(40, 1), b = SysEx(40, 2), c = SysEx(40, 3), d = SysEx(40, 4);
  const Bytes tooLong = SysEx(kCycleBytes + 1, 5);  // fits a slot, never a cycle
  const Bytes e = SysEx(90, 6);
  for (const Bytes* m : {&a, &b, &c, &tooLong, &d, &e}) ASSERT_TRUE(q.Push(m->data(), m->size()));

  EXPECT_EQ(RunCycle(q, kCycleBytes), (std::vector<Bytes>{a, b}));
  EXPECT_EQ(RunCycle(q, kCycleBytes), (std::vector<Bytes>{c}));  // the long one waits behind c
  EXPECT_EQ(RunCycle(q, kCycleBytes), (std::vector<Bytes>{d})) << "the long one blocks the queue";
  EXPECT_EQ(RunCycle(q, kCycleBytes), (std::vector<Bytes>{e}));
  EXPECT_EQ(RunCycle(q, kCycleBytes), std::vector<Bytes>{});

  const Bytes overQueue = SysEx(COutQueue::kMaxMessageBytes + 1, 7);
  EXPECT_FALSE(q.Push(overQueue.data(), overQueue.size())) << "longer than the queue carries";
  const auto counts = q.Counters();
  EXPECT_EQ(counts.queued, 6u);
  EXPECT_EQ(counts.written, 5u);
  EXPECT_EQ(counts.dropped, 1u);
  EXPECT_EQ(counts.refused, 1u);
  EXPECT_EQ(counts.unavailableBuffers, 0u);
}

// A Memory Data Reply to a Read Memory of 4,096 bytes, and one to the most a request may ask for.
constexpr std::size_t kReply4096 = 4699;
constexpr std::size_t kReplyLongest = 18740;

TEST_F(OutQueueTest, LongMessagesGoWholeAndInOrderAndOneThatWouldNotFitThisCycleWaitsWholeForTheNext) {
  const std::vector<Bytes> sent = {SysEx(7, 1), SysEx(kReply4096, 2),
                                   SysEx(7, 3), SysEx(kReplyLongest, 4),
                                   SysEx(7, 5), SysEx(COutQueue::kMaxMessageBytes, 6)};
  struct Case {
    const char* what;
    std::size_t cycleBytes;
    std::vector<std::size_t> perCycle;  // messages written in each cycle
  } cases[] = {
      // jackd2's MIDI port buffer takes 32,720 bytes in one event (any period), PipeWire's 32,736.
      {"a JACK server's buffer", 32720, {5, 1}},
      {"a smaller buffer", 20480, {3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    COutQueue queue{clock};
    queue.SetCycleBytes(c.cycleBytes);
    for (const auto& m : sent) ASSERT_TRUE(queue.Push(m.data(), m.size())) << m.size() << " bytes";
    std::vector<Bytes> written;
    for (std::size_t count : c.perCycle) {
      const auto cycle = RunCycle(queue, c.cycleBytes);
      EXPECT_EQ(cycle.size(), count);
      written.insert(written.end(), cycle.begin(), cycle.end());
    }
    EXPECT_EQ(written, sent);
    EXPECT_EQ(queue.Counters().written, sent.size());
    EXPECT_EQ(queue.Counters().dropped, 0u);
  }
}

TEST_F(OutQueueTest, AMessageLongerThanTheQueueOrACycleCarriesIsRefusedAtOnce) {
  EXPECT_EQ(q.MaxMessageBytes(), COutQueue::kMaxMessageBytes) << "before a cycle told";
  const Bytes tooLong = SysEx(COutQueue::kMaxMessageBytes + 1, 1);
  EXPECT_FALSE(q.Push(tooLong.data(), tooLong.size()));
  // A server whose port buffer takes less than the queue.
  q.SetCycleBytes(10000);
  EXPECT_EQ(q.MaxMessageBytes(), 10000u);
  const Bytes overCycle = SysEx(10001, 2), fits = SysEx(10000, 3);
  EXPECT_FALSE(q.Push(overCycle.data(), overCycle.size()));
  EXPECT_TRUE(q.Push(fits.data(), fits.size()));
  EXPECT_EQ(RunCycle(q, 10000), std::vector<Bytes>{fits});
  const auto c = q.Counters();
  EXPECT_EQ(c.refused, 2u);
  EXPECT_EQ(c.queued, 1u);
  EXPECT_EQ(c.written, 1u);
  EXPECT_EQ(c.dropped, 0u);
}

// --- incoming ------------------------------------------------------------------------------------

struct Delivered {
  Bytes bytes;
  bool moreFollows;
};

std::vector<Delivered> DeliverAll(CInQueue& q) {
  std::vector<Delivered> got;
  q.Deliver([&](const std::uint8_t* d, std::size_t n, bool more) { got.push_back({Bytes(d, d + n), more}); });
  return got;
}

std::vector<Bytes> BytesOf(const std::vector<Delivered>& got) {
  std::vector<Bytes> b;
  b.reserve(got.size());
  for (const auto& g : got) b.push_back(g.bytes);
  return b;
}

Bytes Join(std::initializer_list<Bytes> pieces) {
  Bytes all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// message cut into events of size bytes.
std::vector<Bytes> Pieces(const Bytes& message, std::size_t size) {
  std::vector<Bytes> events;
  for (std::size_t at = 0; at < message.size(); at += size)
    events.emplace_back(message.begin() + at, message.begin() + std::min(message.size(), at + size));
  return events;
}

TEST(InQueue, EventsQueuedInOneCycleArriveAsWholeMessagesInOrder) {
  const Bytes longSysEx = SysEx(3000, 0x11);  // three slots
  const Bytes data(2000, 0x22);               // two slots, inside a message split over events
  struct Case {
    const char* what;
    std::vector<Bytes> events;
    std::vector<Bytes> messages;
  } cases[] = {
      {"whole", {{0xF0, 0x52, 0x01, 0xF7}}, {{0xF0, 0x52, 0x01, 0xF7}}},
      {"split over three events",
       {{0xF0, 0x52, 0x01}, {0x02, 0x03}, {0x04, 0xF7}},
       {{0xF0, 0x52, 0x01, 0x02, 0x03, 0x04, 0xF7}}},
      {"longer than a slot", {longSysEx}, {longSysEx}},
      {"one slot and its end byte",
       {SysEx(CInQueue::kSlotBytes + 1, 0x12)},
       {SysEx(CInQueue::kSlotBytes + 1, 0x12)}},
      {"a long middle event", {{0xF0, 0x52}, data, {0xF7}}, {Join({{0xF0, 0x52}, data, {0xF7}})}},
      {"real-time byte inside",
       {{0xF0, 0x52, 0x01}, {0xF8}, {0x02, 0xF7}},
       {{0xF8}, {0xF0, 0x52, 0x01, 0x02, 0xF7}}},
      {"another status ends an unfinished one",
       {{0xF0, 0x52, 0x01}, {0x90, 0x3C, 0x7F}, {0xF0, 0x52, 0x02, 0xF7}},
       {{0x90, 0x3C, 0x7F}, {0xF0, 0x52, 0x02, 0xF7}}},
      {"a batch",
       {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}, {0xF0, 0x03, 0xF7}},
       {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}, {0xF0, 0x03, 0xF7}}},
      {"read replies between short messages",
       {SysEx(7, 1), SysEx(kReply4096, 2), SysEx(7, 3), SysEx(kReplyLongest, 4), SysEx(7, 5)},
       {SysEx(7, 1), SysEx(kReply4096, 2), SysEx(7, 3), SysEx(kReplyLongest, 4), SysEx(7, 5)}},
      {"the longest, in events of 256 bytes as a bridge of the ALSA sequencer sends it",
       Pieces(SysEx(CInQueue::kMaxMessageBytes, 6), 256),
       {SysEx(CInQueue::kMaxMessageBytes, 6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CInQueue q;
    for (const auto& e : c.events) ASSERT_TRUE(q.Push(e.data(), e.size()));
    const auto got = DeliverAll(q);
    EXPECT_EQ(BytesOf(got), c.messages);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].moreFollows, i + 1 < got.size()) << "message " << i << " of " << got.size();
    }
    EXPECT_EQ(q.Counters().received, c.messages.size());
    EXPECT_EQ(q.Counters().dropped, 0u);
  }
}

TEST(InQueue, TheStartOfAMessageStillArrivingDoesNotHoldBackTheOneBeforeIt) {
  CInQueue q;
  const Bytes reply = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
  const Bytes start = {0xF0, 0x52, 0x01}, end = {0x02, 0xF7};
  ASSERT_TRUE(q.Push(reply.data(), reply.size()));
  ASSERT_TRUE(q.Push(start.data(), start.size()));
  auto got = DeliverAll(q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, reply);
  EXPECT_FALSE(got[0].moreFollows) << "the reply would wait for a message that has not come";

  ASSERT_TRUE(q.Push(end.data(), end.size()));  // a later cycle
  got = DeliverAll(q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, Join({start, end}));
  EXPECT_FALSE(got[0].moreFollows);
}

TEST(InQueue, AnEventWithoutRoomIsDroppedWholeAndWhatComesNextArrivesIntact) {
  CInQueue q;
  const Bytes noteOn = {0x90, 0x3C, 0x7F};
  for (std::size_t i = 0; i + 1 < CInQueue::kSlots; ++i) ASSERT_TRUE(q.Push(noteOn.data(), noteOn.size()));
  const Bytes twoSlots = SysEx(CInQueue::kSlotBytes + 500, 0x33);
  EXPECT_FALSE(q.Push(twoSlots.data(), twoSlots.size())) << "one slot left";
  const Bytes next = {0xF0, 0x52, 0x03, 0xF7};
  EXPECT_TRUE(q.Push(next.data(), next.size())) << "a piece of the dropped event took the last slot";
  EXPECT_FALSE(q.Push(noteOn.data(), noteOn.size()));
  EXPECT_EQ(q.Counters().dropped, 2u);

  const auto got = DeliverAll(q);
  ASSERT_EQ(got.size(), CInQueue::kSlots);
  EXPECT_EQ(got.back().bytes, next);
  EXPECT_FALSE(got.back().moreFollows);
  EXPECT_EQ(q.Counters().received, CInQueue::kSlots);

  // Room again: the long event goes whole.
  ASSERT_TRUE(q.Push(twoSlots.data(), twoSlots.size()));
  EXPECT_EQ(BytesOf(DeliverAll(q)), std::vector<Bytes>{twoSlots});
}

TEST(InQueue, AMessageLongerThanTheQueueJoinsIsDroppedAndNoPieceOfItIsHandedOn) {
  const Bytes before = SysEx(7, 1), after = SysEx(9, 2);
  const Bytes tooLong = SysEx(CInQueue::kMaxMessageBytes + 1, 3);
  struct Case {
    const char* what;
    std::vector<Bytes> events;
  } cases[] = {
      {"in one event", {tooLong}},
      {"in events of 256 bytes", Pieces(tooLong, 256)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CInQueue q;
    std::vector<Bytes> got;
    auto push = [&](const Bytes& e) {
      ASSERT_TRUE(q.Push(e.data(), e.size()));
      // Delivered as it comes, over several wake-ups of the delivering thread.
      for (auto& m : BytesOf(DeliverAll(q))) got.push_back(std::move(m));
    };
    push(before);
    for (const auto& e : c.events) push(e);
    push(after);
    EXPECT_EQ(got, (std::vector<Bytes>{before, after}));
    EXPECT_EQ(q.Counters().dropped, 1u);
    EXPECT_EQ(q.Counters().received, 2u);
  }
}

TEST(InQueue, AMessageThatLostAnEventOnTheWayInIsDroppedAndNoPieceOfItIsHandedOn) {
  CInQueue q;
  const Bytes start = {0xF0, 0x52, 0x01}, middle = {0x04, 0x05}, lost = {0x06}, end = {0x07, 0xF7};
  const Bytes clock = {0xF8}, next = {0xF0, 0x52, 0x09, 0xF7};
  // Real-time bytes may come between the events of a System Exclusive message: they fill the ring.
  ASSERT_TRUE(q.Push(start.data(), start.size()));
  for (std::size_t i = 2; i < CInQueue::kSlots; ++i) ASSERT_TRUE(q.Push(clock.data(), clock.size()));
  ASSERT_TRUE(q.Push(middle.data(), middle.size()));
  EXPECT_FALSE(q.Push(lost.data(), lost.size())) << "the ring is full";
  EXPECT_EQ(DeliverAll(q).size(), CInQueue::kSlots - 2) << "the real-time bytes";

  ASSERT_TRUE(q.Push(end.data(), end.size()));
  ASSERT_TRUE(q.Push(next.data(), next.size()));
  EXPECT_EQ(BytesOf(DeliverAll(q)), std::vector<Bytes>{next}) << "the message without its lost piece went on";
  EXPECT_EQ(q.Counters().dropped, 1u);
}

}  // namespace
}  // namespace orva
