// The JACK ports that mirror a port of the ALSA sequencer or a raw MIDI device, as each bridge names
// them: a2jmidid, PipeWire's Midi-Bridge, JACK 1's alsa_midi driver and jackd2's ALSA MIDI drivers
// (-X seq, -X raw) and raw MIDI backend (-X alsarawmidi). A device seen through such a port is the
// device of the ALSA port it mirrors: listed once, found by the device's name even where only an
// alias carries it, and the same device when it comes back under new numbers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "midi/midi_system.h"

namespace orva {

enum class MidiBridge {
  kNone,
  kA2jmidid,       // a2jmidid: "a2j:ORVA T9 [24] (capture): ORVA T9 MIDI 1"
  kPipeWire,       // PipeWire's JACK, its ALSA sequencer bridge: "Midi-Bridge:ORVA T9 MIDI 1 (capture)"
  kJack1AlsaMidi,  // JACK 1's alsa_midi driver: "alsa_midi:ORVA T9 MIDI 1 (out)"
  kJackd2Seq,      // jackd2 -X seq: "system:midi_capture_1", the device in its aliases
  kJackd2Raw,      // jackd2 -X raw, and its backend -X alsarawmidi: holding the raw MIDI device itself
};

// What a JACK port says of the device port it mirrors.
struct BridgedPort {
  MidiBridge bridge = MidiBridge::kNone;
  // The device's port as the bridge names it, without the numbers the systems give ("ORVA T9:ORVA T9
  // MIDI 1", "ORVA T9 MIDI 1"); empty where the bridge keeps too little of the name to find a device
  // by (jackd2 1.9.21's raw driver: "in-hw-1-0-0-ORVA-T9-MIDI-1").
  std::string device;
  // The device's name comes from an alias, not from the port's own name.
  bool fromAlias = false;
  // The longest System Exclusive message the bridge carries whole towards the device; 0 where no
  // limit is known. A longer one is dropped without a word.
  std::size_t sysExLimitBytes = 0;
};

// The bridge form that a JACK port's name or one of its aliases has; bridge kNone for every other
// port (a device's or a program's own JACK port).
BridgedPort ParseBridgePort(const std::string& name, const std::vector<std::string>& aliases);

// True for a JACK port that only mirrors another system's port, by its name or one of its aliases.
bool IsAlsaBridgePort(const std::string& name, const std::vector<std::string>& aliases);

// True when port, a bridge's JACK port, mirrors the ALSA sequencer's port alsaName (RtMidi's
// "client:port 24:0"): the bridge would give that ALSA port exactly port's name or alias.
bool MirrorsAlsaPort(const std::string& name, const std::vector<std::string>& aliases,
                     const std::string& alsaName);

// The ports of the ALSA sequencer (alsa, RtMidi's) and of a JACK server (jack), one direction, each
// device once: a bridge's port of a port the sequencer lists stays out, and goes with that port as
// its twin, the way to the device while a JACK driver holds it. With the sequencer reachable
// (sequencer), a bridge of the sequencer is never the way; a raw MIDI driver's port whose sequencer
// port is not listed is then the only one, and stays.
std::vector<MidiPort> JoinBridgedPorts(std::vector<MidiPort> alsa, std::vector<MidiPort> jack,
                                       bool sequencer);

// Who makes the bridge, for people: "a2jmidid", "JACK 1's alsa_midi driver", ...
const char* BridgeName(MidiBridge bridge);

}  // namespace orva
