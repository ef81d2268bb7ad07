// Instance slots 1 to 20: each process holds one for its whole life; the slot is freed when the
// process ends, also when it is killed. Shared by the window and the command-line updater.
#pragma once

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
  // The per-user directory that holds the lock files, created 0700 where missing.
  static std::optional<std::string> Directory(std::string* error);

  CInstanceSlot(CInstanceSlot&& other) noexcept;
  CInstanceSlot& operator=(CInstanceSlot&& other) noexcept;
  CInstanceSlot(const CInstanceSlot&) = delete;
  CInstanceSlot& operator=(const CInstanceSlot&) = delete;
  ~CInstanceSlot();

  int Number() const { return number_; }

 private:
  CInstanceSlot(int number, int fd) : number_(number), fd_(fd) {}
  enum class TryResult { kHeld, kTaken, kError };
  static TryResult TryClaim(const std::string& dir, int n, int* fd, std::string* error);
  int number_ = 0;
  int fd_ = -1;
};

}  // namespace orva
