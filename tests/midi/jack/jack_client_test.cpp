// What the JACK client decides without a server: which ports are bridges of ALSA ports.
#include "midi/jack/jack_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orva {
namespace {

TEST(JackPortNames, BridgesOfAlsaPortsAreKnownByTheirNameOrAnAlias) {
  struct Case {
    std::string name;
    std::vector<std::string> aliases;
    bool bridge;
  } cases[] = {
      {"a2j:Midi Through [14] (capture): Midi Through Port-0", {}, true},
      {"a2j:ORVA T9 [24] (playback): ORVA T9 MIDI 1", {"alsa_pcm:ORVA-T9/midi_playback_1"}, true},
      {"Midi-Bridge:ORVA T9 at usb-0000:00:14.0-1, MIDI 1:(capture_0) ORVA T9 MIDI 1", {}, true},
      {"ORVA T9 MIDI 1:capture_0",
       {"Midi-Bridge:ORVA T9 at usb-0000:00:14.0-1, MIDI 1:(capture_0) ORVA T9 MIDI 1"},
       true},
      {"system:midi_capture_1", {"a2j:ORVA T9 [24] (capture): ORVA T9 MIDI 1"}, true},
      // Not bridges: a device's own JACK port, ALSA's through port by its own name, and names that
      // merely contain a bridge's.
      {"ORVA T9:out", {}, false},
      {"Midi Through:out", {}, false},
      {"t9-a2j-monitor:in", {}, false},
      {"monitor:from a2j:capture", {"monitor:a2j: copy"}, false},
      {"qmidiarp:out 1", {"qmidiarp:Midi-Bridge: out"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAlsaBridgePort(c.name, c.aliases), c.bridge) << c.name;
  }
}

}  // namespace
}  // namespace orva
