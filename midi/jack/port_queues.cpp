#include "midi/jack/port_queues.h"

namespace orva {

bool COutQueue::Push(const std::uint8_t* data, std::size_t length) {
  if (length > MaxMessageBytes()) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const std::size_t pieces = ring_.SlotsFor(length);
  std::unique_lock lock(mutex_);
  // The cycle's wake-up comes through another thread, which may be busy (this may be that thread,
  // sending from a callback): the wait looks again every 5 ms besides.
  waiting_.fetch_add(1);
  (void)CBoundedSend(clock_).Wait(
      lock, cv_, [&] { return Stopped() || ring_.FreeSlots() >= pieces; }, 5);
  waiting_.fetch_sub(1);
  if (Stopped() || !ring_.Push(data, length)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  queued_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void COutQueue::WakeSenders() {
  { std::lock_guard lock(mutex_); }  // a sender between its look at the ring and its wait is in it
  cv_.notify_all();
}

void COutQueue::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

MidiLinkCounters COutQueue::Counters() const {
  MidiLinkCounters c;
  c.queued = queued_.load();
  c.written = written_.load();
  c.dropped = dropped_.load();
  c.refused = refused_.load();
  c.unavailableBuffers = unavailable_.load();
  return c;
}

bool CInQueue::Push(const std::uint8_t* data, std::size_t length) {
  // All of the event or none of it: half an event would be joined to the next one. The next event
  // queued carries the mark of the loss.
  if (!ring_.Push(data, length, lost_ ? CMessageRing::kAfterLoss : 0)) {
    lost_ = true;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  lost_ = false;
  return true;
}

void CInQueue::Deliver(const MidiInputCallback& callback) {
  // Each message is handed on once the next complete one is found: only then is it known whether
  // another follows. The start of a System Exclusive message still arriving is not one.
  bool held = false;
  auto handOn = [&](bool moreFollows) {
    received_.fetch_add(1, std::memory_order_relaxed);
    callback(held_.data(), held_.size(), moreFollows);
  };
  auto complete = [&](const std::uint8_t* d, std::size_t n) {
    if (held) handOn(true);
    held_.assign(d, d + n);
    held = true;
  };
  CMessageRing::Slot slot{};
  bool piece = false;  // the slot holds more of the event in the slot before
  while (ring_.Front(&slot)) {
    const std::uint8_t* d = slot.data;
    const std::size_t n = slot.length;
    const std::uint8_t first = n == 0 ? 0 : d[0];
    // An event lost just before may have been a piece of the message still arriving, which would
    // be joined without it: that message is gone (the loss was counted).
    if (!piece && (slot.flags & CMessageRing::kAfterLoss) != 0 && inSysEx_) {
      inSysEx_ = false;
      sysex_.clear();
    }
    if (piece || first < 0x80 || first == 0xF7) {
      // More of a message: of this event, or of a System Exclusive message split over events. With
      // no message arriving, the rest of one that was dropped, or that began before this port
      // opened: not a message of its own.
      if (inSysEx_ && sysex_.size() + n > kMaxMessageBytes) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        inSysEx_ = false;
        sysex_.clear();
      } else if (inSysEx_) {
        sysex_.insert(sysex_.end(), d, d + n);
      }
    } else if (first == 0xF0) {
      sysex_.assign(d, d + n);
      inSysEx_ = true;
    } else {
      // Any other message is whole in one event, of one slot. Real-time bytes may come in the
      // middle of a System Exclusive message; any other status byte ends an unfinished one.
      if (first < 0xF8) inSysEx_ = false;
      if ((slot.flags & CMessageRing::kMore) == 0) {
        complete(d, n);
      } else {
        dropped_.fetch_add(1, std::memory_order_relaxed);  // no MIDI message is that long
      }
    }
    piece = (slot.flags & CMessageRing::kMore) != 0;
    ring_.Pop();
    if (inSysEx_ && sysex_.back() == 0xF7) {
      inSysEx_ = false;
      complete(sysex_.data(), sysex_.size());
    }
  }
  if (held) handOn(false);
}

MidiLinkCounters CInQueue::Counters() const {
  MidiLinkCounters c;
  c.received = received_.load();
  c.dropped = dropped_.load();
  c.lostByServer = serverLost_.load();
  return c;
}

}  // namespace orva
