// A ring of fixed-size slots between one producer thread and one consumer thread, without locks or
// allocation after construction, so that JACK's process thread can be either end. A message longer
// than a slot takes several slots in a row, all queued at once or none.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orva {

class CMessageRing {
 public:
  // Flags of a slot.
  static constexpr std::uint8_t kMore = 1;       // the next slot holds more of the same message
  static constexpr std::uint8_t kAfterLoss = 2;  // the producer lost a message just before this one

  struct Slot {
    const std::uint8_t* data;
    std::size_t length;
    std::uint8_t flags;
  };

  CMessageRing(std::size_t slots, std::size_t slotBytes)
      : slots_(slots), slotBytes_(slotBytes), lengths_(slots), flags_(slots), bytes_(slots * slotBytes) {}

  std::size_t SlotBytes() const { return slotBytes_; }
  std::size_t Capacity() const { return slots_; }
  // The slots a message of length bytes takes.
  std::size_t SlotsFor(std::size_t length) const {
    return length == 0 ? 1 : (length + slotBytes_ - 1) / slotBytes_;
  }

  // Producer: queues one message, in as many slots as it needs, the first marked with flags (only
  // kAfterLoss is the caller's); false, and nothing queued, when they are not all free.
  bool Push(const std::uint8_t* data, std::size_t length, std::uint8_t flags = 0) {
    const std::size_t pieces = SlotsFor(length);
    if (FreeSlots() < pieces) return false;
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    for (std::size_t i = 0, off = 0; i < pieces; ++i, ++tail, off += slotBytes_) {
      const std::size_t at = tail % slots_;
      const std::size_t n = std::min(slotBytes_, length - off);
      if (n != 0) std::memcpy(&bytes_[at * slotBytes_], data + off, n);
      lengths_[at] = n;
      flags_[at] =
          static_cast<std::uint8_t>((i == 0 ? flags & kAfterLoss : 0) | (i + 1 < pieces ? kMore : 0));
    }
    // The consumer sees the whole message at once.
    tail_.store(tail, std::memory_order_release);
    return true;
  }
  bool Full() const { return FreeSlots() == 0; }
  // Producer: the room left, which only the producer can take.
  std::size_t FreeSlots() const {
    return slots_ - (tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire));
  }

  // Consumer: the oldest slot, valid until Pop; false when empty.
  bool Front(Slot* slot) const { return Peek(0, slot); }
  // Consumer: the slot i places behind the oldest; false when fewer are queued.
  bool Peek(std::size_t i, Slot* slot) const {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (tail_.load(std::memory_order_acquire) - head <= i) return false;
    const std::size_t at = (head + i) % slots_;
    slot->data = &bytes_[at * slotBytes_];
    slot->length = lengths_[at];
    slot->flags = flags_[at];
    return true;
  }
  void Pop(std::size_t count = 1) {
    head_.store(head_.load(std::memory_order_relaxed) + count, std::memory_order_release);
  }
  // Consumer: the slots queued now.
  std::size_t Size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
  }

 private:
  const std::size_t slots_;
  const std::size_t slotBytes_;
  std::vector<std::size_t> lengths_;
  std::vector<std::uint8_t> flags_;
  std::vector<std::uint8_t> bytes_;
  std::atomic<std::size_t> head_{0};  // slots consumed
  std::atomic<std::size_t> tail_{0};  // slots produced
};

}  // namespace orva
