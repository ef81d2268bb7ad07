#include "app/core/discovery.h"

#include <gtest/gtest.h>

#include "app/core/controller.h"
#include "midi/loopback/loopback.h"
#include "resources/texts.h"
#include "tests/support/recorder.h"

namespace orva {
namespace {

struct Host {
  std::vector<std::string> ins, outs;
};

struct DiscoveryCase {
  const char* what;
  Host host;
  int instance;
  const char* text;
  int result;
  int outSelection, inSelection;
  bool buttonsAfter;  // Execute and Version Check, starting enabled
};

TEST(Discovery, OutcomeTable) {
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
    auto system = std::make_shared<CLoopbackMidiSystem>();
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
  const Rule rules[] = {{1, 1, true}, {0, 0, true}, {2, 0, true}, {2, 1, false}, {0, 3, false}};
  for (const auto& r : rules) {
    test::CRecorder fb;
    CPortLists lists;
    for (int i = 0; i < r.outs; ++i) lists.Add(IDC_MIDI_OUT_LIST, CLoopbackMidiSystem::PortNamed("o"));
    for (int i = 0; i < r.ins; ++i) lists.Add(IDC_MIDI_IN_LIST, CLoopbackMidiSystem::PortNamed("i"));
    ApplyNoDeviceRule(lists, fb);
    EXPECT_EQ(fb.Enabled(IDC_EXECUTE), !r.disabled) << r.outs << "/" << r.ins;
    EXPECT_EQ(fb.Enabled(IDC_VERSION_CHECK), !r.disabled) << r.outs << "/" << r.ins;
  }
}

// A MIDI server that starts after the window opened: its ports appear only once the system looks
// for servers again.
class CLateServer : public CLoopbackMidiSystem {
 public:
  void Rescan() override {
    ++rescans;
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
  auto system = std::make_shared<CLateServer>();
  test::CRecorder fb;
  CUpdaterController controller(system, fb, ExpectedPortName(1));
  controller.OnInitDialog();
  EXPECT_EQ(fb.State("device"), kTextNoDevice);
  system->started = true;
  controller.OnRescanDevice();
  EXPECT_EQ(system->rescans, 1);
  EXPECT_EQ(fb.State("device"), kTextDeviceFound);
  EXPECT_TRUE(fb.Enabled(IDC_EXECUTE));
  controller.OnDestroy();
}

TEST(Discovery, ExpectedNamesAndTitles) {
  EXPECT_EQ(ExpectedPortName(1), "ORVA T9");
  EXPECT_EQ(ExpectedPortName(12), "ORVA T9 (12)");
  EXPECT_EQ(InstanceTitle(1), "ORVA T9 System v1.10 Updater");
  EXPECT_EQ(InstanceTitle(3), "ORVA T9 System v1.10 Updater (3)");
  EXPECT_EQ(FormatText(LoadText(IDS_DATA_TRANSMIT), 256, 3145728), "Data transmit  256 / 3145728 ");
  EXPECT_STREQ(LoadText(IDS_ERROR_TITLE), "Error");
  for (unsigned id = 101; id <= 120; ++id) EXPECT_STRNE(LoadText(id), "") << id;
  EXPECT_STREQ(LoadText(121), "");
}

}  // namespace
}  // namespace orva
