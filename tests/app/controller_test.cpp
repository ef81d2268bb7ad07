// The window's commands around the procedures, on a clock that moves only when every thread waits:
// the resume after a restart goes on only on the device it began on, only once, and for at most
// three restarts in one update; what arrived before a command is still evaluated, and a refused
// identity is told at once.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "midi/bridge_ports.h"
#include "resources/texts.h"
#include "tests/support/rig.h"

namespace orva {
namespace {

using test::CTestCatalogue;
using test::Rig;
using K = HostRequestKind;

std::size_t Count(const std::vector<sim::LoggedRequest>& log, K kind) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const sim::LoggedRequest& r) { return r.kind == kind; }));
}

sim::SimConfig RestartingDevice() {
  sim::SimConfig config;
  config.restartsRequired = 1;
  config.restartDelayMs = 500;
  config.restartDurationMs = 5000;
  return config;
}

struct WithCatalogue {
  CTestCatalogue catalogue{4096};
};

// A device with config and a 4 KiB image, whose update the operator has started with Execute.
struct ExecutedRig : WithCatalogue, Rig {
  explicit ExecutedRig(const sim::SimConfig& config) : Rig(config, catalogue) {
    controller->OnInitDialog();
    controller->OnExecute();
  }
  // Whether the main region starts with the whole main image.
  bool FlashHoldsImage() {
    const auto flash = device->FlashCopy();
    return std::equal(catalogue.Main().begin(), catalogue.Main().end(), flash.begin() + kMainRegionAddress);
  }
};

TEST(Resume, AnotherDeviceThatAppearsDuringTheRestartIsNeverWritten) {
  ExecutedRig rig(RestartingDevice());
  ASSERT_TRUE(rig.RunUntil(
      [&] { return !rig.device->Ports().Plugged() && rig.controller->Context().resumePending == 1; }));
  // While ours is away, another instance's device is plugged in: its names hold "ORVA T9" too, so
  // discovery finds exactly one device.
  auto& other = rig.AddDevice("ORVA T9 (2)");
  rig.RunFor(3);
  ASSERT_FALSE(rig.device->Ports().Plugged());
  EXPECT_EQ(other.LogCopy().size(), 0u) << "the update went on on the other device";
  EXPECT_EQ(rig.controller->Context().resumePending, 1);
  EXPECT_FALSE(rig.fb.Enabled(IDC_EXECUTE));
  EXPECT_EQ(rig.fb.State("picture"), "1");
  EXPECT_EQ(rig.fb.State("status"), LoadText(IDS_RESTART_DEVICE));
  EXPECT_EQ(rig.controller->OtherDeviceSeen(), "\"ORVA T9 (2):out\" / \"ORVA T9 (2):in\"");

  // Ours comes back beside the other: two devices, so nothing goes on until the other leaves.
  rig.RunFor(5);
  ASSERT_TRUE(rig.device->Ports().Plugged());
  EXPECT_EQ(other.LogCopy().size(), 0u);
  EXPECT_EQ(rig.controller->Context().resumePending, 1);
  other.Ports().Unplug();
  ASSERT_TRUE(rig.RunUntilIdle());
  EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kCompleted);
  EXPECT_EQ(other.LogCopy().size(), 0u);
  EXPECT_TRUE(rig.FlashHoldsImage());
}

// JACK names a second client of the same name "ORVA T9-02": by its ports it is the same device, and
// only what it holds can tell it apart. Another unit with other firmware is refused before anything
// of the update reaches it.
TEST(Resume, AnotherUnitUnderTheSameNameIsToldApartByItsTagsAndNeverWritten) {
  ExecutedRig rig(RestartingDevice());
  ASSERT_TRUE(rig.RunUntil(
      [&] { return !rig.device->Ports().Plugged() && rig.controller->Context().resumePending == 1; }));
  sim::SimConfig otherUnit;
  otherUnit.mainTag = "0090";
  auto& other = rig.AddDevice("ORVA T9-02", otherUnit);
  rig.device->Ports().Unplug();  // ours stays away: the other unit is the only one
  ASSERT_TRUE(rig.RunUntilIdle());
  const ProcedureOutcome outcome = rig.controller->LastOutcome();
  EXPECT_EQ(outcome.kind, ProcedureOutcome::kFailed);
  EXPECT_EQ(outcome.textId, IDS_OTHER_DEVICE);
  const auto log = other.LogCopy();
  EXPECT_EQ(Count(log, K::kUpdateMode) + Count(log, K::kEraseRange) + Count(log, K::kWriteBlock) +
                Count(log, K::kCompatibilityCheck),
            0u)
      << "the update went on on the other unit";
  const auto calls = rig.fb.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ShowError(" + std::to_string(IDS_OTHER_DEVICE) + ")"),
            calls.end());
}

