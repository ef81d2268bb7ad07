// orva-t9: the headless updater for scripts, service benches and production lines.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core/controller.h"
#include "app/core/discovery.h"
#include "app/core/instance_slot.h"
#include "cli/terminal_feedback.h"
#include "midi/counters_json.h"
#include "protocol/device_name.h"
#include "protocol/sha256.h"
#include "protocol/sysex_codec.h"
#include "resources/texts.h"

namespace {

using namespace orva;
using Json = nlohmann::json;

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitNoDevice = 3,
  kExitIllegalDevice = 4,
  kExitRefused = 5,
  kExitTimeout = 6,
  kExitTransfer = 7,
  kExitPort = 8,
  kExitSlot = 9,
  kExitInterrupted = 130,
};

constexpr const char* kExitCodesHelp =
    "Exit codes:\n"
    "  0  success\n"
    "  1  other failure (\"In Progress.\", a missing image)\n"
    "  2  usage error\n"
    "  3  no device found, or several (\"No device found.\", \"Multiple devices found.\")\n"
    "  4  illegal device (\"Illegal device connected.\")\n"
    "  5  image refused by the device (\"Cannot be updated to this version.\")\n"
    "  6  time-out (\"Time out error(1)\" to \"(6)\", or the device did not come back after its restart)\n"
    "  7  transfer error (\"Transfer error occurred.\")\n"
    "  8  a MIDI port could not be opened\n"
    "  9  the instance slot is taken, or all 20 are\n"
    "130  interrupted\n";

// SIGINT and SIGTERM are taken by one thread that waits for them, and passed to the run loop.
std::atomic<bool> g_interrupted{false};
std::mutex g_stopMutex;
CUpdaterController* g_running = nullptr;  // under g_stopMutex

void WaitForSignals(sigset_t signals) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    g_interrupted = true;
    std::lock_guard lock(g_stopMutex);
    if (g_running != nullptr) g_running->Stop();
  }
}

// Registers the controller that a signal stops, for as long as it lives.
class CStoppable {
 public:
  explicit CStoppable(CUpdaterController& controller) {
    std::lock_guard lock(g_stopMutex);
    g_running = &controller;
    if (g_interrupted) controller.Stop();
  }
  ~CStoppable() {
    std::lock_guard lock(g_stopMutex);
    g_running = nullptr;
  }
  CStoppable(const CStoppable&) = delete;
  CStoppable& operator=(const CStoppable&) = delete;
};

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
    default:
      return kExitFailure;
  }
}

