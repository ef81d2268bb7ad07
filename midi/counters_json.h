// What a MIDI system's ports carried, as the programs' JSON reports give it (orva-t9's "link.midi",
// the simulator's "midi"). Header only, for the programs, whose documents protocol/json_document.h
// writes.
#pragma once

#include <nlohmann/json.hpp>

#include "midi/midi_system.h"

namespace orva {

inline nlohmann::json CountersJson(const MidiLinkCounters& c) {
  return {{"queued", c.queued},     {"written", c.written},
          {"received", c.received}, {"dropped", c.dropped},
          {"refused", c.refused},   {"unavailable_buffers", c.unavailableBuffers},
          {"xruns", c.xruns},       {"lost_by_server", c.lostByServer}};
}

}  // namespace orva