TEST(Resume, PortNamesMatchApartFromTheNumbersTheSystemGives) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      // RtMidi on the ALSA sequencer: "client:port client-id:port-id"; the ids change on restart.
      {"ORVA T9:ORVA T9 MIDI 1 20:0", "ORVA T9:ORVA T9 MIDI 1 24:0", true},
      {"ORVA T9 (2):ORVA T9 (2) MIDI 1 24:0", "ORVA T9:ORVA T9 MIDI 1 20:0", false},
      {"ORVA T9 (12):ORVA T9 (12) MIDI 1 28:0", "ORVA T9 (1):ORVA T9 (1) MIDI 1 28:0", false},
      // a2jmidid's bridge on JACK: the ALSA client number in brackets.
      {"a2j:ORVA T9 [20] (capture): ORVA T9 MIDI 1", "a2j:ORVA T9 [24] (capture): ORVA T9 MIDI 1", true},
      {"a2j:ORVA T9 (2) [24] (capture): ORVA T9 (2) MIDI 1", "a2j:ORVA T9 [20] (capture): ORVA T9 MIDI 1",
       false},
      {"a2j:ORVA T9 [20] (capture): ORVA T9 MIDI 1", "a2j:ORVA T9 [20] (playback): ORVA T9 MIDI 1", false},
      // JACK clients of their own: plain names.
      {"ORVA T9:in", "ORVA T9:in", true},
      {"ORVA T9 (2):in", "ORVA T9:in", false},
      {"ORVA T9:in", "ORVA T9:out", false},
      // Numbers that are part of the name stay.
      {"ORVA T9 MIDI 1", "ORVA T9 MIDI 2", false},
  };
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(SameDevicePort(a, b), same) << a << " | " << b;
    EXPECT_EQ(SameDevicePort(b, a), same) << b << " | " << a;
  }
}

