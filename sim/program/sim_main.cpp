// orva-t9-sim: a virtual ORVA T9 on the host's MIDI system, with fault injection.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "midi/counters_json.h"
#include "midi/midi_system.h"
#include "orva_version.h"
#include "protocol/device_name.h"
#include "protocol/sha256.h"
#include "sim/device_model.h"
#include "sim/sim_runner.h"

namespace {

using namespace orva;
using namespace orva::sim;

const char* KindName(HostRequestKind k) {
  switch (k) {
    case HostRequestKind::IdentityRequest:
      return "identity_request";
    case HostRequestKind::HostIdentityReply:
      return "host_identity_reply";
    case HostRequestKind::Acknowledge:
      return "acknowledge";
    case HostRequestKind::UpdateMode:
      return "update_mode";
    case HostRequestKind::WriteBlock:
      return "write_block";
    case HostRequestKind::FinishUpdate:
      return "finish_update";
    case HostRequestKind::EraseRange:
      return "erase_range";
    case HostRequestKind::CompatibilityCheck:
      return "compatibility_check";
    case HostRequestKind::ReadMemory:
      return "read_memory";
    default:
      return "unknown";
  }
}

std::string Printable(const std::string& tag) {
  std::string out;
  for (unsigned char c : tag) {
    char buf[8];
    if (c >= 0x20 && c < 0x7F)
      out += static_cast<char>(c);
    else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "orva-t9-sim: a simulated ORVA T9 on virtual MIDI ports (JACK, or the ALSA sequencer).\n"
      "Runs until SIGINT or SIGTERM, then writes a JSON report."};
  app.set_version_flag("--version", "orva-t9-sim " ORVA_VERSION_TEXT);
  SimConfig c;
  int instance = 1;
  std::string name, flashIn, flashOut, report;
  std::vector<std::uint32_t> dropBlocks, nakBlocks, dupBlocks, lateBlocks, lateRepeatBlocks, lostBlocks,
      refuseBlocks;
  int compat = 0;
  app.add_option("--instance", instance, "Instance number: ports named \"ORVA T9\" (1) or \"ORVA T9 (n)\"")
      ->check(CLI::Range(1, 20));
  app.add_option("--name", name, "Client name instead of the one the instance gives");
  app.add_option("--seed", c.seed, "Seed of the fault injection");
  app.add_option("--family", c.family, "Identity family code (116)");
  app.add_option("--model", c.model, "Identity model code (2)");
  app.add_option("--boot-tag", c.bootTag, "Boot version tag, 4 characters (0100)");
  app.add_option("--main-tag", c.mainTag, "Main version tag, 4 characters (0100)");
  app.add_option("--compatibility", compat, "Answer to the Compatibility Check: 0 accepts, 100 refuses")
      ->check(CLI::Range(0, 127));
  app.add_option("--restarts", c.restartsRequired,
                 "Update Mode Requests answered with 11, each with a restart");
  app.add_option("--restart-ms", c.restartDurationMs, "How long the ports stay away in a restart (3000)");
  app.add_option("--restart-delay-ms", c.restartDelayMs, "From the 11 to the restart (500)");
  app.add_option("--erase-ms-per-mib", c.eraseMsPerMiB, "Erase time per MiB (0)");
  app.add_option("--busy-erase", c.busyEraseReplies, "Non-zero replies before each erase completes");
  app.add_option("--latency-ms", c.latencyMs, "Delay before every answer");
  app.add_option("--drop-rate", c.ackDropRate, "Share of Write Block acknowledgements dropped");
  app.add_option("--nak-rate", c.ackNakRate, "Share of Write Blocks refused");
  app.add_option("--dup-rate", c.ackDuplicateRate, "Share of acknowledgements sent twice");
  app.add_option("--stray-identity-rate", c.strayIdentityRate,
                 "Share of blocks met with an Identity Reply nobody asked for (another program asking "
                 "the device who it is); the answers then run one request behind for 8 requests");
  app.add_option("--late-rate", c.ackDelayRate, "Share of acknowledgements sent late");
  app.add_option("--late-ms", c.ackDelayMs, "How late a late acknowledgement is (1100)");
  app.add_option("--short-rate", c.ackShortRate, "Share of acknowledgements cut short");
  app.add_option("--drop-blocks", dropBlocks, "Blocks whose first acknowledgement is dropped")
      ->delimiter(',');
  app.add_option("--nak-blocks", nakBlocks, "Blocks refused on the first attempt")->delimiter(',');
  app.add_option("--refuse-blocks", refuseBlocks, "Blocks refused at every attempt")->delimiter(',');
  app.add_option("--dup-blocks", dupBlocks, "Blocks acknowledged twice")->delimiter(',');
  app.add_option("--late-blocks", lateBlocks, "Blocks acknowledged late")->delimiter(',');
  app.add_option("--late-repeat-rate", c.ackLateRepeatRate,
                 "Share of acknowledgements repeated after the host's next request left: the repeat goes "
                 "out as that request arrives, ahead of its answer (1.0: every acknowledgement twice)");
  app.add_option("--late-repeat-blocks", lateRepeatBlocks,
                 "Blocks whose first acknowledgement is repeated after the next request left")
      ->delimiter(',');
  app.add_option("--lost-request-rate", c.lostRequestRate,
                 "Share of Write Blocks lost on the way: never stored, never answered");
  app.add_option("--lost-request-blocks", lostBlocks, "Blocks whose first Write Block is lost on the way")
      ->delimiter(',');
  app.add_flag("--no-identity-in-update-mode", c.noIdentityInUpdateMode,
               "Leave Identity Requests unanswered while in update mode");
  app.add_option("--silent-after", c.silentAfterBlock, "Answer nothing once this block arrived");
  app.add_option("--vanish-after", c.vanishAfterBlock, "Ports go for good once this block arrived");
  app.add_flag("--corrupt-read-crc", c.corruptMemoryCrc, "Memory Data Replies carry a wrong CRC");
  app.add_option("--unsolicited-every", c.unsolicitedEvery,
                 "A Device Notification and an Identity Request before every Nth answer");
  app.add_option("--flash-in", flashIn, "Load the flash (3932160 bytes) from this file")
      ->check(CLI::ExistingFile);
  app.add_option("--flash-out", flashOut, "Save the flash to this file on exit");
  app.add_option("--report", report, "Write the JSON report here instead of standard output");
  CLI11_PARSE(app, argc, argv);
  c.compatibilityAnswer = static_cast<std::uint8_t>(compat);
  c.dropBlocks = {dropBlocks.begin(), dropBlocks.end()};
  c.nakBlocks = {nakBlocks.begin(), nakBlocks.end()};
  c.duplicateBlocks = {dupBlocks.begin(), dupBlocks.end()};
  c.delayBlocks = {lateBlocks.begin(), lateBlocks.end()};
  c.lateRepeatBlocks = {lateRepeatBlocks.begin(), lateRepeatBlocks.end()};
  c.lostRequestBlocks = {lostBlocks.begin(), lostBlocks.end()};
  c.refuseBlocks = {refuseBlocks.begin(), refuseBlocks.end()};
  if (c.bootTag.size() != 4 || c.mainTag.size() != 4) {
    std::cerr << "orva-t9-sim: version tags are 4 characters\n";
    return 2;
  }
  if (name.empty())
    name = instance == 1 ? kDeviceName : kDeviceName + (" (" + std::to_string(instance) + ")");

  CDeviceModel model(c);
  if (!flashIn.empty()) {
    std::ifstream in(flashIn, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != kFlashBytes) {
      std::cerr << "orva-t9-sim: " << flashIn << " is " << bytes.size() << " bytes; the flash is "
                << kFlashBytes << "\n";
      return 2;
    }
    std::copy(bytes.begin(), bytes.end(), model.MutableFlash().begin());
  }

  // Signals go to the thread that waits for them, not to the MIDI threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Only the device's virtual ports go to the MIDI server: the system lists no ports for us.
  auto system = CreateMidiSystem("t9sim-" + std::to_string(getpid()), MidiSystemOpen::OnFirstUse);
  std::mutex portsMutex;
  std::unique_ptr<IMidiVirtualPorts> ports;
  MidiLinkCounters midiTotals;  // what earlier port pairs carried, before a restart took them
  std::unique_ptr<CSimRunner> runner;
  auto open = [&](std::string* error) {
    return system->OpenVirtualPorts(
        name, [&runner](const std::uint8_t* d, std::size_t n, bool) { runner->OnHostMessage(d, n); }, error);
  };
  SimTransport transport;
  transport.send = [&](const std::uint8_t* d, std::size_t n) {
    std::lock_guard lock(portsMutex);
    return ports && ports->Send(d, n);
  };
  transport.setPresent = [&](bool present) {
    // The old ports close after the lock is let go: closing waits for a delivery in progress, and
    // that delivery may be answering through transport.send, which takes the lock.
    std::unique_ptr<IMidiVirtualPorts> old;
    std::lock_guard lock(portsMutex);
    if (!present) {
      old = std::move(ports);
      if (old) midiTotals += old->Counters();
      std::cerr << "orva-t9-sim: restarting: ports gone\n";
      return;
    }
    std::string error;
    ports = open(&error);
    std::cerr << (ports ? "orva-t9-sim: ports back\n"
                        : "orva-t9-sim: ports could not come back: " + error + "\n");
  };
  runner = std::make_unique<CSimRunner>(model, transport);
  {
    std::string error;
    auto first = open(&error);
    if (!first) {
      runner->Stop();
      std::cerr << "orva-t9-sim: cannot open virtual MIDI ports: " << error << "\n";
      return 1;
    }
    std::lock_guard lock(portsMutex);
    ports = std::move(first);
    std::cerr << "orva-t9-sim: device \"" << name << "\" is on " << ports->SystemName()
              << "; stop it with Ctrl-C\n";
  }

  int sig = 0;
  sigwait(&signals, &sig);
  runner->Stop();
  // libjack's client close can hang when the server is overloaded; the report must not wait on it
  // for ever. The runner is stopped, so nothing changes the model meanwhile.
  std::promise<void> closedPromise;
  auto closed = closedPromise.get_future();
  std::thread closer([&] {
    std::lock_guard lock(portsMutex);
    if (ports) midiTotals += ports->Counters();
    ports.reset();
    closedPromise.set_value();
  });
  const bool closedInTime = closed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (closedInTime) {
    closer.join();
  } else {
    closer.detach();
    std::cerr << "orva-t9-sim: the MIDI system did not let the ports close within 5 s; reporting anyway\n";
  }

  // A closer still running may yet write the totals.
  const MidiLinkCounters midi = closedInTime ? midiTotals : MidiLinkCounters{};
  const auto& flash = model.Flash();
  std::map<std::string, long> requests;
  for (const auto& r : model.Log()) ++requests[KindName(r.kind)];
  long malformed = 0;
  for (const auto& r : model.Log()) malformed += r.malformed ? 1 : 0;
  const SimStats& s = model.Stats();
  // Which blocks each fault struck, so a report can say what happened where; a late repeat also
  // names the request it went out ahead of.
  std::map<char, const char*> letters = {{'D', "acks_dropped"},    {'N', "naked"},
                                         {'U', "acks_duplicated"}, {'L', "acks_late"},
                                         {'X', "requests_lost"},   {'R', "acks_repeated_late"}};
  nlohmann::json faultBlocks = nlohmann::json::object();
  for (const auto& [letter, key] : letters) faultBlocks[key] = nlohmann::json::array();
  nlohmann::json lateRepeats = nlohmann::json::array();
  auto blockOf = [](std::uint32_t address) {
    return address >= kMainRegionAddress ? static_cast<long>((address - kMainRegionAddress) / kBlockBytes)
                                         : -1L;
  };
  for (const auto& r : model.Log()) {
    if (r.kind == HostRequestKind::WriteBlock && letters.count(r.result) != 0)
      faultBlocks[letters[r.result]].push_back(blockOf(r.address));
    if (r.lateRepeatOfBlock >= 0) {
      nlohmann::json ahead = {{"block", r.lateRepeatOfBlock}, {"ahead_of", KindName(r.kind)}};
      if (r.kind == HostRequestKind::WriteBlock) ahead["ahead_of_block"] = blockOf(r.address);
      lateRepeats.push_back(ahead);
    }
  }
  nlohmann::json j = {
      {"name", name},
      {"requests", requests},
      {"requests_total", model.Log().size()},
      {"malformed_requests", malformed},
      {"midi", CountersJson(midi)},
      {"blocks",
       {{"stored", s.blocksStored},
        {"naked", s.blocksNaked},
        {"acks_dropped", s.acksDropped},
        {"acks_duplicated", s.acksDuplicated},
        {"acks_late", s.acksDelayed},
        {"acks_repeated_late", s.acksRepeatedLate},
        {"requests_lost", s.requestsLost},
        {"stray_identity_replies", s.strayIdentityReplies},
        {"crc_errors", s.crcErrors}}},
      {"fault_blocks", faultBlocks},
      {"late_repeats", lateRepeats},
      {"identity_requests_unanswered", s.identityUnanswered},
      {"restarts", s.restarts},
      {"boot_sha256", Sha256Hex(flash.data(), kMainRegionAddress)},
      {"main_sha256", Sha256Hex(flash.data() + kMainRegionAddress, kFlashBytes - kMainRegionAddress)},
      {"boot_tag", Printable(model.Tag(kBootTagAddress))},
      {"main_tag", Printable(model.Tag(kMainTagAddress))},
  };
  const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (report.empty()) {
    std::cout << text;
  } else {
    std::ofstream(report) << text;
  }
  if (!flashOut.empty()) {
    std::ofstream out(flashOut, std::ios::binary);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
  }
  if (!closedInTime) {
    std::cout.flush();
    std::_Exit(0);  // the closing thread still holds the ports
  }
  return 0;
}
