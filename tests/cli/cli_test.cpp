// orva-t9's command line run in this process, over in-memory MIDI systems: its exit codes, its
// messages and its JSON documents.
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "midi/loopback/loopback.h"
#include "resources/texts.h"
#include "sim/inprocess_device.h"
#include "tests/support/case_name.h"
#include "tests/support/clock_driver.h"
#include "tests/support/clock_thread.h"
#include "update/firmware_catalogue.h"

namespace orva::cli {
namespace {

using Json = nlohmann::json;

// Returns what was written to the stream as one string and leaves the stream open, so the caller
// closes it. A stream that was written to has to be flushed or repositioned before it is read, and
// the rewind also brings reading back to the first byte.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  // Appending by count keeps NUL bytes and a short last block: 5000 bytes come as 4096, then 904,
  // and the 0 after them ends the loop.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  return text;
}

// A run of the command line: its exit code and what it wrote.
struct Result {
  // Not an exit code that a test here expects, so a Result that no run filled in fails its
  // comparison.
  int code = -1;
  std::string out, err;
  // parse throws on anything but one JSON document, so a stray line on the output stream fails the
  // test as well.
  Json Document() const { return Json::parse(out); }
};

class Cli : public ::testing::Test {
 protected:
#ifndef _WIN32
  void SetUp() override {
    // Instance slots of this test alone.
    char tmpl[] = "/tmp/orva-cli-XXXXXX";
    // mkdtemp writes the name it made over the Xs, which is why the template is a writable array
    // and not a pointer to a literal.
    dir_ = mkdtemp(tmpl);
    // The environment belongs to the whole process, so this has to come before the test's first
    // Run. The 1 replaces a value already there, such as the directory of the test before.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
#endif
  // On Windows the slots are the session's named mutexes, which no setting moves elsewhere: the
  // tests need the session without another copy of the updater running.

  Result Run(std::vector<std::string> args, std::shared_ptr<IMidiSystem> system = nullptr,
             CClock clock = CClock()) {
    // With no system given, the run sees a loopback system without ports, which is how the tests
    // get "No device found."
    if (!system) system = std::make_shared<CLoopbackMidiSystem>();
    // The program name goes in before the pointers are taken: argv points into these strings, and
    // a later insert would move them.
    args.insert(args.begin(), "orva-t9");
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& a : args) argv.push_back(a.c_str());
    CliHost host;
    // The factory ignores its argument and hands out the same system each time, so the ports and
    // devices a test set up are there for each Run it passes that system to.
    host.createSystem = [system](const std::string&) { return system; };
    host.out = std::tmpfile();
    host.err = std::tmpfile();
    host.stop = &stop_;
    host.clock = std::move(clock);
    Result r;
    r.code = cli::Run(static_cast<int>(argv.size()), argv.data(), host);
    // The streams are read after the command line has returned, and closed by this function, since
    // ReadAll leaves them open.
    r.out = ReadAll(host.out);
    r.err = ReadAll(host.err);
    std::fclose(host.out);
    std::fclose(host.err);
    return r;
  }

