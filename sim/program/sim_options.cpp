/*
 * Declares the command line with CLI11 and binds the options to fields, so parsing fills the
 * caller's SimOptions in place and an option not given leaves its field's default. ParseSimOptions
 * registers the groups, parses, and then does what binding alone does not: it stores the
 * compatibility answer, checks the tags' length and settles the name. The bindings are references,
 * so what they point to must stay in place until parsing is over.
 */
#include "sim/program/sim_options.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "orva_version.h"
#include "protocol/device_name.h"

namespace orva::sim {
namespace {

// Who the device is and how it behaves when nothing goes wrong.
void AddDeviceOptions(CLI::App& app, SimOptions& o, int& compatibility) {
  // The defaults shown in brackets below are plain text in the help strings. Changing a default in
  // DeviceSettings does not change them, so both need editing together.
  DeviceSettings& d = o.device;
  app.add_option("--instance", o.instance, "Instance number: ports named \"ORVA T9\" (1) or \"ORVA T9 (n)\"")
      ->check(CLI::Range(1, 20));
  app.add_option("--name", o.name, "Client name instead of the one the instance gives");
  app.add_option("--seed", o.faults.seed, "Seed of the fault injection");
  app.add_option("--family", d.family, "Identity family code (116)");
  app.add_option("--model", d.model, "Identity model code (2)");
  app.add_option("--boot-tag", d.bootTag, "Boot version tag, 4 characters (0100)");
  app.add_option("--main-tag", d.mainTag, "Main version tag, 4 characters (0100)");
  // Parsed into the caller's int and narrowed later; the range check ensures that the value fits
  // in a byte.
  app.add_option("--compatibility", compatibility,
                 "Answer to the Compatibility Check: 0 accepts, 100 refuses")
      ->check(CLI::Range(0, 127));
  app.add_option("--restarts", d.restartsRequired,
                 "Update Mode Requests answered with 11, each with a restart");
  // By the defaults in the help, the ports leave 500 ms after the 11 and stay away for 3000 ms, so
  // they are back about 3500 ms after it.
  app.add_option("--restart-ms", d.restartDurationMs, "How long the ports stay away in a restart (3000)");
  app.add_option("--restart-delay-ms", d.restartDelayMs, "From the 11 to the restart (500)");
  app.add_option("--erase-ms-per-mib", d.eraseMsPerMiB, "Erase time per MiB (0)");
  app.add_option("--busy-erase", d.busyEraseReplies, "Non-zero replies before each erase completes");
  app.add_option("--latency-ms", d.latencyMs, "Delay before every answer");
}

// What befalls the Write Blocks and their acknowledgements: by rate, or on chosen blocks.
void AddWriteFaultOptions(CLI::App& app, DeviceFaults& f) {
  // Rates are shares of one, not percentages: 0.05 means about one in twenty. The block lists
  // further down name their targets exactly, for runs that need a fault at a known place.
  app.add_option("--drop-rate", f.ackDropRate, "Share of Write Block acknowledgements dropped");
  app.add_option("--nak-rate", f.ackNakRate, "Share of Write Blocks refused");
  app.add_option("--dup-rate", f.ackDuplicateRate, "Share of acknowledgements sent twice");
  app.add_option("--stray-identity-rate", f.strayIdentityRate,
                 "Share of blocks met with an Identity Reply nobody asked for (another program asking "
                 "the device who it is); the answers then run one request behind for 8 requests");
  app.add_option("--late-rate", f.ackDelayRate, "Share of acknowledgements sent late");
  app.add_option("--late-ms", f.ackDelayMs, "How late a late acknowledgement is (1100)");
  app.add_option("--short-rate", f.ackShortRate, "Share of acknowledgements cut short");
  // The delimiter lets one argument carry several blocks: "3,7" becomes the two entries 3 and 7.
  // The other block lists work the same way.
  app.add_option("--drop-blocks", f.dropBlocks, "Blocks whose first acknowledgement is dropped")
      ->delimiter(',');
  // Differs from --refuse-blocks in what a retry meets: here only the first attempt is refused,
  // there each one is, so the host cannot get past that block by repeating it.
  app.add_option("--nak-blocks", f.nakBlocks, "Blocks refused on the first attempt")->delimiter(',');
  app.add_option("--refuse-blocks", f.refuseBlocks, "Blocks refused at every attempt")->delimiter(',');
  app.add_option("--dup-blocks", f.duplicateBlocks, "Blocks acknowledged twice")->delimiter(',');
  app.add_option("--late-blocks", f.delayBlocks, "Blocks acknowledged late")->delimiter(',');
  app.add_option("--late-repeat-rate", f.ackLateRepeatRate,
                 "Share of acknowledgements repeated after the host's next request left: the repeat goes "
                 "out as that request arrives, ahead of its answer (1.0: every acknowledgement twice)");
  app.add_option("--late-repeat-blocks", f.lateRepeatBlocks,
                 "Blocks whose first acknowledgement is repeated after the next request left")
      ->delimiter(',');
  // Loses Write Blocks only, on their way in. --message-loss-rate covers requests of every kind
  // and the answers as well.
  app.add_option("--lost-request-rate", f.lostRequestRate,
                 "Share of Write Blocks lost on the way: never stored, never answered");
  app.add_option("--lost-request-blocks", f.lostRequestBlocks,
                 "Blocks whose first Write Block is lost on the way")
      ->delimiter(',');
}

// The device falling silent, going away, or saying what it should not.
void AddDeviceFaultOptions(CLI::App& app, DeviceFaults& f) {
  app.add_flag("--no-identity-in-update-mode", f.noIdentityInUpdateMode,
               "Leave Identity Requests unanswered while in update mode");
  // A count, where the flag above is all or nothing: with 3, the fourth Identity Request in update
  // mode is no longer held back by this option.
  app.add_option("--identity-unanswered", f.identityUnansweredInUpdateMode,
                 "Leave the first N Identity Requests in update mode unanswered");
  app.add_flag("--reads-tags-only", f.readsTagsOnly,
               "Refuse every Read Memory but the 4 bytes of the two version tags");
  app.add_option("--message-loss-rate", f.messageLossRate,
                 "Share of every message lost on the link, each way: requests of every kind and answers");
  app.add_option("--silent-after", f.silentAfterBlock, "Answer nothing once this block arrived");
  app.add_option("--vanish-after", f.vanishAfterBlock, "Ports go for good once this block arrived");
  app.add_flag("--corrupt-read-crc", f.corruptMemoryCrc, "Memory Data Replies carry a wrong CRC");
  app.add_option("--unsolicited-every", f.unsolicitedEvery,
                 "A Device Notification and an Identity Request before every Nth answer");
}

void AddFileOptions(CLI::App& app, SimOptions& o) {
  // Parsing checks only that the file exists; LoadFlash checks its size later. The 3932160 bytes
  // in the help are 3.75 MiB, written as text and not taken from kFlashBytes.
  app.add_option("--flash-in", o.flashIn, "Load the flash (3932160 bytes) from this file")
      ->check(CLI::ExistingFile);
  app.add_option("--flash-out", o.flashOut, "Save the flash to this file on exit");
  app.add_option("--report", o.report, "Write the JSON report here instead of standard output");
}

void AddPortOptions(CLI::App& app, SimOptions& o) {
  // The option is kept so that --udc can name it as a requirement: --udc without --usb-gadget is
  // then a usage error instead of being silently ignored. The app owns the option, so nothing is
  // freed here.
  auto* gadget = app.add_flag(
      "--usb-gadget", o.usbGadget,
      "Be a USB MIDI device instead of virtual ports (Linux): a configfs gadget whose product string is the "
      "name, plugged into a USB device controller (dummy_hcd's, for one on this host); snd-usb-audio then "
      "makes its ports. A restart unplugs and plugs it in again. Needs root, configfs and usb_f_midi");
  app.add_option("--udc", o.udc, "The USB device controller for --usb-gadget (default: the first free one)")
      ->needs(gadget);
}

}  // namespace

std::optional<int> ParseSimOptions(int argc, char** argv, SimOptions& options) {
  CLI::App app{
      "orva-t9-sim: a simulated ORVA T9 on virtual MIDI ports (JACK, or the ALSA sequencer).\n"
      "Runs until SIGINT or SIGTERM, then writes a JSON report."};
  // The two strings are joined at compile time, so ORVA_VERSION_TEXT must be a string literal
  // macro.
  app.set_version_flag("--version", "orva-t9-sim " ORVA_VERSION_TEXT);
  // Must outlive the parse, since AddDeviceOptions binds a reference to it. Its 0 is the answer
  // used when the option is absent, whatever default DeviceSettings holds.
  int compatibility = 0;
  AddDeviceOptions(app, options, compatibility);
  AddWriteFaultOptions(app, options.faults);
  AddDeviceFaultOptions(app, options.faults);
  AddFileOptions(app, options);
  AddPortOptions(app, options);
  try {
    // CLI11 also throws for --help and --version. app.exit prints the matching text and returns 0
    // for those two, and a non-zero code for a real usage error.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  options.device.compatibilityAnswer = static_cast<std::uint8_t>(compatibility);
  // Runs on the defaults as well as on given tags, and counts bytes: "100" is refused with 3, and
  // a non-ASCII character in UTF-8 takes up more than one of the four.
  if (options.device.bootTag.size() != 4 || options.device.mainTag.size() != 4) {
    std::cerr << "orva-t9-sim: version tags are 4 characters\n";
    return 2;
  }
  // An explicit name wins, and the instance number then has no effect on it. An empty --name
  // counts as not given, so the instance still supplies one.
  if (options.name.empty()) options.name = DeviceInstanceName(options.instance);
  return std::nullopt;
}

}  // namespace orva::sim
