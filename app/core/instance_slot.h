// Instance slots 1 to 20: each process holds one for its whole life; the slot is freed when the
// process ends, also when it is killed. Shared by the window and the command-line updater.
//
// What holds a slot is the platform's (instance_slot_posix.cpp, instance_slot_win.cpp): on Linux a
// lock (flock) on a file in a per-user directory; on Windows a named mutex of the session,
// "Local\orva-t9-slot-N", that exists while a handle to it is open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orva {

constexpr int kInstanceSlots = 20;

class CInstanceSlot {
 public:
  // Claims the lowest free slot. On failure, error says why (the refusal text when all are held).
  static std::optional<CInstanceSlot> ClaimLowest(std::string* error);
  // Claims exactly slot n.
  static std::optional<CInstanceSlot> Claim(int n, std::string* error);
#ifndef _WIN32
  // The per-user directory that holds the lock files, created 0700 where missing.
  static std::optional<std::string> Directory(std::string* error);
#endif

  CInstanceSlot(CInstanceSlot&& other) noexcept;
  CInstanceSlot& operator=(CInstanceSlot&& other) noexcept;
  CInstanceSlot(const CInstanceSlot&) = delete;
  CInstanceSlot& operator=(const CInstanceSlot&) = delete;
  ~CInstanceSlot();

  int Number() const { return number_; }

 private:
  // What keeps the slot: the locked file's descriptor, or the mutex's handle.
  using Hold = std::intptr_t;
  static constexpr Hold kNoHold = -1;
  CInstanceSlot(int number, Hold hold) : number_(number), hold_(hold) {}
  enum class TryResult { kHeld, kTaken, kError };

  // The platform's part.
  // Where the slots are kept (the lock directory; the mutexes' namespace); nullopt when they cannot be.
  static std::optional<std::string> Place(std::string* error);
  static TryResult TryClaim(const std::string& place, int n, Hold* hold, std::string* error);
  static void Release(Hold hold);

  int number_ = 0;
  Hold hold_ = kNoHold;
};

}  // namespace orva
