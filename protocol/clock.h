#pragma once

#include <chrono>

namespace orva {

// Every wait and pause of the procedures goes through this clock. Production runs the protocol's
// own milliseconds; tests run the same constants faster, so a 31-second time-out path takes a
// fraction of a second.
class CClock {
 public:
  constexpr CClock() = default;
  constexpr explicit CClock(double speedUp) : speedUp_(speedUp) {}
  std::chrono::nanoseconds Duration(int milliseconds) const {
    return std::chrono::nanoseconds(static_cast<long long>(milliseconds * 1e6 / speedUp_));
  }
  double SpeedUp() const { return speedUp_; }

 private:
  double speedUp_ = 1.0;
};

}  // namespace orva
