// A ring of fixed-size message slots between one producer thread and one consumer thread, without
// locks or allocation after construction, so that JACK's process thread can be either end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orva {

class CMessageRing {
 public:
  struct Slot {
    const std::uint8_t* data;
    std::size_t length;
  };

  CMessageRing(std::size_t slots, std::size_t slotBytes)
      : slots_(slots), slotBytes_(slotBytes), lengths_(slots), bytes_(slots * slotBytes) {}

  std::size_t SlotBytes() const { return slotBytes_; }
  std::size_t Capacity() const { return slots_; }

  // Producer: false when the ring is full or the message is longer than a slot.
  bool Push(const std::uint8_t* data, std::size_t length) {
    if (length > slotBytes_) return false;
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == slots_) return false;
    const std::size_t at = tail % slots_;
    if (length != 0) std::memcpy(&bytes_[at * slotBytes_], data, length);
    lengths_[at] = length;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool Full() const { return FreeSlots() == 0; }
  // Producer: the room left, which only the producer can take.
  std::size_t FreeSlots() const {
    return slots_ - (tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire));
  }

  // Consumer: the oldest message, valid until Pop; false when empty.
  bool Front(Slot* slot) const {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    const std::size_t at = head % slots_;
    slot->data = &bytes_[at * slotBytes_];
    slot->length = lengths_[at];
    return true;
  }
  void Pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  // Consumer: the messages queued now.
  std::size_t Size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
  }

 private:
  const std::size_t slots_;
  const std::size_t slotBytes_;
  std::vector<std::size_t> lengths_;
  std::vector<std::uint8_t> bytes_;
  std::atomic<std::size_t> head_{0};  // messages consumed
  std::atomic<std::size_t> tail_{0};  // messages produced
};

}  // namespace orva
