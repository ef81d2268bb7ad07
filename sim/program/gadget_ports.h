// The simulated device's ports as a USB gadget: plugging the gadget in opens them, and closing
// them pulls it out. The device reads and writes the gadget side's raw MIDI device; the host
// finds the ports snd-usb-audio makes for the USB device.
#pragma once

#include <memory>
#include <string>

#include "midi/midi_system.h"
#include "sim/program/usb_gadget.h"

namespace orva::sim {

// Plugs gadget in and opens its raw MIDI device; nullptr, with the reason, when either fails
// (the gadget is then unplugged). Destroying the ports closes the device and unplugs the gadget.
std::unique_ptr<IMidiVirtualPorts> OpenGadgetPorts(CUsbGadget& gadget, MidiInputCallback onReceive,
                                                   std::string* error);

}  // namespace orva::sim
