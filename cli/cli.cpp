#include "cli/cli.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/core/controller.h"
#include "app/core/discovery.h"
#include "app/core/instance_slot.h"
#include "cli/platform.h"
#include "cli/terminal_feedback.h"
#include "midi/counters_json.h"
#include "midi/midi_trace.h"
#include "protocol/device_name.h"
#include "protocol/sha256.h"
#include "protocol/sysex_codec.h"
#include "resources/texts.h"

namespace orva::cli {

// Registers the controller that a stop request stops, for as long as it lives.
class CStopRegistration {
 public:
  CStopRegistration(CStopRequest* stop, CUpdaterController& controller) : stop_(stop) {
    if (stop_ == nullptr) return;
    std::lock_guard lock(stop_->mutex_);
    stop_->running_ = &controller;
    if (stop_->Raised() != 0) controller.Stop();
  }
  ~CStopRegistration() {
    if (stop_ == nullptr) return;
    std::lock_guard lock(stop_->mutex_);
    stop_->running_ = nullptr;
  }
  CStopRegistration(const CStopRegistration&) = delete;
  CStopRegistration& operator=(const CStopRegistration&) = delete;

 private:
  CStopRequest* stop_;
};

void CStopRequest::Raise(int signal) {
  int none = 0;
  signal_.compare_exchange_strong(none, signal);
  std::lock_guard lock(mutex_);
  if (running_ != nullptr) running_->Stop();
}

namespace {

using Json = nlohmann::json;

constexpr const char* kExitCodesHelp =
    "Exit codes:\n"
    "  0  success\n"
    "  1  other failure (\"In Progress.\", a missing image, a trace file that cannot be written)\n"
    "  2  usage error\n"
    "  3  no device found, or several (\"No device found.\", \"Multiple devices found.\")\n"
    "  4  illegal device (\"Illegal device connected.\")\n"
    "  5  image refused by the device (\"Cannot be updated to this version.\")\n"
    "  6  time-out (\"Time out error(1)\" to \"(6)\", or the device did not come back after its restart)\n"
    "  7  transfer error (\"Transfer error occurred.\")\n"
    "  8  a MIDI port could not be opened\n"
    "  9  the instance slot is taken, or all 20 are\n"
    " 10  too many restarts (\"The device asked for a restart again after 3 restarts; the update stops.\")\n"
    "130  interrupted (SIGINT)\n"
    "143  terminated (SIGTERM)\n";

constexpr const char* kSubcommands = "list, version, update or images";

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
      return kExitPort;
    case IDS_RESTARTS_EXHAUSTED:
      return kExitRestarts;
    default:
      return kExitFailure;
  }
}

struct Options {
  int instance = 0;
  std::string device;
  double waitSeconds = 0;
  double restartSeconds = 120;
  std::string trace;
  bool json = false;
  bool quiet = false;
  bool verify = false;
};

// One run: its options, its streams, and the documents and lines it writes.
class CRun {
 public:
  CRun(const CliHost& host, Options o) : host_(host), o_(std::move(o)) {}

  int List();
  int Images();
  int Device(bool update);

 private:
  std::string Dump(Json j) const {
    Json doc = {{"schema", kJsonSchema}};
    doc.update(j);
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
  }
  void Print(const std::string& text) const { std::fprintf(host_.out, "%s\n", text.c_str()); }
  void Error(const std::string& text) const { std::fprintf(host_.err, "orva-t9: error: %s\n", text.c_str()); }
  void Note(const std::string& text) const {
    if (!o_.quiet) std::fprintf(host_.err, "orva-t9: %s\n", text.c_str());
  }
  // The end of a device command: its JSON document, and its exit code.
  int Finish(int code, const std::string& message, const Json& extra = Json::object()) const {
    if (o_.json) {
      Json j = {{"result", code == kExitOk ? "ok" : "error"}, {"message", message}, {"exit_code", code}};
      j.update(extra);
      Print(Dump(j));
    }
    return code;
  }
  int Stopped() const {
    const int signal = host_.stop != nullptr ? host_.stop->Raised() : 0;
    return Finish(128 + signal, signal == SIGTERM ? "terminated" : "interrupted");
  }
  bool StopRaised() const { return host_.stop != nullptr && host_.stop->Raised() != 0; }
  std::shared_ptr<IMidiSystem> CreateSystem() const {
    return host_.createSystem("t9cli-" + std::to_string(ProcessId()));
  }

