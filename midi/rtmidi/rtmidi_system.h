// The MIDI systems RtMidi serves here: every compiled one but JACK that works on this host.
#pragma once

#include <memory>
#include <string>

#include "midi/midi_system.h"

namespace orva {

// nullptr when none of them works here (no ALSA sequencer in a container).
std::shared_ptr<IMidiSystem> CreateRtMidiSystem(const std::string& clientName);

}  // namespace orva
