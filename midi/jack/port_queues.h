// The two halves of a JACK MIDI port that do not touch libjack: what a sender queues for the
// process cycle, and what the process cycle hands to the thread that delivers incoming messages.
// The cycle side never blocks and never allocates; the other side may wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "midi/bounded_send.h"
#include "midi/jack/message_ring.h"
#include "midi/midi_system.h"
#include "protocol/clock.h"

namespace orva {

// Messages from one sender to the process cycle. A message longer than a slot takes several.
class COutQueue {
 public:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kSlotBytes = 4096;
  static constexpr std::size_t kMaxMessageBytes = kLongestSysExBytes;

  // alive, when given, turns false when the server has gone: a waiting sender gives up at once.
  explicit COutQueue(CClock clock = CClock(), const std::atomic<bool>* alive = nullptr)
      : clock_(std::move(clock)), alive_(alive), ring_(kSlots, kSlotBytes) {}

  // Sender: queues one message. While the ring has no room for it, it waits, at most kSendBoundMs,
  // for a cycle to make room; false when that time ran out, when the message is longer than
  // MaxMessageBytes, or once Interrupt was called.
  bool Push(const std::uint8_t* data, std::size_t length);
  // Wakes a Push that waits now, at once, and makes every later one fail. Also after the server
  // has gone (alive turned false).
  void Interrupt();
  // The longest message queued: kMaxMessageBytes, or less when a cycle's empty buffer takes less.
  std::size_t MaxMessageBytes() const {
    const std::size_t cycle = cycleBytes_.load(std::memory_order_relaxed);
    return cycle != 0 && cycle < kMaxMessageBytes ? cycle : kMaxMessageBytes;
  }

  // Cycle: the longest event the port's buffer takes when empty, as the server says in this cycle.
  void SetCycleBytes(std::size_t bytes) { cycleBytes_.store(bytes, std::memory_order_relaxed); }
  // Cycle: writes the queued messages in order, each whole into the room reserve(length) returns
  // in the cycle's buffer, or nullptr when the buffer has no room left for it. What does not fit
  // stays queued, whole, for the next cycle; a message that does not fit even into an empty buffer
  // (queued before a cycle told how much one takes) can never go and is dropped, counted. True when
  // a sender waits: the caller has WakeSenders called outside the cycle.
  template <class Reserve>
  bool Drain(Reserve&& reserve) {
    bool first = true;
    CMessageRing::Slot slot{};
    while (ring_.Front(&slot)) {
      // Every piece of a message is queued once its first is.
      std::size_t pieces = 1, length = slot.length;
      for (CMessageRing::Slot next = slot; (next.flags & CMessageRing::kMore) != 0; ++pieces) {
        (void)ring_.Peek(pieces, &next);
        length += next.length;
      }
      std::uint8_t* room = reserve(length);
      if (room == nullptr) {
        if (!first) break;
        dropped_.fetch_add(1, std::memory_order_relaxed);
      } else {
        for (std::size_t i = 0; i < pieces; ++i) {
          CMessageRing::Slot piece{};
          (void)ring_.Peek(i, &piece);
          if (piece.length != 0) std::memcpy(room, piece.data, piece.length);
          room += piece.length;
        }
        written_.fetch_add(1, std::memory_order_relaxed);
      }
      ring_.Pop(pieces);
      first = false;
    }
    return SendersWait();
  }
  // Cycle: the port's buffer was not available in this cycle; everything queued waits for the next.
  // True when a sender waits, as for Drain: it looks whether the server has gone.
  bool BufferUnavailable() {
    unavailable_.fetch_add(1, std::memory_order_relaxed);
    return SendersWait();
  }
  // Not from the cycle, which may not wait for a lock: wakes the senders that wait for room.
  void WakeSenders();

  MidiLinkCounters Counters() const;

 private:
  // A sender counts itself waiting before it looks at the ring; the cycle looks at the count after
  // it made room. Both in one sequential order: a sender the cycle does not see waiting sees the
  // room.
  bool SendersWait() const { return waiting_.load() != 0; }

  bool Stopped() const { return interrupted_.load() || (alive_ != nullptr && !alive_->load()); }

  CClock clock_;
  const std::atomic<bool>* alive_;
  CMessageRing ring_;
  std::mutex mutex_;  // senders and their waker; never the cycle
  std::condition_variable cv_;
  std::atomic<int> waiting_{0};
  std::atomic<bool> interrupted_{false};
  std::atomic<std::size_t> cycleBytes_{0};  // 0 until a cycle told
  std::atomic<std::uint64_t> queued_{0}, written_{0}, dropped_{0}, unavailable_{0}, refused_{0};
};

// Messages from the process cycle to the delivering thread. An event longer than a slot takes
// several; a System Exclusive message split over several events is joined again on delivery, up to
// kMaxMessageBytes.
class CInQueue {
 public:
  static constexpr std::size_t kSlots = 512;
  static constexpr std::size_t kSlotBytes = 1024;
  static constexpr std::size_t kMaxMessageBytes = kLongestSysExBytes;

  CInQueue() : ring_(kSlots, kSlotBytes) {}

  // Cycle: queues one event as it came; false (counted) when there was no room for all of it.
  bool Push(const std::uint8_t* data, std::size_t length);
  // Cycle: events the server says were lost on their way into this cycle's buffer.
  void CountServerLosses(std::uint32_t events) {
    if (events != 0) serverLost_.fetch_add(events, std::memory_order_relaxed);
  }
  // Delivering thread: hands every complete message queued to callback, in order; a System
  // Exclusive message split over several events arrives whole. One that lost an event on the way
  // in, or grows longer than kMaxMessageBytes, is dropped, counted, and no piece of it is handed
  // on. moreFollows tells the callback that another message is already queued behind this one.
  void Deliver(const MidiInputCallback& callback);

  MidiLinkCounters Counters() const;

 private:
  CMessageRing ring_;
  bool lost_ = false;                // the cycle's: an event was dropped since the last one queued
  std::vector<std::uint8_t> sysex_;  // a System Exclusive message still arriving
  std::vector<std::uint8_t> held_;   // the latest complete message, until the next one is found
  bool inSysEx_ = false;
  std::atomic<std::uint64_t> received_{0}, dropped_{0}, serverLost_{0};
};

}  // namespace orva
