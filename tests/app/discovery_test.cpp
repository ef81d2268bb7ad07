/*
 * Checks how MIDI ports are matched to a device and its instance number, using loopback ports and
 * hand-built port lists, so no hardware is needed. ExpectedPortName turns an instance into the
 * text to look for, and matching searches the port names, or their JACK aliases, for it. The tests
 * then follow the result onward: into the port lists, the status text and the buttons, into the
 * plan for updating several devices, and through a rescan by the controller. Ports that a JACK
 * bridge repeats from the ALSA sequencer are joined first with JoinBridgedPorts, so that one
 * device does not count as two.
 */
#include "app/core/discovery.h"

#include <gtest/gtest.h>

#include "app/core/controller.h"
#include "midi/bridge_ports.h"
#include "midi/loopback/loopback.h"
#include "resources/texts.h"
#include "tests/support/recorder.h"

namespace orva {
namespace {

// The two sides may differ in length; the test pads the shorter one with empty names.
struct Host {
  std::vector<std::string> ins, outs;
};

struct DiscoveryCase {
  const char* what;
  Host host;
  int instance;
  const char* text;
  int result;
  // Indexes into host.outs and host.ins, output first; -1 expects no selection. In the last row
  // the device is output 0 but input 1, so mixing up the two would show.
  int outSelection, inSelection;
  bool buttonsAfter;  // Execute and Version Check, starting enabled
};

TEST(Discovery, OutcomeTable) {
  // Matching is by substring: instance 1 looks for "ORVA T9", which is also inside "ORVA T9 (2)",
  // so two devices are ambiguous to it, while instance 2 finds just its own. Only that ambiguous
  // row expects the buttons off. The empty host leaves them on, because ApplyNoDeviceRule is a
  // separate step with its own test.
  const DiscoveryCase cases[] = {
      {"one device",
       {{"Through:in", "ORVA T9:in"}, {"Through:out", "ORVA T9:out"}},
       1,
       kTextDeviceFound,
       1,
       1,
       1,
       true},
      {"two devices, instance 1",
       {{"ORVA T9:in", "ORVA T9 (2):in"}, {"ORVA T9:out", "ORVA T9 (2):out"}},
       1,
       kTextMultipleDevices,
       0,
       -1,
       -1,
       false},
      {"two devices, instance 2 finds its own",
       {{"ORVA T9:in", "ORVA T9 (2):in"}, {"ORVA T9:out", "ORVA T9 (2):out"}},
       2,
       kTextDeviceFound,
       1,
       1,
       1,
       true},
      {"output only", {{"Through:in"}, {"Through:out", "ORVA T9:out"}}, 1, kTextNoDevice, 0, -1, -1, true},
      {"1 out and 2 in", {{"ORVA T9:a", "ORVA T9:b"}, {"ORVA T9:out"}}, 1, kTextNoDevice, 0, -1, -1, true},
      {"2 out and 1 in", {{"ORVA T9:a"}, {"ORVA T9:o1", "ORVA T9:o2"}}, 1, kTextNoDevice, 0, -1, -1, true},
      {"letter case matters", {{"orva t9:in"}, {"ORVA t9:out"}}, 1, kTextNoDevice, 0, -1, -1, true},
      {"nothing at all", {{}, {}}, 1, kTextNoDevice, 0, -1, -1, true},
      {"the last match is chosen, anywhere in the name",
       {{"x", "USB ORVA T9 MIDI 1"}, {"USB ORVA T9 MIDI 1", "y"}},
       1,
       kTextDeviceFound,
       1,
       0,
       1,
       true},
  };
  for (const auto& c : cases) {
    // A new system for each row, so that ports from one row do not count in the next.
    auto system = std::make_shared<CLoopbackMidiSystem>();
    // Ports are added in pairs, so the loop runs to the longer side. "output only" has one input
    // and two outputs: its second pair is "" and "ORVA T9:out".
    const std::size_t n = std::max(c.host.ins.size(), c.host.outs.size());
    for (std::size_t i = 0; i < n; ++i) {
      system->AddPassivePorts(i < c.host.ins.size() ? c.host.ins[i] : "",
                              i < c.host.outs.size() ? c.host.outs[i] : "");
    }
    test::CRecorder fb;
    CPortLists lists;
    // Ports named "" stand for "no port on this side".
    const int result = DiscoverDevice(*system, fb, lists, ExpectedPortName(c.instance));
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(fb.State("device"), c.text) << c.what;
    // The lists show the names in host order.
    if (c.host.ins.size() == c.host.outs.size()) {
      EXPECT_EQ(lists.Names(IDC_MIDI_IN_LIST), c.host.ins) << c.what;
      EXPECT_EQ(lists.Names(IDC_MIDI_OUT_LIST), c.host.outs) << c.what;
    }
    // Only a found device has indexes to look up; the -1 of the other rows, cast to std::size_t,
    // would be far out of range.
    if (c.result == 1) {
      // The selection is the port itself, as its system opens it.
      const auto port = [](const std::string& name) { return CLoopbackMidiSystem::PortNamed(name); };
      EXPECT_EQ(lists.SelectedPort(IDC_MIDI_OUT_LIST),
                port(c.host.outs[static_cast<std::size_t>(c.outSelection)]))
          << c.what;
      EXPECT_EQ(lists.SelectedPort(IDC_MIDI_IN_LIST),
                port(c.host.ins[static_cast<std::size_t>(c.inSelection)]))
          << c.what;
      EXPECT_EQ(lists.Selected(IDC_MIDI_OUT_LIST), c.host.outs[static_cast<std::size_t>(c.outSelection)])
          << c.what;
    } else {
      EXPECT_EQ(lists.Selection(IDC_MIDI_OUT_LIST), -1) << c.what;
      EXPECT_EQ(lists.Selection(IDC_MIDI_IN_LIST), -1) << c.what;
    }
    EXPECT_EQ(fb.Enabled(IDC_EXECUTE), c.buttonsAfter) << c.what;
    EXPECT_EQ(fb.Enabled(IDC_VERSION_CHECK), c.buttonsAfter) << c.what;
  }
}

TEST(Discovery, NoDeviceRule) {
  struct Rule {
    int outs, ins;
    bool disabled;
  };
  // In these rows the buttons go off with two ports or fewer in both lists together (1 and 1, 0
  // and 0, 2 and 0) and stay on with three (2 and 1, 0 and 3).
  const Rule rules[] = {{1, 1, true}, {0, 0, true}, {2, 0, true}, {2, 1, false}, {0, 3, false}};
  for (const auto& r : rules) {
    test::CRecorder fb;
    CPortLists lists;
    // Neither "o" nor "i" contains the device's name, so only the number of ports differs from row
    // to row.
    for (int i = 0; i < r.outs; ++i) lists.Add(IDC_MIDI_OUT_LIST, CLoopbackMidiSystem::PortNamed("o"));
    for (int i = 0; i < r.ins; ++i) lists.Add(IDC_MIDI_IN_LIST, CLoopbackMidiSystem::PortNamed("i"));
    ApplyNoDeviceRule(lists, fb);
    EXPECT_EQ(fb.Enabled(IDC_EXECUTE), !r.disabled) << r.outs << "/" << r.ins;
    EXPECT_EQ(fb.Enabled(IDC_VERSION_CHECK), !r.disabled) << r.outs << "/" << r.ins;
  }
}

// Each planned text must pick out one device under the same substring rule that MatchDevice
// applies, so the test feeds every unambiguous text back into MatchDevice.
TEST(Discovery, PlanForUpdateAllFindsEachDeviceAndTheTextThatPicksOutItsPortsAlone) {
  struct PlanCase {
    const char* what;
    std::vector<std::string> ins, outs;
    std::vector<PlannedDevice> plan;
  };
  // ALSA's names as RtMidi lists them ("client:port client:port"), the same in both lists.
  const std::string through = "Midi Through:Midi Through Port-0 14:0";
  const std::string alsa1 = "ORVA T9:ORVA T9 MIDI 1 24:0";
  // Differs from alsa1 only in the client number at the end. The plan is expected to mark such a
  // pair ambiguous and give no text for it.
  const std::string alsa1b = "ORVA T9:ORVA T9 MIDI 1 32:0";
  const std::string alsa2 = "ORVA T9 (2):ORVA T9 (2) MIDI 1 28:0";
  const std::string alsa3 = "ORVA T9 (3):ORVA T9 (3) MIDI 1 36:0";
  // The a2j bridge's JACK ports for the same devices: the ALSA client number in brackets.
  const std::string a2jIn1 = "a2j:ORVA T9 [24] (capture): ORVA T9 MIDI 1";
  const std::string a2jOut1 = "a2j:ORVA T9 [24] (playback): ORVA T9 MIDI 1";
  const std::string a2jIn2 = "a2j:ORVA T9 (2) [28] (capture): ORVA T9 (2) MIDI 1";
  const std::string a2jOut2 = "a2j:ORVA T9 (2) [28] (playback): ORVA T9 (2) MIDI 1";
  // The expected text is no longer than it needs to be. "ORVA T9" does for a device alone; beside
  // "ORVA T9 (2):..." it would match both, so the colon is added, since instance 2 has a blank at
  // that place. With a2j names the character that follows is "[" instead. Where ALSA and a2j list
  // the same device, "ORVA T9 (2):" fits the ALSA name but not "ORVA T9 (2) [28]".
  const PlanCase cases[] = {
      {"one device, its name alone", {through, alsa1}, {through, alsa1}, {{1, "ORVA T9", false}}},
      {"instance 1's name is in instance 2's: its client's name",
       {through, alsa1, alsa2},
       {through, alsa1, alsa2},
       {{1, "ORVA T9:", false}, {2, "ORVA T9 (2)", false}}},
      {"instance 2 alone is not instance 1", {through, alsa2}, {through, alsa2}, {{2, "ORVA T9 (2)", false}}},
      {"simulators on JACK, instances 1, 2 and 4",
       {"through:in", "ORVA T9:in", "ORVA T9 (2):in", "ORVA T9 (4):in"},
       {"through:out", "ORVA T9:out", "ORVA T9 (2):out", "ORVA T9 (4):out"},
       {{1, "ORVA T9:", false}, {2, "ORVA T9 (2)", false}, {4, "ORVA T9 (4)", false}}},
      {"instances 10 and 12 are not 1",
       {"ORVA T9 (10):in", "ORVA T9 (12):in"},
       {"ORVA T9 (10):out", "ORVA T9 (12):out"},
       {{10, "ORVA T9 (10)", false}, {12, "ORVA T9 (12)", false}}},
      {"ALSA and the a2j bridge list the same devices: the ALSA client's",
       {through, alsa1, alsa2, a2jIn1, a2jIn2},
       {through, alsa1, alsa2, a2jOut1, a2jOut2},
       {{1, "ORVA T9:", false}, {2, "ORVA T9 (2):", false}}},
      {"the a2j bridge alone: its name without the client number",
       {a2jIn1, a2jIn2},
       {a2jOut1, a2jOut2},
       {{1, "ORVA T9 [", false}, {2, "ORVA T9 (2)", false}}},
      {"two devices with the same name, and a third",
       {through, alsa1, alsa1b, alsa3},
       {through, alsa1, alsa1b, alsa3},
       {{1, "", true}, {3, "ORVA T9 (3)", false}}},
      {"an output alone is no device", {through}, {through, alsa1}, {}},
      {"nothing at all", {}, {}, {}},
  };
  const auto port = [](const std::string& name) { return CLoopbackMidiSystem::PortNamed(name); };
  for (const auto& c : cases) {
    MidiPortList ports;
    for (const auto& name : c.ins) ports.inputs.push_back(port(name));
    for (const auto& name : c.outs) ports.outputs.push_back(port(name));
    const auto plan = PlanDevices(ports, 20);
    // Fatal on a mismatch, because the loop indexes the expected plan by the size of the actual
    // one.
    ASSERT_EQ(plan.size(), c.plan.size()) << c.what;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].instance, c.plan[i].instance) << c.what;
      EXPECT_EQ(plan[i].device, c.plan[i].device) << c.what;
      EXPECT_EQ(plan[i].ambiguous, c.plan[i].ambiguous) << c.what;
      // What the device's own updater then finds with the text, by the substring rule: one device.
      if (!plan[i].ambiguous) {
        EXPECT_EQ(MatchDevice(ports, plan[i].device).result, DeviceMatch::kOne) << c.what;
      }
    }
  }
}