TEST(Resume, APortIsTheSameDevicesApartFromEveryNumberItsSystemGives) {
  auto port = [](const char* name, std::vector<std::string> aliases = {}) {
    MidiPort p("JACK", name);
    p.aliases = std::move(aliases);
    return p;
  };
  const std::vector<std::string> jackd2Seq = {"alsa_midi:ORVA T9 MIDI 1 (out)", "ORVA T9:MIDI 1 (capture)"};
  const std::vector<std::string> jackd2SeqSecond = {"alsa_midi:ORVA T9 (2) MIDI 1 (out)",
                                                    "ORVA T9 (2):MIDI 1 (capture)"};
  const std::vector<std::string> jackd2OldSeq = {"alsa_pcm:ORVA-T9/midi_capture_1", "ORVA-T9:midi/capture_1"};
  const std::vector<std::string> jackd2OldSeqSecond = {"alsa_pcm:ORVA-T9-(2)/midi_capture_1",
                                                       "ORVA-T9-(2):midi/capture_1"};
  const std::tuple<const char*, MidiPort, MidiPort, bool> cases[] = {
      // JACK gives a client whose name a lingering one still holds "-01" to "-99"; PipeWire's JACK its
      // node's number.
      {"JACK's client suffix", port("ORVA T9-02:ORVA T9 MIDI 1"), port("ORVA T9:ORVA T9 MIDI 1"), true},
      {"JACK's client suffix, both", port("ORVA T9-02:in"), port("ORVA T9-03:in"), true},
      {"PipeWire's client suffix", port("ORVA T9-45:in"), port("ORVA T9:in"), true},
      {"a suffix on another instance", port("ORVA T9 (2)-01:in"), port("ORVA T9:in"), false},
      {"a suffix, the other direction", port("ORVA T9-02:in"), port("ORVA T9:out"), false},
      {"a number of the device's own name", port("ORVA T9 (2):in"), port("ORVA T9:in"), false},
      // a2jmidid since 2019: the port's number in brackets too.
      {"a2jmidid", port("a2j:ORVA T9 [24] (capture): [0] ORVA T9 MIDI 1"),
       port("a2j:ORVA T9 [28] (capture): [0] ORVA T9 MIDI 1"), true},
      {"a2jmidid, another instance", port("a2j:ORVA T9 [24] (capture): [0] ORVA T9 MIDI 1"),
       port("a2j:ORVA T9 (2) [28] (capture): [0] ORVA T9 (2) MIDI 1"), false},
      // PipeWire: client and port numbers in brackets; up to 1.2 the card's long name, whose USB path
      // changes when the device comes back elsewhere.
      {"PipeWire 1.4", port("Midi-Bridge:[24:0] ORVA T9 MIDI 1 (capture)"),
       port("Midi-Bridge:[28:0] ORVA T9 MIDI 1 (capture)"), true},
      {"PipeWire 1.4, the other direction", port("Midi-Bridge:[24:0] ORVA T9 MIDI 1 (capture)"),
       port("Midi-Bridge:[28:0] ORVA T9 MIDI 1 (playback)"), false},
      {"PipeWire 1.4, another instance", port("Midi-Bridge:ORVA T9 MIDI 1 (capture)"),
       port("Midi-Bridge:ORVA T9 (2) MIDI 1 (capture)"), false},
      {"PipeWire 0.3.65",
       port("Midi-Bridge:ORVA ORVA T9 at usb-dummy_hcd-0-1- full speed:(capture_0) ORVA T9 MIDI 1"),
       port("Midi-Bridge:ORVA ORVA T9 at usb-dummy_hcd-1-1- full speed:(capture_0) ORVA T9 MIDI 1"), true},
      // JACK 1's alsa_midi: no numbers.
      {"JACK 1", port("alsa_midi:ORVA T9 MIDI 1 (out)"), port("alsa_midi:ORVA T9 MIDI 1 (out)"), true},
      {"JACK 1, the other direction", port("alsa_midi:ORVA T9 MIDI 1 (out)"),
       port("alsa_midi:ORVA T9 MIDI 1 (in)"), false},
      // jackd2 numbers its driver's ports as they come: the device is in the aliases.
      {"jackd2 -X seq", port("system:midi_capture_1", jackd2Seq), port("system:midi_capture_3", jackd2Seq),
       true},
      {"jackd2 -X seq, another instance", port("system:midi_capture_1", jackd2Seq),
       port("system:midi_capture_1", jackd2SeqSecond), false},
      {"jackd2 1.9.21 -X seq", port("system:midi_capture_1", jackd2OldSeq),
       port("system:midi_capture_2", jackd2OldSeq), true},
      {"jackd2 1.9.21 -X seq, another instance", port("system:midi_capture_2", jackd2OldSeq),
       port("system:midi_capture_2", jackd2OldSeqSecond), false},
      {"a bridge's port is not the ALSA port", port("a2j:ORVA T9 [24] (capture): ORVA T9 MIDI 1"),
       MidiPort("ALSA", "ORVA T9:ORVA T9 MIDI 1 24:0"), false},
  };
  for (const auto& [what, a, b, same] : cases) {
    EXPECT_EQ(SameDevicePort(a, b), same) << what;
    EXPECT_EQ(SameDevicePort(b, a), same) << what;
  }
}

