// The JACK bridges' ports, with the names and aliases each setup gives the device's ALSA port
// "ORVA T9:ORVA T9 MIDI 1 24:0" (client 24, port 0) as the bridges' sources make them: which bridge
// each is, the device it names, what it cuts, and which ALSA port it mirrors.
#include "midi/bridge_ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orva {
namespace {

constexpr const char* kDevice = "ORVA T9:ORVA T9 MIDI 1 24:0";
// Differs from kDevice by the "(2)" in its names and by its client number, so a match that ignores
// either could confuse the two.
constexpr const char* kSecondDevice = "ORVA T9 (2):ORVA T9 (2) MIDI 1 28:0";
// The same client as kDevice but its second port: only the port's name and number tell them apart.
constexpr const char* kOtherPort = "ORVA T9:ORVA T9 MIDI 2 24:1";

struct BridgeCase {
  const char* setup;
  std::string name;
  std::vector<std::string> aliases;
  MidiBridge bridge;
  // Kept in the form the bridge gives it: client and port joined by ':' for a2jmidid, often the
  // port's name alone for others, and empty where the alias holds too little.
  std::string device;  // ParseBridgePort's device
  // True where the port's own name, such as "system:midi_capture_1", says nothing of the device. A
  // port that has aliases but names the device itself stays false, as the first PipeWire row
  // shows.
  bool fromAlias;
  // Follows from the bridge alone in these rows: 16 for a2jmidid, 64 for JACK 1's alsa_midi, 1024
  // for jackd2's seq driver, 0 for PipeWire and jackd2's raw drivers.
  std::size_t sysExLimitBytes;
  const char* mirrors;     // the ALSA port it mirrors
  // Often a near miss, so that a match by too little of the name fails: the other instance, the
  // other port, or the same names under another client number.
  const char* notMirrors;  // another device's or port's, that it does not
};

TEST(BridgePorts, EachSetupsNamesAndAliases) {
  // Numbers decide where the bridge gives them: "[24]" and "[25]" yield the same device text, yet
  // only the first mirrors 24:0. Without them the names must do, and "(2)" is part of a name, not
  // a direction. Port numbers start differently: PipeWire's "playback_1" is ALSA port 1, while
  // "midi/playback_1" in a jackd2 1.9.21 alias is port 0. The number in "system:midi_playback_3"
  // does not count, since its alias leads to 28:0. Dashes in the 1.9.21 seq aliases turn back into
  // blanks, so "ORVA-T9-(2)" is found as "ORVA T9 (2)".
  const BridgeCase cases[] = {
      {"a2jmidid 9 (port.c: \"%s [%d] (%s): %s\")",
       "a2j:ORVA T9 [24] (capture): ORVA T9 MIDI 1",
       {},
       MidiBridge::kA2jmidid,
       "ORVA T9:ORVA T9 MIDI 1",
       false,
       16,
       kDevice,
       kSecondDevice},
      {"a2jmidid 9, another client number",
       "a2j:ORVA T9 [25] (capture): ORVA T9 MIDI 1",
       {},
       MidiBridge::kA2jmidid,
       "ORVA T9:ORVA T9 MIDI 1",
       false,
       16,
       "ORVA T9:ORVA T9 MIDI 1 25:0",
       kDevice},
      {"a2jmidid since 2019: the port's number too",
       "a2j:ORVA T9 [24] (playback): [0] ORVA T9 MIDI 1",
       {},
       MidiBridge::kA2jmidid,
       "ORVA T9:ORVA T9 MIDI 1",
       false,
       16,
       kDevice,
       kOtherPort},
      {"a2jmidid -u: no numbers",
       "a2j:ORVA T9 (2) (capture): ORVA T9 (2) MIDI 1",
       {},
       MidiBridge::kA2jmidid,
       "ORVA T9 (2):ORVA T9 (2) MIDI 1",
       false,
       16,
       kSecondDevice,
       kDevice},
      {"PipeWire 0.3.65: the card's long name, its ',' and '.' made '-'",
       "Midi-Bridge:ORVA ORVA T9 at usb-dummy_hcd-0-1- full speed:(capture_0) ORVA T9 MIDI 1",
       {"alsa:seq:default:client_24:capture_0", "ORVA T9:ORVA T9 MIDI 1"},
       MidiBridge::kPipeWire,
       "ORVA T9 MIDI 1",
       false,
       0,
       kDevice,
       kSecondDevice},
      {"PipeWire 0.3.65, second port",
       "Midi-Bridge:ORVA T9:(playback_1) ORVA T9 MIDI 2",
       {},
       MidiBridge::kPipeWire,
       "ORVA T9 MIDI 2",
       false,
       0,
       kOtherPort,
       kDevice},
      {"PipeWire 1.4: the client's name once",
       "Midi-Bridge:ORVA T9 MIDI 1 (capture)",
       {},
       MidiBridge::kPipeWire,
       "ORVA T9 MIDI 1",
       false,
       0,
       kDevice,
       kSecondDevice},
      {"PipeWire 1.4 with long names",
       "Midi-Bridge:[28:0] ORVA T9 (2) MIDI 1 (playback)",
       {},
       MidiBridge::kPipeWire,
       "ORVA T9 (2) MIDI 1",
       false,
       0,
       kSecondDevice,
       "ORVA T9 (2):ORVA T9 (2) MIDI 1 29:0"},
      {"PipeWire since April 2026: ':' after the client",
       "Midi-Bridge:ORVA T9: MIDI 1 (capture)",
       {},
       MidiBridge::kPipeWire,
       "ORVA T9: MIDI 1",
       false,
       0,
       kDevice,
       kSecondDevice},
      {"JACK 1's alsa_midi",
       "alsa_midi:ORVA T9 MIDI 1 (out)",
       {},
       MidiBridge::kJack1AlsaMidi,
       "ORVA T9 MIDI 1",
       false,
       64,
       kDevice,
       kSecondDevice},
      {"JACK 1's alsa_midi, a port not named after its client",
       "alsa_midi:Synth Port A (in)",
       {},
       MidiBridge::kJack1AlsaMidi,
       "Synth Port A",
       false,
       64,
       "Synth:Port A 30:0",
       kDevice},
      {"jackd2 1.9.22 -X seq",
       "system:midi_capture_1",
       {"alsa_midi:ORVA T9 MIDI 1 (out)", "ORVA T9:MIDI 1 (capture)"},
       MidiBridge::kJackd2Seq,
       "ORVA T9 MIDI 1",
       true,
       1024,
       kDevice,
       kSecondDevice},
      {"jackd2 1.9.22 -X raw",
       "system:midi_playback_1",
       {"alsa_midi:ORVA T9 MIDI 1 (in)"},
       MidiBridge::kJackd2Raw,
       "ORVA T9 MIDI 1",
       true,
       0,
       kDevice,
       kSecondDevice},
      {"jackd2 1.9.21 -X seq: blanks made '-'",
       "system:midi_capture_1",
       {"alsa_pcm:ORVA-T9/midi_capture_1", "ORVA-T9:midi/capture_1"},
       MidiBridge::kJackd2Seq,
       "ORVA T9:midi/capture_1",
       true,
       1024,
       kDevice,
       kOtherPort},
      {"jackd2 1.9.21 -X seq, instance 2",
       "system:midi_playback_3",
       {"alsa_pcm:ORVA-T9-(2)/midi_playback_1", "ORVA-T9-(2):midi/playback_1"},
       MidiBridge::kJackd2Seq,
       "ORVA T9 (2):midi/playback_1",
       true,
       1024,
       kSecondDevice,
       kDevice},
      {"jackd2 1.9.21 -X raw: too little of the name to find a device by",
       "system:midi_capture_2",
       {"in-hw-1-0-0-ORVA-T9-MIDI-1"},
       MidiBridge::kJackd2Raw,
       "",
       true,
       0,
       kDevice,
       kSecondDevice},
      {"jackd2 1.9.21 -X alsarawmidi: the card's name and the subdevice's number",
       "system_midi:capture_2",
       {"system:3-1 ORVA T9 1 in"},
       MidiBridge::kJackd2Raw,
       "ORVA T9 1",
       true,
       0,
       kDevice,
       kOtherPort},
      {"jackd2 1.9.21 -X alsarawmidi, instance 2",
       "system_midi:playback_1",
       {"system:4-1 ORVA T9 (2) 1 out"},
       MidiBridge::kJackd2Raw,
       "ORVA T9 (2) 1",
       true,
       0,
       kSecondDevice,
       kDevice},
  };
  for (const auto& c : cases) {
    const BridgedPort port = ParseBridgePort(c.name, c.aliases);
    EXPECT_EQ(port.bridge, c.bridge) << c.setup;
    EXPECT_EQ(port.device, c.device) << c.setup;
    EXPECT_EQ(port.fromAlias, c.fromAlias) << c.setup;
    EXPECT_EQ(port.sysExLimitBytes, c.sysExLimitBytes) << c.setup;
    // Holds for the row with an empty device too: a port can be known as a bridge although its
    // device cannot be named.
    EXPECT_TRUE(IsAlsaBridgePort(c.name, c.aliases)) << c.setup;
    // Takes the name and aliases, not the parsed device, and needs more than that text:
    // "in-hw-1-0-0-ORVA-T9-MIDI-1" parses to an empty device and must still match kDevice but not
    // kSecondDevice.
    EXPECT_TRUE(MirrorsAlsaPort(c.name, c.aliases, c.mirrors)) << c.setup;
    EXPECT_FALSE(MirrorsAlsaPort(c.name, c.aliases, c.notMirrors)) << c.setup;
  }
}

// A bridge is known by how a name or alias begins, and an alias in a driver's style counts only on
// a port of that driver. "alsa_midi:ORVA T9 MIDI 1 (out)" makes "system:midi_capture_1" a jackd2
// port in the table above, but leaves "ORVA T9:out" no bridge.
TEST(BridgePorts, OtherPortsAreNoBridges) {
  const std::pair<std::string, std::vector<std::string>> ports[] = {
      // A device's own JACK port, ALSA's through port by its own name, and names that merely hold a
      // bridge's.
      {"ORVA T9:out", {}},
      {"Midi Through:out", {}},
      {"t9-a2j-monitor:in", {}},
      {"monitor:from a2j:capture", {"monitor:a2j: copy"}},
      {"qmidiarp:out 1", {"qmidiarp:Midi-Bridge: out"}},
      // A program's port with a JACK 1 style alias is no driver's: only jackd2's own ports are.
      {"ORVA T9:out", {"alsa_midi:ORVA T9 MIDI 1 (out)"}},
      // jackd2's port with no alias says nothing of a device.
      {"system:midi_capture_1", {}},
      // The raw MIDI backend's alias on a port that is not the backend's.
      {"ORVA T9:in", {"system:3-1 ORVA T9 1 in"}},
  };
  for (const auto& [name, aliases] : ports) {
    EXPECT_EQ(ParseBridgePort(name, aliases).bridge, MidiBridge::kNone) << name;
    // Some of these ports do name the device, even in full in an alias, so matching names must not
    // be enough: a port that is no bridge mirrors nothing.
    EXPECT_FALSE(MirrorsAlsaPort(name, aliases, kDevice)) << name;
  }
}

TEST(BridgePorts, ShownNameAddsTheDeviceOnlyWhereAnAliasAloneNamesIt) {
  MidiPort seq("JACK", "system:midi_capture_1");
  seq.aliases = {"alsa_midi:ORVA T9 MIDI 1 (out)", "ORVA T9:MIDI 1 (capture)"};
  // The text in brackets is the device as parsed from the first alias, without its "(out)". The
  // port's own name stays in front because it alone tells this port from the system's others.
  EXPECT_EQ(ShownName(seq), "system:midi_capture_1 (ORVA T9 MIDI 1)");
  MidiPort raw("JACK", "system:midi_capture_2");
  raw.aliases = {"in-hw-1-0-0-ORVA-T9-MIDI-1"};
  // The device comes from an alias here too, but it is empty, so nothing is added, not even empty
  // brackets.
  EXPECT_EQ(ShownName(raw), "system:midi_capture_2");
  // The name already holds the device, so adding it would only say it twice.
  EXPECT_EQ(ShownName(MidiPort("JACK", "a2j:ORVA T9 [24] (capture): ORVA T9 MIDI 1")),
            "a2j:ORVA T9 [24] (capture): ORVA T9 MIDI 1");
}

}  // namespace
}  // namespace orva
