// Finds this instance's device among the host's MIDI ports by port name.
#pragma once

#include <string>

#include "protocol/updater_context.h"
#include "update/feedback.h"

namespace orva {

// "ORVA T9" for instance 1, "ORVA T9 (n)" otherwise.
std::string ExpectedPortName(int instanceNumber);

// Refills both lists, counts the entries that contain expectedName, and shows the outcome. 1 when
// exactly one device was found and its ports are selected, 0 otherwise.
int DiscoverDevice(CUpdaterContext& ctx, IOperatorFeedback& fb, const std::string& expectedName);

// True when a and b name the same port, apart from the numbers that a MIDI system gives clients
// and ports and that can change when a device restarts: RtMidi's trailing " 20:0" on ALSA, and a
// bridge's bracketed "[20]". The instance suffix " (n)" is part of the name.
bool SameDevicePort(const std::string& a, const std::string& b);

// Disables Execute and Version Check when the MIDI OUT list holds exactly one entry or the MIDI IN
// list none: a host with nothing beside its through port has no device.
void ApplyNoDeviceRule(IOperatorFeedback& fb);

}  // namespace orva
