#include "midi/jack/port_queues.h"

#include <algorithm>

namespace orva {

bool COutQueue::Push(const std::uint8_t* data, std::size_t length) {
  if (length > ring_.SlotBytes()) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::unique_lock lock(mutex_);
  const auto deadline = clock_.After(kSendBoundMs);
  auto room = [&] { return Stopped() || !ring_.Full(); };
  while (!room() && clock_.Now() < deadline) {
    // A wake-up can be missed while the cycle could not take the lock; the next cycle repeats it,
    // and the wait is cut into short pieces besides.
    waiting_.fetch_add(1);
    clock_.WaitUntil(lock, cv_, std::min(deadline, clock_.After(5)), room);
    waiting_.fetch_sub(1);
  }
  if (Stopped() || !ring_.Push(data, length)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  queued_.fetch_add(1, std::memory_order_relaxed);
  return true;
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
  const std::size_t slot = ring_.SlotBytes();
  const std::size_t pieces = length == 0 ? 1 : (length + slot - 1) / slot;
  // All of the event or none of it: half an event would be joined to the next one.
  if (ring_.FreeSlots() < pieces) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  for (std::size_t off = 0; off < length; off += slot)
    (void)ring_.Push(data + off, std::min(slot, length - off));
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
  while (ring_.Front(&slot)) {
    const std::uint8_t* d = slot.data;
    const std::size_t n = slot.length;
    const std::uint8_t first = n == 0 ? 0 : d[0];
    if (first == 0xF0) {
      sysex_.assign(d, d + n);
      inSysEx_ = true;
    } else if (inSysEx_ && (first < 0x80 || first == 0xF7)) {
      sysex_.insert(sysex_.end(), d, d + n);  // the rest of a System Exclusive message
    } else if (n != 0) {
      // Any other message is whole in one event. Real-time bytes may come in the middle of a System
      // Exclusive message; any other status byte ends an unfinished one.
      if (first < 0xF8) inSysEx_ = false;
      complete(d, n);
    }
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
  return c;
}

}  // namespace orva
