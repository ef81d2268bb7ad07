// Virtual ports on a JACK server: one client of their own, with an input "in" and an output "out".
#pragma once

#include <memory>
#include <string>

#include "midi/jack/jack_client.h"
#include "midi/midi_system.h"

namespace orva {

// The ports on client, a client opened for them alone. nullptr, with error set, when the server
// refused them.
std::unique_ptr<IMidiVirtualPorts> CreateJackVirtualPorts(std::shared_ptr<CJackClient> client,
                                                          MidiInputCallback onReceive, std::string* error);

}  // namespace orva