// A host whose sequencer lists the device's ports and cannot open them (JACK's driver holds the
// device, jackd2 -X raw), beside that driver's or another bridge's ports of the device: the
// loopback's ports of the device, under the names the bridge gives them.
class CHeldDeviceHost : public IMidiSystem {
 public:
  CHeldDeviceHost(std::shared_ptr<CLoopbackMidiSystem> loopback, MidiPort bridgeIn, MidiPort bridgeOut,
                  bool sequencer)
      : loopback_(std::move(loopback)),
        bridgeIn_(std::move(bridgeIn)),
        bridgeOut_(std::move(bridgeOut)),
        sequencer_(sequencer) {}
  std::vector<MidiPort> InputPorts() override {
    return Ports(loopback_->InputPorts(), "ORVA T9:in", bridgeIn_);
  }
  std::vector<MidiPort> OutputPorts() override {
    return Ports(loopback_->OutputPorts(), "ORVA T9:out", bridgeOut_);
  }
  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort& port, MidiInputCallback callback) override {
    if (port.system == "ALSA") return nullptr;  // busy
    return loopback_->OpenInput(Loopback(port), std::move(callback));
  }
  std::unique_ptr<IMidiOutConnection> OpenOutput(const MidiPort& port) override {
    if (port.system == "ALSA") return nullptr;
    return loopback_->OpenOutput(Loopback(port));
  }
  std::size_t MaxSysExBytes() const override { return loopback_->MaxSysExBytes(); }
  bool SetChangeListener(std::function<void()> onChange) override {
    return loopback_->SetChangeListener(std::move(onChange));
  }

 private:
  // The sequencer's list and the JACK server's, joined as the host's systems join them.
  std::vector<MidiPort> Ports(const std::vector<MidiPort>& loopback, const std::string& device,
                              const MidiPort& bridge) const {
    std::vector<MidiPort> alsa, jack;
    for (const auto& p : loopback) {
      if (p.name != device) {
        (sequencer_ ? alsa : jack).emplace_back(sequencer_ ? "ALSA" : "JACK", p.name);
        continue;
      }
      if (sequencer_) alsa.emplace_back("ALSA", "ORVA T9:ORVA T9 MIDI 1 24:0");
      jack.push_back(bridge);
    }
    return JoinBridgedPorts(alsa, jack, sequencer_);
  }
  MidiPort Loopback(const MidiPort& port) const {
    if (port == bridgeIn_) return CLoopbackMidiSystem::PortNamed("ORVA T9:in");
    if (port == bridgeOut_) return CLoopbackMidiSystem::PortNamed("ORVA T9:out");
    return CLoopbackMidiSystem::PortNamed(port.name);
  }
  std::shared_ptr<CLoopbackMidiSystem> loopback_;
  MidiPort bridgeIn_, bridgeOut_;
  bool sequencer_;
};

MidiPort JackPort(const char* name, std::vector<std::string> aliases = {}) {
  MidiPort port("JACK", name);
  port.aliases = std::move(aliases);
  return port;
}

struct HeldDeviceCase {
  const char* what;
  MidiPort bridgeIn, bridgeOut;
  bool sequencer;
  ProcedureOutcome::Kind outcome;
  unsigned text;
};

TEST(Commands, APortAJackDriverHoldsIsReachedThroughItsBridgeUnlessTheBridgeCutsTheRequests) {
  const MidiPort rawIn = JackPort("system:midi_capture_1", {"alsa_midi:ORVA T9 MIDI 1 (out)"});
  const MidiPort rawOut = JackPort("system:midi_playback_1", {"alsa_midi:ORVA T9 MIDI 1 (in)"});
  const MidiPort a2jIn = JackPort("a2j:ORVA T9 [24] (capture): ORVA T9 MIDI 1");
  const MidiPort a2jOut = JackPort("a2j:ORVA T9 [24] (playback): ORVA T9 MIDI 1");
  const MidiPort jack1In = JackPort("alsa_midi:ORVA T9 MIDI 1 (out)");
  const MidiPort jack1Out = JackPort("alsa_midi:ORVA T9 MIDI 1 (in)");
  const MidiPort seqIn =
      JackPort("system:midi_capture_1", {"alsa_midi:ORVA T9 MIDI 1 (out)", "ORVA T9:MIDI 1 (capture)"});
  const MidiPort seqOut =
      JackPort("system:midi_playback_1", {"alsa_midi:ORVA T9 MIDI 1 (in)", "ORVA T9:MIDI 1 (playback)"});
  const HeldDeviceCase cases[] = {
      {"jackd2 -X raw holds the device", rawIn, rawOut, true, ProcedureOutcome::kCompleted, 0},
      {"a2jmidid is the only way left", a2jIn, a2jOut, true, ProcedureOutcome::kFailed, IDS_BRIDGE_A2JMIDID},
      {"no sequencer: a2jmidid", a2jIn, a2jOut, false, ProcedureOutcome::kFailed, IDS_BRIDGE_A2JMIDID},
      {"no sequencer: JACK 1's alsa_midi", jack1In, jack1Out, false, ProcedureOutcome::kFailed,
       IDS_BRIDGE_JACK1_ALSA_MIDI},
      {"no sequencer: jackd2 -X seq, the device in the aliases", seqIn, seqOut, false,
       ProcedureOutcome::kCompleted, 0},
  };
  for (const auto& c : cases) {
    Rig rig({}, EmbeddedCatalogue(), CClock::Manual(), 65536, 1,
            [&](std::shared_ptr<CLoopbackMidiSystem> loopback) {
              return std::make_shared<CHeldDeviceHost>(std::move(loopback), c.bridgeIn, c.bridgeOut,
                                                       c.sequencer);
            });
    std::vector<unsigned> errors;
    rig.fb.onError = [&](unsigned id) { errors.push_back(id); };
    rig.controller->OnInitDialog();
    ASSERT_EQ(rig.controller->DiscoverDevice(), 1) << c.what;
    rig.controller->OnVersionCheck();
    ASSERT_TRUE(rig.RunUntilIdle()) << c.what;
    EXPECT_EQ(rig.controller->LastOutcome().kind, c.outcome) << c.what;
    if (c.text != 0) {
      EXPECT_EQ(errors, std::vector<unsigned>{c.text}) << c.what;
      EXPECT_TRUE(rig.device->LogCopy().empty()) << c.what << ": a request went out";
    } else {
      EXPECT_GE(Count(rig.device->LogCopy(), K::kIdentityRequest), 1u) << c.what;
    }
  }
}