std::string Dump(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

struct Options {
  int instance = 0;
  std::string device;
  double waitSeconds = 0;
  double restartSeconds = 120;
  bool json = false;
  bool quiet = false;
  bool verify = false;
};

int CommandList(const Options& o) {
  auto system = CreateMidiSystem("t9cli-" + std::to_string(getpid()));
  const auto ins = system->InputPortNames();
  const auto outs = system->OutputPortNames();
  // Each instance's device as discovery sees it: its name once in each list, or "Multiple
  // devices found." when it is in both lists more than once.
  Json devices = Json::array();
  for (int n = 1; n <= kInstanceSlots; ++n) {
    const DeviceMatch match = MatchDevice(ins, outs, ExpectedPortName(n));
    if (match.result == DeviceMatch::kOne) {
      devices.push_back({{"instance", n},
                         {"in_port", ins[static_cast<std::size_t>(match.inIndex)]},
                         {"out_port", outs[static_cast<std::size_t>(match.outIndex)]}});
    } else if (match.result == DeviceMatch::kMultiple) {
      devices.push_back({{"instance", n}, {"message", kTextMultipleDevices}});
    }
  }
  if (o.json) {
    std::cout << Dump({{"in_ports", ins}, {"out_ports", outs}, {"devices", devices}}) << "\n";
    return kExitOk;
  }
  std::cout << "MIDI input ports:\n";
  for (std::size_t i = 0; i < ins.size(); ++i) std::cout << "  " << i << "  " << ins[i] << "\n";
  std::cout << "MIDI output ports:\n";
  for (std::size_t i = 0; i < outs.size(); ++i) std::cout << "  " << i << "  " << outs[i] << "\n";
  std::cout << "Devices:\n";
  if (devices.empty()) std::cout << "  " << kTextNoDevice << "\n";
  for (const auto& d : devices) {
    std::cout << "  instance " << d["instance"].get<int>() << ": ";
    if (d.contains("message"))
      std::cout << d["message"].get<std::string>() << "\n";
    else
      std::cout << "in \"" << d["in_port"].get<std::string>() << "\", out \""
                << d["out_port"].get<std::string>() << "\"\n";
  }
  return kExitOk;
}

int CommandImages(const Options& o) {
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
  if (o.json) {
    std::cout << Dump({{"images", images}}) << "\n";
    return kExitOk;
  }
  for (const auto& i : images) {
    std::cout << "image " << i["id"].get<int>() << (i["id"] == kBootImageId ? " (boot)" : " (main)") << "\n"
              << "  size           " << i["size"].get<std::uint32_t>() << " bytes\n"
              << "  version        " << i["version"].get<std::string>() << "\n"
              << "  compatibility  " << i["compatibility"].get<int>()
              << (i["id"] == kBootImageId ? " (not used)" : "") << "\n"
              << "  crc32          " << i["crc32"].get<std::string>() << " (JAMCRC "
              << i["crc32_jamcrc"].get<std::string>() << ")\n"
              << "  sha256         " << i["sha256"].get<std::string>() << "\n";
  }
  return kExitOk;
}

// Runs Version Check or the update against this instance's device.
int CommandDevice(const Options& o, bool update) {
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  auto slot = o.instance > 0 ? CInstanceSlot::Claim(o.instance, &error) : CInstanceSlot::ClaimLowest(&error);
  auto finish = [&](int code, const std::string& message, Json extra = Json::object()) {
    if (o.json) {
      Json j = {{"result", code == kExitOk ? "ok" : "error"}, {"message", message}, {"exit_code", code}};
      j.update(extra);
      std::cout << Dump(j) << "\n";
    }
    return code;
  };
  if (!slot) {
    std::cerr << "orva-t9: " << error << "\n";
    return finish(kExitSlot, error);
  }

  cli::CTerminalFeedback fb(o.quiet, o.json, isatty(2) != 0);
  auto system = CreateMidiSystem("t9cli-" + std::to_string(getpid()));
  const std::string expected = o.device.empty() ? ExpectedPortName(slot->Number()) : o.device;
  CUpdaterController controller(system, fb, expected);
  CStoppable stoppable(controller);
  controller.SetVerify(o.verify);
  controller.SetRestartWait(static_cast<int>(o.restartSeconds * 1000));
  controller.OnInitDialog();
  controller.WatchPorts();

  // Plug in, and it starts: wait for exactly one device, holding the slot meanwhile.
  const bool found = controller.WaitForDevice(static_cast<int>(o.waitSeconds * 1000), [&] {
    fb.Say("Waiting for \"" + expected + "\" to appear...");
  });
  if (g_interrupted) return finish(kExitInterrupted, "interrupted");
  if (!found) {
    std::cerr << "orva-t9: " << fb.DeviceText() << " (looking for \"" << expected << "\")\n";
    return finish(kExitNoDevice, fb.DeviceText(), {{"instance", slot->Number()}});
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
  if (end == CUpdaterController::RunEnd::kStopped) return finish(kExitInterrupted, "interrupted");
  if (end == CUpdaterController::RunEnd::kRestartTimedOut) {
    std::string message = "The device did not come back within " +
                          std::to_string(static_cast<int>(o.restartSeconds)) + " s of its restart.";
    const std::string other = controller.OtherDeviceSeen();
    if (!other.empty())
      message += " Another device came back instead, on " + other + "; it was left untouched.";
    std::cerr << "orva-t9: " << message << "\n";
    return finish(kExitTimeout, message, {{"instance", slot->Number()}, {"restarts", restarts}});
  }
  const ProcedureOutcome outcome = controller.LastOutcome();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto link = controller.Context().Link();
  const MidiLinkCounters midi = system->Counters();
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
  if (update) extra["restarts"] = restarts;
  if (outcome.kind == ProcedureOutcome::kCompleted) {
    return finish(kExitOk, update ? LoadText(IDS_UPDATE_COMPLETED) : fb.InfoText(), extra);
  }
  const unsigned id = outcome.textId;
  return finish(ExitCodeFor(id), id != 0 ? LoadText(id) : "failed", extra);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "orva-t9: updates the firmware of an ORVA T9 over MIDI, without a window.\n"
      "The device is found by MIDI port name: \"ORVA T9\" for instance 1, \"ORVA T9 (n)\" for instance n."};
  app.set_version_flag("--version", std::string("orva-t9 ") + kAppVersion + " (" + kAppTitle + ")");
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
  app.add_flag("--json", o.json,
               "Print one JSON document on standard output; human text goes to standard error");
  app.add_flag("--quiet", o.quiet, "Print only errors and results");
  app.add_flag("--verify", o.verify,
               "update: before Finish Update, read back one word of every written block and write again "
               "every block that differs. Needs a device that answers Read Memory anywhere in its flash "
               "(the device is only known to answer it at its version tags); about doubles the time");
  auto* list = app.add_subcommand("list", "The host's MIDI ports and the devices found on them");
  auto* version = app.add_subcommand("version", "Read the device's firmware versions (the Version Check)");
  auto* update = app.add_subcommand("update", "Update the device's firmware");
  auto* images = app.add_subcommand("images", "The firmware images this updater carries");
  for (auto* sub : {list, version, update, images}) sub->fallthrough();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }
  // Blocked before any other thread starts, so that only the waiting thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(WaitForSignals, signals).detach();

  if (list->parsed()) return CommandList(o);
  if (images->parsed()) return CommandImages(o);
  return CommandDevice(o, update->parsed());
}