// A MIDI server that starts after the window opened: its ports appear only once the system looks
// for servers again.
class CLateServer : public CLoopbackMidiSystem {
 public:
  void Rescan() override {
    ++rescans;
    // The ports are added once only. A second rescan would otherwise list the device twice, and
    // the match would no longer be unique.
    if (started && !listed) {
      AddPassivePorts("Midi Through:in", "Midi Through:out");
      AddPassivePorts("ORVA T9:in", "ORVA T9:out");
      listed = true;
    }
  }
  bool started = false;
  bool listed = false;
  int rescans = 0;
};

TEST(Discovery, RescanDeviceFindsAServerStartedLater) {
  // The test keeps its own pointer to the system, so it can start the server and read the count
  // while the controller uses it.
  auto system = std::make_shared<CLateServer>();
  test::CRecorder fb;
  CUpdaterController controller(system, fb, ExpectedPortName(1));
  controller.OnInitDialog();
  EXPECT_EQ(fb.State("device"), kTextNoDevice);
  system->started = true;
  controller.OnRescanDevice();
  // The count covers OnInitDialog as well, so this also shows that opening the window did not
  // rescan.
  EXPECT_EQ(system->rescans, 1);
  EXPECT_EQ(fb.State("device"), kTextDeviceFound);
  EXPECT_TRUE(fb.Enabled(IDC_EXECUTE));
  controller.OnDestroy();
}