TEST(Resume, ADeviceChangeDuringTheResumesErrorBoxStartsNoSecondUpdate) {
  // The first resume's command cannot open the port and shows its box; while the box is open the
  // window goes on handling device changes. The device comes back then, but the resume was spent.
  sim::SimConfig config = RestartingDevice();
  config.restartsRequired = 2;
  ExecutedRig rig(config);
  ASSERT_TRUE(rig.RunUntil([&] { return !rig.device->Ports().Plugged(); }));
  ASSERT_TRUE(rig.RunUntil([&] { return rig.device->Ports().Plugged(); }));
  const auto identitiesBefore = Count(rig.device->LogCopy(), K::kIdentityRequest);
  // Discovery sees the device back; its ports go again before the command opens them.
  bool unplugOnce = true;
  rig.fb.onCall = [&](const std::string& call) {
    if (call == "SetDeviceText" && unplugOnce) {
      unplugOnce = false;
      rig.device->Ports().Unplug();
    }
  };
  int boxes = 0;
  rig.fb.onError = [&](unsigned id) {
    if (id != IDS_CANT_OPEN_MIDI_OUT || boxes++ > 0) return;
    rig.device->Ports().Plug();
    rig.controller->OnDeviceChange();
  };
  rig.controller->OnDeviceChange();  // the resume: its command shows the box
  EXPECT_EQ(boxes, 1);
  rig.RunFor(2);
  EXPECT_EQ(Count(rig.device->LogCopy(), K::kIdentityRequest), identitiesBefore) << "a second update started";
  EXPECT_EQ(rig.controller->Context().resumePending, 0);
  EXPECT_FALSE(rig.controller->WorkerRunning());
}

TEST(Commands, DeviceNotificationsThatArrivedBeforeACommandAreAllAcknowledged) {
  // Only the receiver removes what the input port holds; a command that dropped the queue would
  // leave these unanswered (and could free a message the receiver is reading).
  Rig rig({}, EmbeddedCatalogue(), CClock::Manual());
  rig.controller->OnInitDialog();
  rig.controller->OnVersionCheck();
  ASSERT_TRUE(rig.RunUntilIdle());
  const std::vector<std::uint8_t> notification = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};
  // Far more than the receiver answers while the command opens its ports (about 10 µs each here,
  // half a second in all), so that a command that dropped the queue leaves many unanswered even
  // when this thread is held up. The test passes whatever the receiver's pace; only how surely it
  // catches such a command depends on it.
  const std::vector<std::vector<std::uint8_t>> batch(50000, notification);
  ASSERT_TRUE(rig.device->Ports().SendBatchToHost(batch));
  rig.controller->OnVersionCheck();
  ASSERT_TRUE(rig.RunUntilIdle());
  EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kCompleted);
  // Every notification was answered. An answer the receiver sent in the moment the command had the
  // output closed to open it again is refused there, and counted, not dropped unseen.
  const auto refused = rig.controller->Context().outPort.SendsWhileClosed();
  EXPECT_EQ(Count(rig.device->LogCopy(), K::kAcknowledge) + refused, batch.size());
}

