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

// Disables Execute and Version Check when the MIDI OUT list holds exactly one entry or the MIDI IN
// list none: a host with nothing beside its through port has no device.
void ApplyNoDeviceRule(IOperatorFeedback& fb);

}  // namespace orva
