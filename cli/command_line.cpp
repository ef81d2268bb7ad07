/*
 * Turns argv into a single CommandLine value through CLI11 and prints nothing itself: help,
 * version text and usage errors come back as a message beside the command. The options belong to
 * the top-level app and are bound by reference to the RunOptions inside the result, so the parse
 * fills that result in place. Rules that tie one option to a subcommand or to another option are
 * checked after the parse. WantsJson works on the raw arguments instead, so that it has an answer
 * even when the parse fails.
 */
#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <cstring>
#include <sstream>

#include "resources/texts.h"

namespace orva::cli {
namespace {

// The numbers have to stay in step with ExitCode in cli/cli.h; the two for signals are 128 plus
// the signal's number, 128 + 2 for SIGINT and 128 + 15 for SIGTERM.
constexpr const char* kExitCodesHelp =
    "Exit codes:\n"
    "  0  success\n"
    "  1  other failure (\"In Progress.\", a missing image, a trace file that cannot be written)\n"
    "  2  usage error\n"
    "  3  no device found, or several (\"No device found.\", \"Multiple devices found.\")\n"
    "  4  illegal device (\"Illegal device connected.\")\n"
    "  5  image refused by the device (\"Cannot be updated to this version.\")\n"
    "  6  time-out (\"Time out error(1)\" to \"(6)\", the device did not come back after its restart, or\n"
    "     the written firmware could not be read back in time)\n"
    "  7  transfer error (\"Transfer error occurred.\")\n"
    "  8  a MIDI port could not be opened\n"
    "  9  the instance slot is taken, or all 20 are\n"
    " 10  too many restarts (\"The device asked for a restart again after 3 restarts; the update stops.\")\n"
    " 11  another device answered in the place of the one the update began on (its version tags differ)\n"
    "130  interrupted (SIGINT)\n"
    "143  terminated (SIGTERM)\n"
    "update --all exits with 0 when every device completed its update, and otherwise with the code of the\n"
    "lowest-numbered instance that did not (a device whose updater printed no result counts as 1).\n";

// Named in both usage messages below, so it has to change together with the add_subcommand calls
// in ParseCommandLine.
constexpr const char* kSubcommands = "list, version, update or images";

// Binds each option to a field of options by reference: options has to outlive the parse, and a
// field whose option is not given keeps the default it has in RunOptions.
void AddOptions(CLI::App& app, RunOptions& options) {
  // The range is checked only on a value that is given, so 0, the mark for the lowest free slot,
  // comes from leaving the option out.
  app.add_option("--instance", options.instance, "Claim instance slot N (1-20); default: the lowest free one")
      ->check(CLI::Range(1, 20));
  app.add_option("--device", options.device, "Choose the device whose port names contain TEXT");
  app.add_option("--wait", options.waitSeconds, "Wait up to SECONDS for the device to appear")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--restart-wait", options.restartSeconds,
                 "How long to wait for the device to come back after its restart (120)")
      ->check(CLI::PositiveNumber);
  app.add_option("--trace", options.trace,
                 "Write every MIDI message in and out to FILE: the time since the start, the direction and "
                 "the bytes in hex, one per line")
      ->type_name("FILE");
  app.add_flag("--json", options.json,
               "Print one JSON document on standard output; human text goes to standard error");
  app.add_flag("-q,--quiet", options.quiet, "Print only errors and results");
  app.add_flag(
      "--all", options.all,
      "update: update every ORVA T9 found, all at once, each by a copy of orva-t9 with its own "
      "instance slot (update --instance N --device TEXT, with --no-verify, --wait, --restart-wait, and "
      "--trace FILE as FILE.N). A line per device as it ends, then a table; with --json one "
      "document with each device's own under \"run\". Not with --instance or --device");
  app.add_flag("--verify,!--no-verify", options.verify,
               "update: before Finish Update, read back every written byte and compare it with the image, "
               "and write again every block that differs (the default; --verify is accepted and changes "
               "nothing). --no-verify reads back the image's version tag alone: a Write Block lost on the "
               "link whose loss a repeated or stray answer in the same run of blocks hides then goes unseen "
               "(docs/safety.md). The read-back adds about 6% to an update over a fast link. A device that "
               "refuses to read back anything but its version tags completes \"not verified\"");
}

// What went wrong, in the words of this command line.
std::string UsageMessage(const CLI::App& app, const CLI::ParseError& e) {
  // With no subcommand recognised, a leftover word is taken for a mistyped one: "orva-t9 lst"
  // gives unknown subcommand "lst".
  if (app.get_subcommands().empty() && !app.remaining().empty())
    return "unknown subcommand \"" + app.remaining().front() + "\" (expected " + kSubcommands + ")";
  if (app.get_subcommands().empty()) return std::string("a subcommand is required (") + kSubcommands + ")";
  return e.what();
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CLI::App app{
      "orva-t9: updates the firmware of an ORVA T9 over MIDI, without a window.\n"
      "The device is found by MIDI port name: \"ORVA T9\" for instance 1, \"ORVA T9 (n)\" for instance n."};
  app.set_version_flag("-V,--version", std::string("orva-t9 ") + kAppVersion + " (" + kAppTitle + ")");
  app.footer(kExitCodesHelp);
  // Exactly one subcommand, which lets the choice of line.command below treat version as the
  // remaining case.
  app.require_subcommand(1);
  CommandLine line;
  AddOptions(app, line.options);
  auto* list = app.add_subcommand("list", "The host's MIDI ports and the devices found on them");
  auto* version = app.add_subcommand("version", "Read the device's firmware versions (the Version Check)");
  auto* update = app.add_subcommand(
      "update",
      "Update the device's firmware; it goes on by itself after each restart the device asks for, up to 3");
  auto* images = app.add_subcommand("images", "The firmware images this updater carries");
  // The subcommands have no options themselves: falling through hands an option written after one
  // up to the app, so "update --json" works like "--json update".
  for (auto* sub : {list, version, update, images}) sub->fallthrough();
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // Help and version arrive as exceptions. Success derives from ParseError, so this handler has
    // to stand first, or both would be reported as usage errors. The text goes into string streams
    // for the caller to show.
    std::ostringstream out, err;
    app.exit(e, out, err);
    return {Command::kShown, line.options, out.str()};
  } catch (const CLI::ParseError& e) {
    return {Command::kUsageError, line.options, UsageMessage(app, e)};
  }
  line.command = list->parsed()     ? Command::kList
                 : images->parsed() ? Command::kImages
                 : update->parsed() ? Command::kUpdate
                                    : Command::kVersionCheck;
  // The app accepts --all with every subcommand because the options are shared, so the pairing is
  // refused here.
  if (line.options.all && line.command != Command::kUpdate)
    return {Command::kUsageError, line.options, "--all goes with update only"};
  // count asks whether the option was written, not what it holds, so giving the default value
  // explicitly is refused too.
  if (line.options.all && (app.count("--instance") > 0 || app.count("--device") > 0))
    return {Command::kUsageError, line.options,
            "--all chooses the devices and their instances itself: not with --instance or --device"};
  return line;
}

bool WantsJson(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) return true;
  return false;
}

}  // namespace orva::cli
