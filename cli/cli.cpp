/*
 * Turns a parsed command line into one run of the program and gives back its exit code. Listing
 * ports or firmware images needs no device, whereas Version Check and the update claim an instance
 * slot, open the MIDI system, wait for the device, and let a CUpdaterController do the work.
 * Results go to the host's output stream, errors and notes to its error stream, and with --json
 * the outcome is one document that also carries the exit code. A stop request can arrive from
 * another thread at any moment; it is recorded in CStopRequest and passed on to whatever is
 * registered there.
 */
#include "cli/cli.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/core/controller.h"
#include "app/core/discovery.h"
#include "app/core/instance_slot.h"
#include "cli/command_line.h"
#include "cli/platform.h"
#include "cli/terminal_feedback.h"
#include "cli/update_all.h"
#include "midi/counters_json.h"
#include "midi/midi_trace.h"
#include "protocol/json_document.h"
#include "protocol/sha256.h"
#include "protocol/sysex_codec.h"
#include "resources/texts.h"

namespace orva::cli {

// A stop request holds one callback at a time, so a second registration would replace the first.
// The callback runs with mutex_ held, and may run right here or twice, so it must bear repetition
// and must not register or unregister on the same request.
CStopRegistration::CStopRegistration(CStopRequest* stop, std::function<void()> onRaise) : stop_(stop) {
  if (stop_ == nullptr) return;
  std::lock_guard lock(stop_->mutex_);
  stop_->onRaise_ = std::move(onRaise);
  // A stop raised before registration found no callback to run, so it is made up for here. Raise
  // stores the signal before it takes the lock, hence a stop that races with this constructor is
  // seen either by this check or by Raise itself, and is not lost.
  if (stop_->Raised() != 0) stop_->onRaise_();
}

// Taking the lock waits for a callback that is still running in Raise. Once this returns, the
// objects the callback captured by reference may be destroyed.
CStopRegistration::~CStopRegistration() {
  if (stop_ == nullptr) return;
  std::lock_guard lock(stop_->mutex_);
  stop_->onRaise_ = nullptr;
}

// Takes a mutex and runs the callback on the calling thread, so it belongs on an ordinary thread
// and not inside a signal handler.
void CStopRequest::Raise(int signal) {
  int none = 0;
  // The exchange succeeds only while signal_ is 0, so the first signal is the one kept. After
  // SIGINT, a later SIGTERM runs the callback again but the recorded signal stays SIGINT.
  signal_.compare_exchange_strong(none, signal);
  std::lock_guard lock(mutex_);
  if (onRaise_) onRaise_();
}

namespace {

using Json = nlohmann::json;

// Maps the text that ended a command to the exit code scripts see. Several texts share a code, and
// an id without a case of its own, such as the 0 of an outcome without a text, gives kExitFailure.
int ExitCodeFor(unsigned textId) {
  switch (textId) {
    case IDS_ILLEGAL_DEVICE:
      return kExitIllegalDevice;
    case IDS_CANNOT_UPDATE:
      return kExitRefused;
    case IDS_TIMEOUT_1:
    case IDS_TIMEOUT_2:
    case IDS_TIMEOUT_3:
    case IDS_TIMEOUT_4:
    case IDS_TIMEOUT_5:
    case IDS_TIMEOUT_6:
      return kExitTimeout;
    case IDS_TRANSFER_ERROR:
      return kExitTransfer;
    case IDS_CANT_OPEN_MIDI_IN:
    case IDS_CANT_OPEN_MIDI_OUT:
    case IDS_BRIDGE_A2JMIDID:
    case IDS_BRIDGE_JACK1_ALSA_MIDI:
      return kExitPort;
    case IDS_RESTARTS_EXHAUSTED:
      return kExitRestarts;
    case IDS_OTHER_DEVICE:
      return kExitOtherDevice;
    case IDS_READ_BACK_TOO_SLOW:
      return kExitTimeout;
    default:
      return kExitFailure;
  }
}

// One of orva-t9's documents, its schema beside its fields, as text.
std::string DocumentText(const Json& fields) {
  Json document = {{"schema", kJsonSchema}};
  // update overwrites keys that already exist, so a field named "schema" in fields would replace
  // the one set above.
  document.update(fields);
  return JsonDocumentText(document);
}

// One run: its options, its streams, and the documents and lines it writes.
class CRun {
 public:
  // Keeps a reference to host, which must outlive the run, but has its own copy of the options.
  CRun(const CliHost& host, RunOptions options) : host_(host), options_(std::move(options)) {}