  // One stop request serves all runs of a test, and a test may raise it before Run to have the
  // command line find it already raised.
  CStopRequest stop_;

#ifndef _WIN32
 private:
  std::string dir_;
#endif
};

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // in the error line and the JSON document
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
  // instead of the bytes of the struct.
  friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

class CliUsage : public Cli, public ::testing::WithParamInterface<UsageCase> {};

// Runs the same arguments twice, without and with --json appended. For the case with no arguments
// the second run is --json alone, which still lacks a subcommand.
TEST_P(CliUsage, ExitsWith2NamingWhatItDidNotExpectAndGivesAJsonDocumentWhenAsked) {
  const UsageCase& c = GetParam();
  const Result human = Run(c.args);
  EXPECT_EQ(human.code, kExitUsage);
  // A search with rfind from position 0 can match at the start alone, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(human.err.rfind("orva-t9: error: ", 0), 0u) << human.err;
  EXPECT_NE(human.err.find(c.message), std::string::npos) << human.err;
  EXPECT_EQ(human.out, "") << "no document unless --json";

  auto args = c.args;
  args.push_back("--json");
  const Result json = Run(args);
  EXPECT_EQ(json.code, kExitUsage);
  const Json doc = json.Document();
  EXPECT_EQ(doc["schema"], kJsonSchema);
  EXPECT_EQ(doc["result"], "usage");
  EXPECT_EQ(doc["exit_code"], kExitUsage);
  EXPECT_NE(doc["message"].get<std::string>().find(c.message), std::string::npos) << doc.dump();
}

// The messages are fragments, looked for inside the whole text. The last two cases share one:
// --device beside --all is refused by the message that names --instance, here with --device
// standing before the subcommand.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliUsage,
    ::testing::Values(
        UsageCase{"UnknownSubcommand", {"bogus"}, "unknown subcommand \"bogus\""},
        UsageCase{"NoSubcommand", {}, "a subcommand is required"},
        UsageCase{"UnknownOption", {"update", "--frob"}, "--frob"},
        UsageCase{"InstanceOutOfRange", {"update", "--instance", "21"}, "--instance"},
        UsageCase{"AllWithoutUpdate", {"version", "--all"}, "--all goes with update only"},
        UsageCase{"AllWithInstance", {"update", "--all", "--instance", "2"}, "not with --instance"},
        UsageCase{"AllWithDevice", {"--device", "T9", "update", "--all"}, "not with --instance"}),
    test::CaseName<UsageCase>);

TEST_F(Cli, ShortFormsOfVersionAndQuiet) {
  const Result version = Run({"-V"});
  EXPECT_EQ(version.code, kExitOk);
  EXPECT_EQ(version.out.rfind("orva-t9 1.", 0), 0u) << version.out;

  // -q leaves the errors, and nothing else.
  const Result quiet = Run({"-q", "update"});
  // The run has no ports to find, so it fails, and the comparison of the whole error stream shows
  // that -q adds or drops nothing around that line.
  EXPECT_EQ(quiet.code, kExitNoDevice);
  EXPECT_EQ(quiet.err, "orva-t9: error: No device found. (looking for \"ORVA T9\")\n");
}

// A device whose input port cannot be opened: the ports are listed, opening one fails.
class CPortsThatDoNotOpen : public CLoopbackMidiSystem {
 public:
  // A null connection is how a failed open is reported. The listing is inherited unchanged, so the
  // commands find the device and fail at the opening.
  std::unique_ptr<IMidiInConnection> OpenInput(const MidiPort&, MidiInputCallback) override {
    return nullptr;
  }
};

TEST_F(Cli, APortThatCannotBeOpenedExitsWith8) {
  auto system = std::make_shared<CPortsThatDoNotOpen>();
  system->AddDevice("ORVA T9:out", "ORVA T9:in");
  // Reading the version and updating both need the input port, so both have to end with the same
  // code and message.
  for (const char* command : {"version", "update"}) {
    SCOPED_TRACE(command);
    const Result r = Run({command, "--json"}, system);
    EXPECT_EQ(r.code, kExitPort);
    const Json doc = r.Document();
    EXPECT_EQ(doc["schema"], kJsonSchema);
    EXPECT_EQ(doc["exit_code"], kExitPort);
    EXPECT_EQ(doc["message"], "Can't open MIDI In device.");
    // The error line is on the error stream with --json too; the document on the output stream
    // does not replace it.
    EXPECT_NE(r.err.find("orva-t9: error: Can't open MIDI In device."), std::string::npos) << r.err;
  }
}

// No MIDI system at all: empty lists, and the reason.
class CNoMidiSystem : public CLoopbackMidiSystem {
 public:
  // No ports are added to this system by the test, so its lists are empty, and this text is what
  // tells it from a system that merely has no devices.
  std::string Unreachable() const override { return "no MIDI system is reachable: tried A and B"; }
};

