// The two halves of a JACK MIDI port that do not touch libjack: what a sender queues for the
// process cycle, and what the process cycle hands to the thread that delivers incoming messages.
// The cycle side never blocks and never allocates; the other side may wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "midi/jack/message_ring.h"
#include "midi/midi_system.h"
#include "protocol/clock.h"

namespace orva {

// Messages from one sender to the process cycle.
class COutQueue {
 public:
  static constexpr int kSendBoundMs = 2000;
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kSlotBytes = 4096;

  // alive, when given, turns false when the server has gone: a waiting sender gives up at once.
  explicit COutQueue(CClock clock = CClock(), const std::atomic<bool>* alive = nullptr)
      : clock_(std::move(clock)), alive_(alive), ring_(kSlots, kSlotBytes) {}

  // Sender: queues one message. While the ring is full it waits, at most kSendBoundMs, for a cycle
  // to make room; false when that time ran out, when the message is longer than a slot, or once
  // Interrupt was called.
  bool Push(const std::uint8_t* data, std::size_t length);
  // Wakes a Push that waits now, at once, and makes every later one fail. Also after the server
  // has gone (alive turned false).
  void Interrupt();

  // Cycle: writes the queued messages in order through write(data, length), which returns false
  // when the cycle's buffer has no room left. What does not fit stays queued for the next cycle;
  // a message that does not fit even into an empty buffer can never go and is dropped, counted.
  template <class Write>
  void Drain(Write&& write) {
    bool first = true;
    CMessageRing::Slot slot{};
    while (ring_.Front(&slot)) {
      if (!write(slot.data, slot.length)) {
        if (!first) break;
        dropped_.fetch_add(1, std::memory_order_relaxed);
      } else {
        written_.fetch_add(1, std::memory_order_relaxed);
      }
      ring_.Pop();
      first = false;
    }
    WakeSenders();
  }
  // Cycle: the port's buffer was not available in this cycle; everything queued waits for the next.
  void BufferUnavailable() {
    unavailable_.fetch_add(1, std::memory_order_relaxed);
    WakeSenders();
  }

  MidiLinkCounters Counters() const;

 private:
  // Never blocks: a sender that is about to wait when the lock is taken is woken in a later cycle.
  void WakeSenders() {
    if (waiting_.load(std::memory_order_acquire) == 0) return;
    if (!mutex_.try_lock()) return;
    mutex_.unlock();
    cv_.notify_all();
  }

  bool Stopped() const { return interrupted_.load() || (alive_ != nullptr && !alive_->load()); }

  CClock clock_;
  const std::atomic<bool>* alive_;
  CMessageRing ring_;
  std::mutex mutex_;  // senders only; the cycle merely tries it
  std::condition_variable cv_;
  std::atomic<int> waiting_{0};
  std::atomic<bool> interrupted_{false};
  std::atomic<std::uint64_t> queued_{0}, written_{0}, dropped_{0}, unavailable_{0}, refused_{0};
};

// Messages from the process cycle to the delivering thread. Events longer than a slot are carried
// in pieces and joined again on delivery.
class CInQueue {
 public:
  static constexpr std::size_t kSlots = 512;
  static constexpr std::size_t kSlotBytes = 1024;

  CInQueue() : ring_(kSlots, kSlotBytes) {}

  // Cycle: queues one event as it came; false (counted) when there was no room for all of it.
  bool Push(const std::uint8_t* data, std::size_t length);
  // Delivering thread: hands every complete message queued to callback, in order; a System
  // Exclusive message split over several events arrives whole. moreFollows tells the callback that
  // another message is already queued behind this one.
  void Deliver(const MidiInputCallback& callback);

  MidiLinkCounters Counters() const;

 private:
  CMessageRing ring_;
  std::vector<std::uint8_t> sysex_;  // a System Exclusive message still arriving
  std::vector<std::uint8_t> held_;   // the latest complete message, until the next one is found
  bool inSysEx_ = false;
  std::atomic<std::uint64_t> received_{0}, dropped_{0};
};

}  // namespace orva