TEST(Commands, AStatusReplyToTheIdentityRequestRefusesTheDeviceAtOnce) {
  // A device that answers who-are-you with a non-zero status is not ours: the operator hears so at
  // once, not after three unanswered waits.
  Rig rig({}, EmbeddedCatalogue(), CClock::Manual(), 65536, 2);
  auto ports = rig.system->AddDevice("ORVA T9 (2):in", "ORVA T9 (2):out");
  ports->SetReceiver([raw = ports.get()](const std::uint8_t* d, std::size_t n, bool) {
    if (n == 6 && d[1] == 0x7E && d[4] == 0x01) {
      const std::uint8_t refused[] = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x05, 0xF7};
      (void)raw->SendToHost(refused, sizeof refused);
    }
  });
  rig.controller->OnInitDialog();
  for (auto command : {&CUpdaterController::OnVersionCheck, &CUpdaterController::OnExecute}) {
    const double start = rig.Seconds();
    (rig.controller.get()->*command)();
    ASSERT_TRUE(rig.RunUntilIdle());
    EXPECT_EQ(rig.controller->LastOutcome().textId, IDS_ILLEGAL_DEVICE);
    EXPECT_LT(rig.Seconds() - start, 1.0);
    rig.controller->OnRescanDevice();
  }
  ports->SetReceiver(nullptr);
}

TEST(Commands, ClosingDuringTheResendPauseEndsTheWorkerAtOnce) {
  sim::SimConfig config;
  config.refuseBlocks = {3};
  ExecutedRig rig(config);
  // Once the refusal of block 3 is in, the worker waits out its pause before the re-send.
  ASSERT_TRUE(rig.RunUntil([&] {
    const auto log = rig.device->LogCopy();
    return !log.empty() && log.back().kind == K::kWriteBlock && log.back().fate == sim::RequestFate::kRefused;
  }));
  const auto before = rig.fb.Calls().size();
  // The clock stands still: only an interruptible pause lets the close return.
  auto closed = std::async(std::launch::async, [&] { rig.controller->OnDestroy(); });
  const bool returned = closed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) rig.clock.ManualTime()->Advance(std::chrono::seconds(1));  // free it, then fail
  closed.wait();
  EXPECT_TRUE(returned) << "the close waited for the pause to run out";
  EXPECT_EQ(rig.fb.Calls().size(), before);
  EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kClosed);
}

TEST(Commands, ACommandGivenWhileTheLastWorkerPausesWaitsForIt) {
  // After the restart prompt the worker has re-enabled the commands but still pauses before it
  // arms the resume. Rescan Device, then Execute, in that second: the new command waits for the
  // old worker, which then arms nothing.
  sim::SimConfig config = RestartingDevice();
  // Still there when the second command opens its ports, however far the clock has moved while the
  // window's thread (which the clock does not wait for) was starting it.
  config.restartDelayMs = 60000;
  ExecutedRig rig(config);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.fb.State("status") == LoadText(IDS_RESTART_DEVICE); }));
  ASSERT_TRUE(rig.controller->WorkerRunning());
  rig.controller->OnRescanDevice();
  ASSERT_TRUE(rig.fb.Enabled(IDC_EXECUTE));
  std::thread window([&] { rig.controller->OnExecute(); });
  rig.RunUntil([&] { return rig.controller->Context().busy == 1; }, 5);
  window.join();
  EXPECT_EQ(rig.controller->Context().resumePending, 0);
  ASSERT_TRUE(rig.RunUntil([&] {
    const auto log = rig.device->LogCopy();
    return Count(log, K::kUpdateMode) == 2;
  }));
}