// A bridge's two ports of the device "ORVA T9:ORVA T9 MIDI 1 24:0", as each setup names them.
struct BridgeSetup {
  const char* what;
  MidiPort in, out;  // what the host receives on (the bridge's capture) and sends to
  bool foundAlone;   // discovery finds the device on these ports alone (no sequencer)
};

// Builds a port without a twin; JoinBridgedPorts is what pairs it with a sequencer port.
MidiPort JackPort(const char* name, std::vector<std::string> aliases = {}) {
  MidiPort port("JACK", name);
  port.aliases = std::move(aliases);
  return port;
}

// The rows differ in where the device's name sits: in the port's own name (a2jmidid, PipeWire 1.4,
// JACK 1) or only in an alias (the jackd2 rows), sometimes with hyphens for blanks. Directions can
// look reversed: "(out)" in an alsa_midi name is the device's output, so it is the port the host
// receives on. Only "jackd2 1.9.21 -X raw" is not found alone.
std::vector<BridgeSetup> BridgeSetups() {
  return {
      {"a2jmidid 9", JackPort("a2j:ORVA T9 [24] (capture): ORVA T9 MIDI 1"),
       JackPort("a2j:ORVA T9 [24] (playback): ORVA T9 MIDI 1"), true},
      {"PipeWire 0.3.65",
       JackPort("Midi-Bridge:ORVA ORVA T9 at usb-dummy_hcd-0-1- full speed:(capture_0) ORVA T9 MIDI 1",
                {"alsa:seq:default:client_24:capture_0", "ORVA T9:ORVA T9 MIDI 1"}),
       JackPort("Midi-Bridge:ORVA ORVA T9 at usb-dummy_hcd-0-1- full speed:(playback_0) ORVA T9 MIDI 1",
                {"alsa:seq:default:client_24:playback_0", "ORVA T9:ORVA T9 MIDI 1"}),
       true},
      {"PipeWire 1.4", JackPort("Midi-Bridge:ORVA T9 MIDI 1 (capture)"),
       JackPort("Midi-Bridge:ORVA T9 MIDI 1 (playback)"), true},
      {"JACK 1's alsa_midi", JackPort("alsa_midi:ORVA T9 MIDI 1 (out)"),
       JackPort("alsa_midi:ORVA T9 MIDI 1 (in)"), true},
      {"jackd2 1.9.22 -X seq",
       JackPort("system:midi_capture_1", {"alsa_midi:ORVA T9 MIDI 1 (out)", "ORVA T9:MIDI 1 (capture)"}),
       JackPort("system:midi_playback_1", {"alsa_midi:ORVA T9 MIDI 1 (in)", "ORVA T9:MIDI 1 (playback)"}),
       true},
      {"jackd2 1.9.22 -X raw", JackPort("system:midi_capture_1", {"alsa_midi:ORVA T9 MIDI 1 (out)"}),
       JackPort("system:midi_playback_1", {"alsa_midi:ORVA T9 MIDI 1 (in)"}), true},
      {"jackd2 1.9.21 -X seq",
       JackPort("system:midi_capture_1", {"alsa_pcm:ORVA-T9/midi_capture_1", "ORVA-T9:midi/capture_1"}),
       JackPort("system:midi_playback_1", {"alsa_pcm:ORVA-T9/midi_playback_1", "ORVA-T9:midi/playback_1"}),
       true},
      {"jackd2 1.9.21 -X raw", JackPort("system:midi_capture_1", {"in-hw-1-0-0-ORVA-T9-MIDI-1"}),
       JackPort("system:midi_playback_1", {"out-hw-1-0-0-ORVA-T9-MIDI-1"}), false},
      {"jackd2 1.9.21 -X alsarawmidi", JackPort("system_midi:capture_2", {"system:3-1 ORVA T9 1 in"}),
       JackPort("system_midi:playback_2", {"system:3-1 ORVA T9 1 out"}), true},
  };
}