  int List();
  int Images();
  // Version Check or the update.
  int OnDevice(Command command);

 private:
  // A device command's MIDI system, its trace (when asked for), and what the command reports.
  struct DeviceRun {
    // Taken before the slot is claimed, so the reported seconds include the wait for the device.
    std::chrono::steady_clock::time_point started;
    int instance = 0;
    // Replaced by the tracing wrapper when a trace is asked for, so later calls, Counters and
    // Unreachable among them, go through the wrapper.
    std::shared_ptr<IMidiSystem> system;
    std::shared_ptr<CMidiTrace> trace;
    Json device;  // its ports, as found
  };

  void Print(const Json& fields) const { std::fputs(DocumentText(fields).c_str(), host_.out); }
  // Unlike Note, this is not silenced by quiet.
  void Error(const std::string& text) const { std::fprintf(host_.err, "orva-t9: error: %s\n", text.c_str()); }
  void Note(const std::string& text) const {
    if (!options_.quiet) std::fprintf(host_.err, "orva-t9: %s\n", text.c_str());
  }
  // The end of a device command: its JSON document, and its exit code.
  int Finish(int code, const std::string& message, const Json& extra = Json::object()) const {
    // Without --json this prints nothing and just hands the code back. The entries of extra are
    // merged last and win over the three standard fields if a name is the same.
    if (options_.json) {
      Json j = {{"result", code == kExitOk ? "ok" : "error"}, {"message", message}, {"exit_code", code}};
      j.update(extra);
      Print(j);
    }
    return code;
  }
  int Fail(int code, const std::string& message) const {
    Error(message);
    return Finish(code, message);
  }
  // Follows the shell's convention of 128 plus the signal number: SIGINT (2) gives 130, SIGTERM
  // (15) gives 143.
  int Stopped() const {
    const int signal = host_.stop != nullptr ? host_.stop->Raised() : 0;
    return Finish(128 + signal, signal == SIGTERM ? "terminated" : "interrupted");
  }
  bool StopRaised() const { return host_.stop != nullptr && host_.stop->Raised() != 0; }
  std::shared_ptr<IMidiSystem> CreateSystem() const {
    // The process id in the name keeps runs that go on side by side apart in the MIDI system.
    return host_.createSystem("t9cli-" + std::to_string(ProcessId()));
  }

  // The MIDI system of a device command, traced when asked; false, with the message, when the
  // trace cannot be written.
  bool OpenSystem(DeviceRun& run, std::string* message) const;
  void Configure(CUpdaterController& controller) const;
  // Waits, as long as asked, for exactly one device on the expected ports.
  bool FindDevice(CUpdaterController& controller, CTerminalFeedback& fb, const std::string& expected) const;
  int NoDevice(const DeviceRun& run, const CTerminalFeedback& fb, const std::string& expected) const;
  int RestartTimedOut(CUpdaterController& controller, int instance) const;
  // The document's account of a finished command: the device, the time and what the link carried.
  Json Account(const DeviceRun& run, CUpdaterController& controller) const;
  // The update's figures, in the document and on the error stream.
  void ReportWrite(CUpdaterController& controller, const CTerminalFeedback& fb, Json& account) const;
  int Completed(Command command, const DeviceRun& run, CUpdaterController& controller,
                const CTerminalFeedback& fb) const;