// A device that asks for a restart after every restart would be restarted for ever: one update
// allows kMaxRestarts, and the next 11 ends it.
TEST(Restarts, AnUpdateGoesOnAfterThreeRestartsAndEndsWhenTheDeviceAsksAgain) {
  constexpr int kMax = CUpdaterController::kMaxRestarts;
  static_assert(kMax == 3, "the text names 3 restarts");
  struct Case {
    int required;  // Update Mode Requests the device answers with 11, restarting after each
    bool completes;
  };
  const Case cases[] = {{1, true}, {kMax, true}, {kMax + 1, false}, {100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("the device asks for " + std::to_string(c.required) + " restart(s)");
    sim::SimConfig config = RestartingDevice();  // away from 0.5 s to 5.5 s after its 11
    config.restartsRequired = c.required;
    ExecutedRig rig(config);
    ASSERT_TRUE(rig.RunUntilIdle());
    const int restarts = std::min(c.required, kMax);
    EXPECT_EQ(rig.controller->Restarts(), restarts);
    EXPECT_EQ(rig.device->StatsCopy().restarts, restarts);
    EXPECT_EQ(Count(rig.device->LogCopy(), K::kUpdateMode), static_cast<std::size_t>(restarts + 1));
    if (c.completes) {
      EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kCompleted);
      EXPECT_TRUE(rig.FlashHoldsImage());
      continue;
    }
    // Each restart takes the device's 5.5 s away and the watcher's look at the ports (250 ms); the
    // requests around them take milliseconds.
    EXPECT_LT(rig.Seconds(), kMax * (5.5 + 0.25) + 1.0);
    EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kFailed);
    EXPECT_EQ(rig.controller->LastOutcome().textId, IDS_RESTARTS_EXHAUSTED);
    EXPECT_STREQ(LoadText(IDS_RESTARTS_EXHAUSTED),
                 "The device asked for a restart again after 3 restarts; the update stops.");
    const std::string box = "ShowError(" + std::to_string(IDS_RESTARTS_EXHAUSTED) + ")";
    EXPECT_EQ(rig.fb.CallsFrom(box),
              (std::vector<std::string>{box, "ClearProgressDisplay", "Execute(1)", "Rescan(1)"}));
    EXPECT_EQ(rig.fb.State("picture"), "0");
    EXPECT_EQ(rig.fb.State("status"), "");
    EXPECT_TRUE(rig.fb.Enabled(IDC_EXECUTE));
    EXPECT_TRUE(rig.fb.Enabled(IDC_RESCAN));
    EXPECT_EQ(rig.controller->Context().busy, 0);
    EXPECT_EQ(Count(rig.device->LogCopy(), K::kEraseRange), 0u);
    // The device restarts after its last 11 as well, and comes back: nothing resumes.
    const auto requests = rig.device->LogCopy().size();
    rig.RunFor(10);
    ASSERT_TRUE(rig.device->Ports().Plugged());
    EXPECT_EQ(rig.device->LogCopy().size(), requests);
    EXPECT_EQ(rig.controller->Context().resumePending, 0);
  }
}

TEST(Restarts, ExecuteAfterTheLastRestartCountsAgainFromZero) {
  // Five 11s: the first update ends at the fourth, the next Execute gets the fifth and goes on.
  sim::SimConfig config = RestartingDevice();
  config.restartsRequired = CUpdaterController::kMaxRestarts + 2;
  ExecutedRig rig(config);
  ASSERT_TRUE(rig.RunUntilIdle());
  ASSERT_EQ(rig.controller->LastOutcome().textId, IDS_RESTARTS_EXHAUSTED);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.device->Ports().Plugged(); }));
  rig.controller->OnExecute();
  ASSERT_TRUE(rig.RunUntilIdle());
  EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kCompleted);
  EXPECT_EQ(rig.controller->Restarts(), 1);
  EXPECT_EQ(Count(rig.device->LogCopy(), K::kUpdateMode), 6u);
  EXPECT_TRUE(rig.FlashHoldsImage());
}

