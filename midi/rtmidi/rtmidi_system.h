// The MIDI systems RtMidi serves here: every compiled one but JACK that works on this host.
#pragma once

#include <memory>
#include <string>

#include "midi/midi_system.h"

namespace orva {

// nullptr when none of them works here (no ALSA sequencer in a container).
std::shared_ptr<IMidiSystem> CreateRtMidiSystem(const std::string& clientName);

// Virtual ports on the first of those systems that hosts them (the ALSA sequencer here): a client
// clientName with ports "in" and "out". nullptr when none could; error then holds the library's
// reason, or stays empty when no such system is usable here.
std::unique_ptr<IMidiVirtualPorts> OpenRtMidiVirtualPorts(const std::string& clientName,
                                                          const MidiInputCallback& onReceive,
                                                          std::string* error);

}  // namespace orva
