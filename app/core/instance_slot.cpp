/*
 * Hands out numbered instance slots and frees them by ownership. Both claim functions ask Place
 * where slots are kept, then TryClaim for the lock itself, and wrap a held lock in an object. That
 * object is move-only, so one owner at a time releases the hold.
 */
#include "app/core/instance_slot.h"

#include "resources/texts.h"

namespace orva {

std::optional<CInstanceSlot> CInstanceSlot::ClaimLowest(std::string* error) {
  const auto place = Place(error);
  if (!place) return std::nullopt;
  for (int n = 1; n <= kInstanceSlots; ++n) {
    Hold hold = kNoHold;
    std::string why;
    // A slot whose lock cannot be made counts as taken; the search goes on.
    if (TryClaim(*place, n, &hold, &why) == TryResult::kHeld) return CInstanceSlot(n, hold);
  }
  *error = FormatText(kTooManyInstancesFormat, kInstanceSlots);
  return std::nullopt;
}

std::optional<CInstanceSlot> CInstanceSlot::Claim(int n, std::string* error) {
  if (n < 1 || n > kInstanceSlots) {
    *error = "instance must be between 1 and " + std::to_string(kInstanceSlots);
    return std::nullopt;
  }
  const auto place = Place(error);
  if (!place) return std::nullopt;
  Hold hold = kNoHold;
  switch (TryClaim(*place, n, &hold, error)) {
    case TryResult::kHeld:
      return CInstanceSlot(n, hold);
    case TryResult::kTaken:
      *error = "instance " + std::to_string(n) + " is already held by another copy of the updater";
      return std::nullopt;
    case TryResult::kError:
      // TryClaim has already written the reason to error.
      return std::nullopt;
  }
  return std::nullopt;
}

CInstanceSlot::CInstanceSlot(CInstanceSlot&& other) noexcept : number_(other.number_), hold_(other.hold_) {
  // Returning a claimed slot moves it into the optional; without this reset the emptied
  // temporary's destructor would release the lock just won.
  other.hold_ = kNoHold;
  other.number_ = 0;
}

CInstanceSlot& CInstanceSlot::operator=(CInstanceSlot&& other) noexcept {
  if (this != &other) {
    // The slot held so far is released before its hold is overwritten, or it would stay locked
    // until the process ends.
    if (hold_ != kNoHold) Release(hold_);
    number_ = other.number_;
    hold_ = other.hold_;
    other.hold_ = kNoHold;
    other.number_ = 0;
  }
  return *this;
}

CInstanceSlot::~CInstanceSlot() {
  if (hold_ != kNoHold) Release(hold_);
}

}  // namespace orva
