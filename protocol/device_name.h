// The name the device's MIDI ports carry: the updater finds the device by it, and the simulated
// device takes it. Instance n > 1 of each looks for, or takes, "<name> (n)".
#pragma once

#include <string>

namespace orva {

inline constexpr const char* kDeviceName = "ORVA T9";

// "ORVA T9" for instance 1, "ORVA T9 (n)" for instance n.
inline std::string DeviceInstanceName(int instanceNumber) {
  std::string name = kDeviceName;
  if (instanceNumber != 1) name += " (" + std::to_string(instanceNumber) + ")";
  return name;
}

}  // namespace orva