  const CliHost& host_;
  const Options o_;
};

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
      devices.push_back({{"instance", n}, {"in_port", match.in.name}, {"out_port", match.out.name}});
    } else if (match.result == DeviceMatch::kMultiple) {
      devices.push_back({{"instance", n}, {"message", kTextMultipleDevices}});
    }
  }
  if (o_.json) {
    Json doc = {{"in_ports", ins}, {"out_ports", outs}, {"devices", devices}};
    if (!unreachable.empty()) doc["midi_system"] = unreachable;
    Print(Dump(doc));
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
    if (!image) continue;
    char tag[6] = {};
    std::memcpy(tag, image->data + image->size - 4, 4);
    FormatVersionText(tag);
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
  if (o_.json) {
    Print(Dump({{"images", images}}));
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

// Runs Version Check or the update against this instance's device.
int CRun::Device(bool update) {
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  auto slot =
      o_.instance > 0 ? CInstanceSlot::Claim(o_.instance, &error) : CInstanceSlot::ClaimLowest(&error);
  if (!slot) {
    Error(error);
    return Finish(kExitSlot, error);
  }
  auto system = CreateSystem();
  std::shared_ptr<CMidiTrace> trace;
  if (!o_.trace.empty()) {
    trace = CMidiTrace::Open(o_.trace, &error);
    if (!trace) {
      const std::string message = "cannot write the trace to \"" + o_.trace + "\": " + error;
      Error(message);
      return Finish(kExitFailure, message);
    }
    system = TraceMidiSystem(system, trace);
  }

  CTerminalFeedback fb(host_.out, host_.err, o_.quiet, o_.json, host_.errIsTerminal);
  const std::string expected = o_.device.empty() ? ExpectedPortName(slot->Number()) : o_.device;
  CUpdaterController controller(system, fb, expected, EmbeddedCatalogue(), host_.clock);
  CStopRegistration stoppable(host_.stop, controller);
  controller.SetVerify(o_.verify);
  controller.SetRestartWait(static_cast<int>(o_.restartSeconds * 1000));
  controller.OnInitDialog();
  controller.WatchPorts();

  // Plug in, and it starts: wait for exactly one device, holding the slot meanwhile.
  const bool found = controller.WaitForDevice(static_cast<int>(o_.waitSeconds * 1000), [&] {
    fb.Say("Waiting for \"" + expected + "\" to appear...");
  });
  if (StopRaised()) return Stopped();
  if (!found) {
    Error(fb.DeviceText() + " (looking for \"" + expected + "\")");
    const std::string unreachable = system->Unreachable();
    Json extra = {{"instance", slot->Number()}};
    if (!unreachable.empty()) {
      Note(unreachable);
      extra["midi_system"] = unreachable;
    }
    return Finish(kExitNoDevice, fb.DeviceText(), extra);
  }
  const Json device = {{"in_port", controller.Ports().Selected(IDC_MIDI_IN_LIST)},
                       {"out_port", controller.Ports().Selected(IDC_MIDI_OUT_LIST)}};
  fb.Say("Instance " + std::to_string(slot->Number()) + ": device on \"" +
         device["out_port"].get<std::string>() + "\" / \"" + device["in_port"].get<std::string>() + "\"");

  if (update)
    controller.OnExecute();
  else
    controller.OnVersionCheck();

  const auto end = controller.RunCommand();
  const int restarts = controller.Restarts();
  fb.EndProgressLine();
  if (trace && !trace->Flush()) Error("the trace \"" + o_.trace + "\" could not be written whole");
  if (end == CUpdaterController::RunEnd::kStopped) return Stopped();
  if (end == CUpdaterController::RunEnd::kRestartTimedOut) {
    std::string message = "The device did not come back within " +
                          std::to_string(static_cast<int>(o_.restartSeconds)) + " s of its restart.";
    const std::string other = controller.OtherDeviceSeen();
    if (!other.empty())
      message += " Another device came back instead, on " + other + "; it was left untouched.";
    Error(message);
    return Finish(kExitTimeout, message, {{"instance", slot->Number()}, {"restarts", restarts}});
  }
  const ProcedureOutcome outcome = controller.LastOutcome();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto link = controller.Context().Link();
  const MidiLinkCounters midi = system->Counters();
  const double writeSeconds = fb.WriteSeconds();
  Json extra = {{"instance", slot->Number()},
                {"device", device},
                {"seconds", seconds},
                {"link",
                 {{"requests", link.requests},
                  {"timeouts", link.timeouts},
                  {"timed_out_seconds", static_cast<double>(link.timedOutMs) / 1000.0},
                  {"paused_seconds", static_cast<double>(link.pausedMs) / 1000.0},
                  {"read_backs", link.readBacks},
                  {"xruns", midi.xruns},
                  {"midi", CountersJson(midi)}}}};
  if (update) {
    extra["restarts"] = restarts;
    extra["written_bytes"] = link.bytesWritten;
    extra["write_seconds"] = writeSeconds;
    extra["resent_blocks"] = link.blocksResent;
    // The result of the run, on the error stream in either mode: shown even when quiet.
    std::fprintf(host_.err,
                 "orva-t9: wrote %llu bytes in %.1f s (%.1f KiB/s while writing), %u block(s) sent again, %u "
                 "wait(s) ran out\n",
                 static_cast<unsigned long long>(link.bytesWritten), seconds,
                 writeSeconds > 0 ? static_cast<double>(link.bytesWritten) / 1024.0 / writeSeconds : 0.0,
                 link.blocksResent, link.timeouts);
  }
  if (outcome.kind == ProcedureOutcome::kCompleted)
    return Finish(kExitOk, update ? LoadText(IDS_UPDATE_COMPLETED) : fb.InfoText(), extra);
  const unsigned id = outcome.textId;
  return Finish(ExitCodeFor(id), id != 0 ? LoadText(id) : "failed", extra);
}

bool WantsJson(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) return true;
  return false;
}

}  // namespace