TEST_F(Cli, WithoutAMidiSystemListAndUpdateSaySoAfterTheirOwnText) {
  auto system = std::make_shared<CNoMidiSystem>();
  const Result list = Run({"list"}, system);
  // Having nothing to list is not an error for list, while update, which needs a device, ends with
  // kExitNoDevice on the same system.
  EXPECT_EQ(list.code, kExitOk);
  EXPECT_NE(list.out.find("No device found."), std::string::npos) << list.out;
  EXPECT_EQ(list.err, "orva-t9: no MIDI system is reachable: tried A and B\n");
  EXPECT_EQ(Run({"list", "--json"}, system).Document()["midi_system"],
            "no MIDI system is reachable: tried A and B");

  const Result update = Run({"update"}, system);
  EXPECT_EQ(update.code, kExitNoDevice);
  EXPECT_EQ(update.err,
            "orva-t9: error: No device found. (looking for \"ORVA T9\")\n"
            "orva-t9: no MIDI system is reachable: tried A and B\n");

  // A system that is there says nothing more.
  const Result plain = Run({"update"});
  EXPECT_EQ(plain.err, "orva-t9: error: No device found. (looking for \"ORVA T9\")\n");
}

struct SignalCase {
  const char* name;
  int signal;
  // 128 plus the signal's number: SIGTERM is 15 and gives 143, SIGINT is 2 and gives 130.
  int code;
  const char* message;
  friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

class CliStop : public Cli, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CliStop, EndsInOrderWith128PlusTheSignal) {
  const SignalCase& c = GetParam();
  auto system = std::make_shared<CLoopbackMidiSystem>();
  // A device is present, so that it is the stop and not a missing device that ends the run.
  sim::CInProcessDevice device(system, sim::SimConfig{});
  stop_.Raise(c.signal);
  // In the Terminate case this is a different signal and must not turn 143 into 130; in the
  // Interrupt case it repeats the first.
  stop_.Raise(SIGINT);  // the first request decides
  const Result r = Run({"update", "--json"}, system);
  EXPECT_EQ(r.code, c.code);
  const Json doc = r.Document();
  EXPECT_EQ(doc["exit_code"], c.code);
  EXPECT_EQ(doc["message"], c.message);
  EXPECT_TRUE(device.LogCopy().empty()) << "nothing sent to the device";
}

INSTANTIATE_TEST_SUITE_P(Cli, CliStop,
                         ::testing::Values(SignalCase{"Terminate", SIGTERM, 143, "terminated"},
                                           SignalCase{"Interrupt", SIGINT, 130, "interrupted"}),
                         test::CaseName<SignalCase>);