// Runs over every setup, including the one that discovery cannot find alone: joining has to
// recognise that bridge port too, though MatchDevice by itself does not.
TEST(Discovery, EachDeviceIsListedOnceOnTheSequencerWithItsBridgeAsTwin) {
  const MidiPort alsaIn("ALSA", "ORVA T9:ORVA T9 MIDI 1 24:0");
  const MidiPort alsaOut("ALSA", "ORVA T9:ORVA T9 MIDI 1 24:0");
  const MidiPort through("ALSA", "Midi Through:Midi Through Port-0 14:0");
  // Its name resembles the device's, in lower case and with hyphens, yet it must not be taken for
  // a bridge port.
  const MidiPort jackOwn = JackPort("orva-t9-through:in");  // a JACK client's own port stays
  for (const auto& setup : BridgeSetups()) {
    // The JACK ports stand in a different order on the two sides, so the pairing cannot rest on
    // position. Four ports go in on each side and three should remain, the bridge's port living on
    // as the twin of the ALSA one.
    const MidiPortList ports{JoinBridgedPorts({through, alsaIn}, {setup.in, jackOwn}, true),
                             JoinBridgedPorts({through, alsaOut}, {jackOwn, setup.out}, true)};
    EXPECT_EQ(PortNames(ports.inputs), (std::vector<std::string>{through.name, alsaIn.name, jackOwn.name}))
        << setup.what;
    const DeviceMatch match = MatchDevice(ports, ExpectedPortName(1));
    ASSERT_EQ(match.result, DeviceMatch::kOne) << setup.what;
    EXPECT_EQ(match.in, alsaIn) << setup.what;
    // Fatal if either twin is absent, because both are dereferenced next.
    ASSERT_TRUE(match.in.twin && match.out.twin) << setup.what;
    EXPECT_EQ(*match.in.twin, setup.in) << setup.what;
    EXPECT_EQ(*match.out.twin, setup.out) << setup.what;
  }
}