  const CliHost& host_;
  const RunOptions options_;
};

// Looks at the ports without claiming a slot or opening a trace. Finding no device is a valid
// answer here, so the exit code is still kExitOk.
int CRun::List() {
  auto system = CreateSystem();
  const MidiPortList ports = ListPorts(*system);
  const auto ins = PortNames(ports.inputs);
  const auto outs = PortNames(ports.outputs);
  const std::string unreachable = system->Unreachable();
  // Each instance's device as discovery sees it: its name once in each list, or "Multiple
  // devices found." when it is in both lists more than once.
  Json devices = Json::array();
  for (int n = 1; n <= kInstanceSlots; ++n) {
    const DeviceMatch match = MatchDevice(ports, ExpectedPortName(n));
    if (match.result == DeviceMatch::kOne) {
      devices.push_back(
          {{"instance", n}, {"in_port", ShownName(match.in)}, {"out_port", ShownName(match.out)}});
    } else if (match.result == DeviceMatch::kMultiple) {
      // An entry has either a message or a pair of port names, never both; the text output below
      // tells the two kinds apart by the presence of "message".
      devices.push_back({{"instance", n}, {"message", kTextMultipleDevices}});
    }
  }
  if (options_.json) {
    Json doc = {{"in_ports", ins}, {"out_ports", outs}, {"devices", devices}};
    // With --json the reason the MIDI system is unreachable goes into the document; in text mode
    // it is a note on the error stream, which quiet suppresses.
    if (!unreachable.empty()) doc["midi_system"] = unreachable;
    Print(doc);
    return kExitOk;
  }
  std::string text = "MIDI input ports:\n";
  for (std::size_t i = 0; i < ins.size(); ++i) text += "  " + std::to_string(i) + "  " + ins[i] + "\n";
  text += "MIDI output ports:\n";
  for (std::size_t i = 0; i < outs.size(); ++i) text += "  " + std::to_string(i) + "  " + outs[i] + "\n";
  text += "Devices:\n";
  if (devices.empty()) text += std::string("  ") + kTextNoDevice + "\n";
  for (const auto& d : devices) {
    text += "  instance " + std::to_string(d["instance"].get<int>()) + ": ";
    if (d.contains("message"))
      text += d["message"].get<std::string>() + "\n";
    else
      text += "in \"" + d["in_port"].get<std::string>() + "\", out \"" + d["out_port"].get<std::string>() +
              "\"\n";
  }
  std::fputs(text.c_str(), host_.out);
  if (!unreachable.empty()) Note(unreachable);
  return kExitOk;
}

int CRun::Images() {
  Json images = Json::array();
  for (std::uint32_t id : {kBootImageId, kMainImageId}) {
    const auto image = EmbeddedCatalogue().LoadFirmwareImage(id);
    // An image that cannot be loaded is left out of the list and does not fail the command.
    if (!image) continue;
    // The version tag is the last four bytes of the image, without a terminator. The zeroed buffer
    // supplies one and leaves a spare byte for FormatVersionText, which edits the text in place.
    // In an image of 1000 bytes the tag is at 996 to 999 and the compatibility byte at 988.
    char tag[6] = {};
    std::memcpy(tag, image->data + image->size - 4, 4);
    FormatVersionText(tag);
    // ComputeCrc32 gives the JAMCRC form, which lacks the final inversion; its complement is the
    // usual CRC-32. For the text "123456789" these are 0x340BC6D9 and 0xCBF43926.
    const std::uint32_t jam = ComputeCrc32(image->data, image->size);
    char crc[16], jamText[16];
    std::snprintf(crc, sizeof crc, "0x%08X", ~jam);
    std::snprintf(jamText, sizeof jamText, "0x%08X", jam);
    images.push_back({{"id", id},
                      {"size", image->size},
                      {"version", tag},
                      {"compatibility", image->data[image->size - 12]},
                      {"crc32", crc},
                      {"crc32_jamcrc", jamText},
                      {"sha256", Sha256Hex(image->data, image->size)}});
  }
  if (options_.json) {
    Print({{"images", images}});
    return kExitOk;
  }
  for (const auto& i : images) {
    const bool boot = i["id"] == kBootImageId;
    std::fprintf(host_.out,
                 "image %d (%s)\n  size           %u bytes\n  version        %s\n  compatibility  %d%s\n"
                 "  crc32          %s (JAMCRC %s)\n  sha256         %s\n",
                 i["id"].get<int>(), boot ? "boot" : "main", i["size"].get<std::uint32_t>(),
                 i["version"].get<std::string>().c_str(), i["compatibility"].get<int>(),
                 boot ? " (not used)" : "", i["crc32"].get<std::string>().c_str(),
                 i["crc32_jamcrc"].get<std::string>().c_str(), i["sha256"].get<std::string>().c_str());
  }
  return kExitOk;
}

// The trace is opened before the controller gets the system, so it covers the traffic from the
// start. A trace that cannot be written ends the command before the device is touched.
bool CRun::OpenSystem(DeviceRun& run, std::string* message) const {
  run.system = CreateSystem();
  if (options_.trace.empty()) return true;
  std::string error;
  run.trace = CMidiTrace::Open(options_.trace, &error);
  if (!run.trace) {
    *message = "cannot write the trace to \"" + options_.trace + "\": " + error;
    return false;
  }
  run.system = TraceMidiSystem(run.system, run.trace);
  return true;
}

void CRun::Configure(CUpdaterController& controller) const {
  controller.SetVerify(options_.verify);
  // The option is in seconds and the controller takes whole milliseconds: 30 becomes 30000.
  controller.SetRestartWait(static_cast<int>(options_.restartSeconds * 1000));
  controller.OnInitDialog();
  controller.WatchPorts();
}

// Here expected serves just the message; the name to look for was given to the controller when it
// was constructed.
bool CRun::FindDevice(CUpdaterController& controller, CTerminalFeedback& fb,
                      const std::string& expected) const {
  // Plug in, and it starts: wait for exactly one device, holding the slot meanwhile.
  return controller.WaitForDevice(static_cast<int>(options_.waitSeconds * 1000),
                                  [&] { fb.Say("Waiting for \"" + expected + "\" to appear..."); });
}

// The reason the MIDI system is unreachable is a note that quiet hides, but it is still in the
// JSON document.
int CRun::NoDevice(const DeviceRun& run, const CTerminalFeedback& fb, const std::string& expected) const {
  Error(fb.DeviceText() + " (looking for \"" + expected + "\")");
  const std::string unreachable = run.system->Unreachable();
  Json extra = {{"instance", run.instance}};
  if (!unreachable.empty()) {
    Note(unreachable);
    extra["midi_system"] = unreachable;
  }
  return Finish(kExitNoDevice, fb.DeviceText(), extra);
}

// Shares kExitTimeout with the protocol's timeouts; the document's "restarts" field and the
// message tell this case apart. The seconds shown are cut to a whole number.
int CRun::RestartTimedOut(CUpdaterController& controller, int instance) const {
  std::string message = "The device did not come back within " +
                        std::to_string(static_cast<int>(options_.restartSeconds)) + " s of its restart.";
  const std::string other = controller.OtherDeviceSeen();
  if (!other.empty())
    message += " Another device came back instead, on " + other + "; it was left untouched.";
  Error(message);
  return Finish(kExitTimeout, message, {{"instance", instance}, {"restarts", controller.Restarts()}});
}

// Combines two sources: the context's record of requests and waits, and the MIDI system's own
// counters. Milliseconds become seconds, so 1500 is reported as 1.5.
Json CRun::Account(const DeviceRun& run, CUpdaterController& controller) const {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count();
  const auto link = controller.Context().Link();
  const MidiLinkCounters midi = run.system->Counters();
  return {{"instance", run.instance},
          {"device", run.device},
          {"seconds", seconds},
          {"link",
           {{"requests", link.requests},
            {"timeouts", link.timeouts},
            {"timed_out_seconds", static_cast<double>(link.timedOutMs) / 1000.0},
            {"paused_seconds", static_cast<double>(link.pausedMs) / 1000.0},
            {"read_backs", link.readBacks},
            {"xruns", midi.xruns},
            {"midi", CountersJson(midi)}}}};
}

void CRun::ReportWrite(CUpdaterController& controller, const CTerminalFeedback& fb, Json& account) const {
  const auto link = controller.Context().Link();
  const double seconds = account["seconds"].get<double>();
  const double writeSeconds = fb.WriteSeconds();
  account["restarts"] = controller.Restarts();
  account["written_bytes"] = link.bytesWritten;
  account["write_seconds"] = writeSeconds;
  account["resent_blocks"] = link.blocksResent;
  // The result of the run, on the error stream in either mode: shown even when quiet.
  std::fprintf(host_.err,
               "orva-t9: wrote %llu bytes in %.1f s (%.1f KiB/s while writing), %u block(s) sent again, %u "
               "wait(s) ran out\n",
               static_cast<unsigned long long>(link.bytesWritten), seconds,
               writeSeconds > 0 ? static_cast<double>(link.bytesWritten) / 1024.0 / writeSeconds : 0.0,
               link.blocksResent, link.timeouts);
}

// Handles the ends that are neither a stop nor a restart that timed out. An update's figures are
// reported before the outcome is looked at, so a failed update shows how far it came.
int CRun::Completed(Command command, const DeviceRun& run, CUpdaterController& controller,
                    const CTerminalFeedback& fb) const {
  const ProcedureOutcome outcome = controller.LastOutcome();
  Json account = Account(run, controller);
  const bool update = command == Command::kUpdate;
  if (update) {
    ReportWrite(controller, fb, account);
    // Needs a completed update as well, so a failed one is never reported as verified.
    account["verified"] = outcome.kind == ProcedureOutcome::kCompleted && outcome.verified;
  }
  if (outcome.kind == ProcedureOutcome::kCompleted) {
    if (!update) return Finish(kExitOk, fb.InfoText(), account);
    // Asked for and not done: the device would not read its flash back. Said, never silently.
    if (options_.verify && !outcome.verified) {
      // The exit code stays kExitOk, so a script that depends on the check must look at "verified"
      // in the document.
      Note(kTextCompletedNotVerified);
      return Finish(kExitOk, kTextCompletedNotVerified, account);
    }
    return Finish(kExitOk, LoadText(IDS_UPDATE_COMPLETED), account);
  }
  const unsigned id = outcome.textId;
  return Finish(ExitCodeFor(id), id != 0 ? LoadText(id) : "failed", account);
}

// Runs Version Check or the update against this instance's device.
int CRun::OnDevice(Command command) {
  DeviceRun run;
  run.started = std::chrono::steady_clock::now();
  std::string error;
  auto slot = options_.instance > 0 ? CInstanceSlot::Claim(options_.instance, &error)
                                    : CInstanceSlot::ClaimLowest(&error);
  if (!slot) return Fail(kExitSlot, error);
  run.instance = slot->Number();
  if (!OpenSystem(run, &error)) return Fail(kExitFailure, error);

  CTerminalFeedback fb(host_.out, host_.err, options_.quiet, options_.json, host_.errIsTerminal);
  // A port name given by the user replaces the one derived from the instance number, though a slot
  // is claimed in either case.
  const std::string expected = options_.device.empty() ? ExpectedPortName(run.instance) : options_.device;
  CUpdaterController controller(run.system, fb, expected, EmbeddedCatalogue(), host_.clock);
  // Registered before Configure, so a stop during setup or the wait for the device gets through.
  // With a stop already raised, Stop is called at once, on a controller that has not been
  // configured yet.
  CStopRegistration stoppable(host_.stop, [&controller] { controller.Stop(); });
  Configure(controller);
  const bool found = FindDevice(controller, fb, expected);
  // Checked before found, or a wait cut short by a stop would be reported as a missing device. It
  // also keeps the command from starting if the stop came just as the device appeared.
  if (StopRaised()) return Stopped();
  if (!found) return NoDevice(run, fb, expected);
  // Kept now for the account written at the end of the command.
  run.device = {{"in_port", controller.Ports().Selected(IDC_MIDI_IN_LIST)},
                {"out_port", controller.Ports().Selected(IDC_MIDI_OUT_LIST)}};
  fb.Say("Instance " + std::to_string(run.instance) + ": device on \"" +
         run.device["out_port"].get<std::string>() + "\" / \"" + run.device["in_port"].get<std::string>() +
         "\"");

  if (command == Command::kUpdate && !options_.verify)
    Note(
        "--no-verify: only the image's version tag is read back after the write; a block lost on the link "
        "whose loss a repeated or stray answer hides would go unseen");
  if (command == Command::kUpdate)
    controller.OnExecute();
  else
    controller.OnVersionCheck();
  const auto end = controller.RunCommand();
  fb.EndProgressLine();
  // Done ahead of the three ways out below, so a stopped or timed-out command has its trace
  // flushed too. A failed flush gives an error line but leaves the exit code to the command's own
  // result.
  if (run.trace && !run.trace->Flush())
    Error("the trace \"" + options_.trace + "\" could not be written whole");
  if (end == CUpdaterController::RunEnd::kStopped) return Stopped();
  if (end == CUpdaterController::RunEnd::kRestartTimedOut) return RestartTimedOut(controller, run.instance);
  return Completed(command, run, controller, fb);
}

// A command line that does not parse: the message, and with --json its document.
int UsageError(const std::string& message, bool json, const CliHost& host) {
  // The message goes to the error stream even with --json, which leaves the output stream to the
  // document.
  std::fprintf(host.err, "orva-t9: error: %s\nRun \"orva-t9 --help\" for more information.\n",
               message.c_str());
  if (json) {
    const Json fields = {{"result", "usage"}, {"message", message}, {"exit_code", kExitUsage}};
    std::fputs(DocumentText(fields).c_str(), host.out);
  }
  return kExitUsage;
}

}  // namespace

// The commands that need no device are settled first; what remains is Version Check or an update,
// for one device or for all.
int Run(int argc, const char* const* argv, const CliHost& host) {
  const CommandLine line = ParseCommandLine(argc, argv);
  // The options of a line that failed to parse cannot be relied on, so the raw arguments are
  // searched for --json.
  if (line.command == Command::kUsageError) return UsageError(line.message, WantsJson(argc, argv), host);
  if (line.command == Command::kShown) {
    std::fputs(line.message.c_str(), host.out);  // --help or --version
    return kExitOk;
  }
  // line is const, so its options are copied here and are still intact for UpdateAll below.
  CRun run(host, line.options);
  if (line.command == Command::kList) return run.List();
  if (line.command == Command::kImages) return run.Images();
  if (line.options.all) return UpdateAll(host, line.options);
  return run.OnDevice(line.command);  // Version Check or the update
}

}  // namespace orva::cli
