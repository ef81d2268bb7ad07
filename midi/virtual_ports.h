// A pair of virtual MIDI ports that other programs connect to: the simulator's device ports and
// the test bed's through port. Over JACK when a server is reachable, else the ALSA sequencer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "midi/midi_system.h"

namespace orva {

class CVirtualPortPair {
 public:
  // Creates client clientName with an input port "in" (others send to it) and an output port
  // "out". Returns nullptr and sets error when no MIDI system can host them.
  static std::unique_ptr<CVirtualPortPair> Create(const std::string& clientName,
                                                  MidiReceiveCallback onReceive, std::string* error);
  virtual ~CVirtualPortPair() = default;
  virtual bool Send(const std::uint8_t* data, std::size_t length) = 0;
  virtual std::string SystemName() const = 0;
  // What the pair's ports carried (JACK only).
  virtual MidiLinkCounters Counters() const { return {}; }
};

}  // namespace orva