TEST(Discovery, WithoutTheSequencerABridgeIsFoundByItsNameOrAlias) {
  for (const auto& setup : BridgeSetups()) {
    // With no sequencer ports and the flag false there is nothing to pair with, so the JACK ports
    // have to be matched directly. The Midi Through port in front is there to be passed over.
    const MidiPortList ports{JoinBridgedPorts({}, {JackPort("Midi Through:out"), setup.in}, false),
                             JoinBridgedPorts({}, {JackPort("Midi Through:in"), setup.out}, false)};
    const DeviceMatch match = MatchDevice(ports, ExpectedPortName(1));
    // For the setup that cannot be found alone the right answer is no device, not a guess at some
    // other port.
    EXPECT_EQ(match.result, setup.foundAlone ? DeviceMatch::kOne : DeviceMatch::kNone) << setup.what;
    if (!setup.foundAlone) continue;
    // The port opened is the JACK port itself, by its own name.
    EXPECT_EQ(match.in.name, setup.in.name) << setup.what;
    EXPECT_EQ(match.out.name, setup.out.name) << setup.what;
  }
}

TEST(Discovery, AnAliasNamesItsInstanceAndAPersonSeesIt) {
  // jackd2 -X seq with two devices and no sequencer: each instance finds its own by the alias.
  const MidiPort first =
      JackPort("system:midi_playback_1", {"alsa_midi:ORVA T9 MIDI 1 (in)", "ORVA T9:MIDI 1 (playback)"});
  // This port carries the device's name only in hyphenated aliases, so "ORVA T9 (2)" is found only
  // if hyphens are matched as blanks.
  const MidiPort second = JackPort("system:midi_playback_2",
                                   {"alsa_pcm:ORVA-T9-(2)/midi_playback_1", "ORVA-T9-(2):midi/playback_1"});
  const MidiPort firstIn =
      JackPort("system:midi_capture_1", {"alsa_midi:ORVA T9 MIDI 1 (out)", "ORVA T9:MIDI 1 (capture)"});
  const MidiPort secondIn = JackPort("system:midi_capture_2",
                                     {"alsa_pcm:ORVA-T9-(2)/midi_capture_1", "ORVA-T9-(2):midi/capture_1"});
  const MidiPortList ports{{firstIn, secondIn}, {first, second}};
  // "system:midi_playback_1" says nothing about the device, so the shown name adds an alias in
  // brackets. For the first port, "alsa_midi:ORVA T9 MIDI 1 (in)" is cut to "ORVA T9 MIDI 1"; for
  // the second, "ORVA-T9-(2):midi/playback_1" is shown with blanks for the hyphens.
  EXPECT_EQ(PortNames(ports.outputs),
            (std::vector<std::string>{"system:midi_playback_1 (ORVA T9 MIDI 1)",
                                      "system:midi_playback_2 (ORVA T9 (2):midi/playback_1)"}));
  const DeviceMatch match = MatchDevice(ports, ExpectedPortName(2));
  ASSERT_EQ(match.result, DeviceMatch::kOne);
  EXPECT_EQ(match.out, second);
  EXPECT_EQ(match.in, secondIn);
  // Instance 1's text is part of instance 2's here as well, so searching the aliases for it finds
  // both devices.
  EXPECT_EQ(MatchDevice(ports, ExpectedPortName(1)).result, DeviceMatch::kMultiple);
  const auto plan = PlanDevices(ports, 20);
  ASSERT_EQ(plan.size(), 2u);
  // The plan runs in instance order, so index 1 is instance 2.
  EXPECT_EQ(plan[1].instance, 2);
  EXPECT_EQ(plan[1].device, "ORVA T9 (2)");
}