TEST_F(Cli, AnUpdateEndsWith10WhenTheDeviceAsksForARestartAgainAfterThree) {
  struct Case {
    // Three restarts are the limit: with 3 the request after the third is accepted, with 4 the
    // device asks once more and the update gives up. Either way 3 restarts took place, so the
    // checks on that number below are the same for both cases.
    int required;  // Update Mode Requests the device answers with 11, restarting after each
    int code;
    const char* message;
  };
  const Case cases[] = {
      {3, kExitOk, "Version update completed."},
      {4, kExitRestarts, "The device asked for a restart again after 3 restarts; the update stops."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("the device asks for " + std::to_string(c.required) + " restart(s)");
    // The run's waits and the device's restarts on a clock this thread moves once both rest.
    const CClock clock = CClock::Manual();
    auto system = std::make_shared<CLoopbackMidiSystem>();
    sim::SimConfig config;
    config.restartsRequired = c.required;
    sim::CInProcessDevice device(system, config, clock);
    // Declared outside the block because the other thread writes it; it is read after the block,
    // once the run is done.
    Result r;
    {
      test::CClockThread run(clock, [&] { r = Run({"update", "--json"}, system, clock); });
      test::RunUntil(clock, [&] { return run.Done(); });
    }
    EXPECT_EQ(r.code, c.code) << r.err;
    const Json doc = r.Document();
    EXPECT_EQ(doc["exit_code"], c.code);
    EXPECT_EQ(doc["message"], c.message);
    EXPECT_EQ(doc["restarts"], 3);
    // Compares two truths: the error line is there exactly when the case does not end with
    // kExitOk.
    EXPECT_EQ(device.StatsCopy().restarts, 3);
    // The error line names it too, as the window's box does.
    EXPECT_EQ(r.err.find(std::string("orva-t9: error: ") + c.message) != std::string::npos, c.code != kExitOk)
        << r.err;
  }
}

// The read-back is the default; whether it was done is in the document, and a run that did not read
// every byte back says so, never silently.
TEST_F(Cli, AnUpdateSaysWhetherEveryWrittenByteWasReadBack) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool readsTagsOnly;  // the device refuses every read but its version tags
    const char* message;
    bool verified;
    const char* note;  // on the error stream
  };
  // --verify changes nothing against the default. The last two cases both leave verified false,
  // but --no-verify keeps the usual message, while a device that refuses the reads gets a message
  // of its own. All four end with kExitOk.
  const Case cases[] = {
      {"the default", {"update", "--json"}, false, "Version update completed.", true, nullptr},
      {"--verify, as before",
       {"update", "--json", "--verify"},
       false,
       "Version update completed.",
       true,
       nullptr},
      {"--no-verify",
       {"update", "--json", "--no-verify"},
       false,
       "Version update completed.",
       false,
       "--no-verify: only the image's version tag is read back"},
      {"a device that reads nothing but its tags",
       {"update", "--json"},
       true,
       kTextCompletedNotVerified,
       false,
       "Not verified: the device does not read its flash back."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CClock clock = CClock::Manual();
    auto system = std::make_shared<CLoopbackMidiSystem>();
    sim::SimConfig config;
    config.readsTagsOnly = c.readsTagsOnly;
    sim::CInProcessDevice device(system, config, clock);
    Result r;
    {
      test::CClockThread run(clock, [&] { r = Run(c.args, system, clock); });
      test::RunUntil(clock, [&] { return run.Done(); });
    }
    EXPECT_EQ(r.code, kExitOk) << r.err;
    const Json doc = r.Document();
    EXPECT_EQ(doc["message"], c.message);
    EXPECT_EQ(doc["verified"], c.verified);
    // A null note means that the case claims nothing about the error stream.
    if (c.note != nullptr) {
      EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    }
    // The simulated flash is compared directly, so the written bytes are checked even where the
    // run could not, or was told not to, read them back. The image is expected at
    // kMainRegionAddress, in its full size.
    const auto flash = device.FlashCopy();
    const auto image = orva::EmbeddedCatalogue().LoadFirmwareImage(orva::kMainImageId);
    EXPECT_TRUE(std::equal(image->data, image->data + image->size, flash.begin() + orva::kMainRegionAddress));
  }
}

TEST_F(Cli, VersionCheckPrintsTheBoxAndADocumentWithItsSchema) {
  auto system = std::make_shared<CLoopbackMidiSystem>();
  sim::SimConfig config;
  // The tag's four digits appear as a version, "0105" as 1.05, on the left of the arrow; the right
  // side is the version on offer.
  config.mainTag = "0105";
  sim::CInProcessDevice device(system, config);
  const Result human = Run({"version"}, system);
  EXPECT_EQ(human.code, kExitOk) << human.err;
  EXPECT_NE(human.out.find("1.05 -> 1.10"), std::string::npos) << human.out;

  const Result json = Run({"version", "--json"}, system);
  EXPECT_EQ(json.code, kExitOk) << json.err;
  const Json doc = json.Document();
  EXPECT_EQ(doc["schema"], kJsonSchema);
  EXPECT_EQ(doc["result"], "ok");
  EXPECT_NE(doc["message"].get<std::string>().find("1.05 -> 1.10"), std::string::npos) << doc.dump();
}

}  // namespace
}  // namespace orva::cli