// The run loop that orva-t9 and the rig share, on the manual clock.
TEST(RunLoop, WaitForDeviceFindsADeviceThatAppearsLaterAndGivesUpAfterItsTime) {
  struct Case {
    const char* what;
    double plugInAt;  // seconds; negative: never
    bool found;
    double endsAt;
  };
  const Case cases[] = {
      {"plugged in at 3 s", 3, true, 3},
      {"plugged in after the wait", 12, false, 10},
      {"never", -1, false, 10},
  };
  for (const auto& c : cases) {
    // Instance 2: the rig's own device ("ORVA T9") is not the one looked for.
    Rig rig({}, EmbeddedCatalogue(), CClock::Manual(), 65536, 2);
    rig.controller->OnInitDialog();
    bool found = false;
    int waiting = 0;
    bool added = false;
    ASSERT_TRUE(rig.OnWindowThread([&] { found = rig.controller->WaitForDevice(10000, [&] { ++waiting; }); },
                                   [&] {
                                     if (added || c.plugInAt < 0 || rig.Seconds() < c.plugInAt) return false;
                                     rig.AddDevice("ORVA T9 (2)");
                                     added = true;
                                     return true;
                                   }))
        << c.what;
    EXPECT_EQ(found, c.found) << c.what;
    EXPECT_DOUBLE_EQ(rig.Seconds(), c.endsAt) << c.what;
    EXPECT_EQ(waiting, 1) << c.what;
    EXPECT_EQ(rig.fb.State("device"), c.found ? kTextDeviceFound : kTextNoDevice) << c.what;
    if (!c.found) {
      EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kFailed) << c.what;
    }
  }
}

TEST(RunLoop, ADeviceThatNeverComesBackEndsTheRunAfterTheRestartWait) {
  CTestCatalogue catalogue(4096);
  sim::SimConfig config = RestartingDevice();
  config.restartDurationMs = 3600 * 1000;
  Rig rig(config, catalogue);
  rig.controller->SetRestartWait(30000);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  double armedAt = -1;
  std::optional<CUpdaterController::RunEnd> end;
  ASSERT_TRUE(rig.OnWindowThread([&] { end = rig.controller->RunCommand(); },
                                 [&] {
                                   if (armedAt < 0 && rig.controller->Context().resumePending == 1)
                                     armedAt = rig.Seconds();
                                   return false;
                                 }));
  ASSERT_EQ(end, CUpdaterController::RunEnd::kRestartTimedOut);
  ASSERT_GE(armedAt, 0);
  EXPECT_DOUBLE_EQ(rig.Seconds() - armedAt, 30.0);
  EXPECT_EQ(rig.controller->Restarts(), 1);
  EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kFailed);
  EXPECT_EQ(Count(rig.device->LogCopy(), K::kUpdateMode), 1);
}

TEST(RunLoop, StopEndsTheRunAtOnceWhileAWaitRunsOn) {
  sim::SimConfig config;
  config.ignoreRequests = {K::kIdentityRequest};  // the worker waits 10 s for each reply
  Rig rig(config);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  std::optional<CUpdaterController::RunEnd> end;
  double stoppedAt = -1;
  ASSERT_TRUE(rig.OnWindowThread([&] { end = rig.controller->RunCommand(); },
                                 [&] {
                                   if (stoppedAt >= 0 || rig.Seconds() < 2) return false;
                                   stoppedAt = rig.Seconds();
                                   rig.controller->Stop();
                                   return true;
                                 }));
  EXPECT_EQ(end, CUpdaterController::RunEnd::kStopped);
  EXPECT_DOUBLE_EQ(rig.Seconds(), stoppedAt);
  EXPECT_FALSE(rig.controller->WorkerRunning());
  EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kClosed);
}

TEST(Commands, PortsThatDoNotOpenStartNothing) {
  Rig rig({});
  rig.controller->OnInitDialog();
  rig.device->Ports().Unplug();  // gone between discovery and the command
  rig.controller->OnExecute();
  EXPECT_EQ(rig.fb.Calls().back(), "ShowError(113)");
  // The run's outcome says so too: orva-t9 reports it as "a MIDI port could not be opened".
  EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kFailed);
  EXPECT_EQ(rig.controller->LastOutcome().textId, IDS_CANT_OPEN_MIDI_OUT);
  EXPECT_FALSE(rig.controller->WorkerRunning());
  EXPECT_EQ(rig.controller->Context().busy, 0);
  EXPECT_TRUE(rig.fb.Enabled(IDC_EXECUTE));
}

}  // namespace
}  // namespace orva