TEST(Discovery, ExpectedNamesAndTitles) {
  // Instance 1 goes without a number and higher ones carry theirs in brackets, in the port name
  // and the window title alike.
  EXPECT_EQ(ExpectedPortName(1), "ORVA T9");
  EXPECT_EQ(ExpectedPortName(12), "ORVA T9 (12)");
  EXPECT_EQ(InstanceTitle(1), "ORVA T9 System v1.10 Updater");
  EXPECT_EQ(InstanceTitle(3), "ORVA T9 System v1.10 Updater (3)");
  // The two blanks after "transmit" and the one at the end belong to the text, so trimming it
  // would fail here.
  EXPECT_EQ(FormatText(LoadText(IDS_DATA_TRANSMIT), 256, 3145728), "Data transmit  256 / 3145728 ");
  EXPECT_STREQ(LoadText(IDS_ERROR_TITLE), "Error");
  for (unsigned id = 101; id <= 120; ++id) EXPECT_STRNE(LoadText(id), "") << id;
  for (unsigned id = 201; id <= 203; ++id) EXPECT_STRNE(LoadText(id), "") << id;
  // An id just past the first range gives an empty string, not a null pointer, which EXPECT_STREQ
  // would treat as different.
  EXPECT_STREQ(LoadText(121), "");
}

}  // namespace
}  // namespace orva