int Run(int argc, const char* const* argv, const CliHost& host) {
  CLI::App app{
      "orva-t9: updates the firmware of an ORVA T9 over MIDI, without a window.\n"
      "The device is found by MIDI port name: \"ORVA T9\" for instance 1, \"ORVA T9 (n)\" for instance n."};
  app.set_version_flag("-V,--version", std::string("orva-t9 ") + kAppVersion + " (" + kAppTitle + ")");
  app.footer(kExitCodesHelp);
  app.require_subcommand(1);
  Options o;
  app.add_option("--instance", o.instance, "Claim instance slot N (1-20); default: the lowest free one")
      ->check(CLI::Range(1, 20));
  app.add_option("--device", o.device, "Choose the device whose port names contain TEXT");
  app.add_option("--wait", o.waitSeconds, "Wait up to SECONDS for the device to appear")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--restart-wait", o.restartSeconds,
                 "How long to wait for the device to come back after its restart (120)")
      ->check(CLI::PositiveNumber);
  app.add_option("--trace", o.trace,
                 "Write every MIDI message in and out to FILE: the time since the start, the direction and "
                 "the bytes in hex, one per line")
      ->type_name("FILE");
  app.add_flag("--json", o.json,
               "Print one JSON document on standard output; human text goes to standard error");
  app.add_flag("-q,--quiet", o.quiet, "Print only errors and results");
  app.add_flag("--verify", o.verify,
               "update: before Finish Update, read back one word of every written block and write again "
               "every block that differs. Needs a device that answers Read Memory anywhere in its flash "
               "(the device is only known to answer it at its version tags); about doubles the time");
  auto* list = app.add_subcommand("list", "The host's MIDI ports and the devices found on them");
  auto* version = app.add_subcommand("version", "Read the device's firmware versions (the Version Check)");
  auto* update = app.add_subcommand(
      "update",
      "Update the device's firmware; it goes on by itself after each restart the device asks for, up to 3");
  auto* images = app.add_subcommand("images", "The firmware images this updater carries");
  for (auto* sub : {list, version, update, images}) sub->fallthrough();
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // --help and --version.
    std::ostringstream out, err;
    app.exit(e, out, err);
    std::fputs(out.str().c_str(), host.out);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    if (app.get_subcommands().empty() && !app.remaining().empty())
      message = "unknown subcommand \"" + app.remaining().front() + "\" (expected " + kSubcommands + ")";
    else if (app.get_subcommands().empty())
      message = std::string("a subcommand is required (") + kSubcommands + ")";
    std::fprintf(host.err, "orva-t9: error: %s\nRun \"orva-t9 --help\" for more information.\n",
                 message.c_str());
    if (WantsJson(argc, argv)) {
      const Json doc = {
          {"schema", kJsonSchema}, {"result", "usage"}, {"message", message}, {"exit_code", kExitUsage}};
      std::fprintf(host.out, "%s\n", doc.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    }
    return kExitUsage;
  }
  CRun run(host, o);
  if (list->parsed()) return run.List();
  if (images->parsed()) return run.Images();
  return run.Device(update->parsed());
}

}  // namespace orva::cli
