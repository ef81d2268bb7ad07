// The simulator's report on a run, as orva-t9-sim writes it on exit: the requests it saw, what the
// faults struck and where, what its ports carried, and the flash's digests and version tags.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "midi/midi_system.h"
#include "sim/device_model.h"

namespace orva::sim {

nlohmann::json DeviceReport(const std::string& name, const CDeviceModel& model, const MidiLinkCounters& midi);

}  // namespace orva::sim
