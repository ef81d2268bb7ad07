// The name the device's MIDI ports carry: the updater finds the device by it, and the simulated
// device takes it. Instance n > 1 of each looks for, or takes, "<name> (n)".
#pragma once

namespace orva {

inline constexpr const char* kDeviceName = "ORVA T9";

}  // namespace orva
