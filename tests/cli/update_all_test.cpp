// orva-t9 update --all in this process: the children are fakes that end as each case says, so
// that what the parent makes of their ends (the lines, the table, the document and the exit code),
// and how it stops them, are seen without a device or a second process.
#include "cli/update_all.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "midi/loopback/loopback.h"
#include "protocol/device_name.h"
#include "tests/support/clock_thread.h"

namespace orva::cli {
namespace {

using Json = nlohmann::json;

// A child's document as orva-t9 update --json prints it, cut to what the parent reads.
std::string Document(int code, const std::string& message, double seconds) {
  // The result is derived from the code, so the two agree in a fake document: 0 gives "ok" and any
  // other code, such as 7, gives "error".
  return Json{{"schema", kJsonSchema},
              {"result", code == 0 ? "ok" : "error"},
              {"message", message},
              {"exit_code", code},
              {"seconds", seconds}}
      .dump();
}

// An end without a signal, whose exit code is also the one in its document. Ends where the two
// differ, or where there is no document, are written out by hand in the cases.
ChildEnd Exited(int code, const std::string& message, double seconds, const std::string& err = "") {
  return {code, 0, Document(code, message, seconds), err};
}

TEST(UpdateAll, ReadsEachChildsEnd) {
  struct Case {
    const char* what;
    ChildEnd end;
    int code;
    const char* message;
    // Taken from the document where there is one. Without it, the 3.0 passed to ReadChildEnd below
    // stands in, which is why the last three cases expect 3.0.
    double seconds;
    // Lines of the child's error stream that begin with its error prefix, without their line ends:
    // of the two lines in the second case the one about 1024 bytes is dropped, and the other loses
    // its CR LF.
    std::vector<std::string> errors;
    bool run;  // its document is kept
  };
  // An exit code of 0 is not enough to count as completed. Without a document that describes a
  // run, the result is 1 with a message made by the parent, even if the text says that the update
  // completed or the JSON carries a schema.
  const Case cases[] = {
      {"completed",
       Exited(0, "Version update completed.", 71.93),
       0,
       "Version update completed.",
       71.93,
       {},
       true},
      {"failed, with its error lines and not its others",
       Exited(7, "Transfer error occurred.", 12.5,
              "orva-t9: wrote 1024 bytes in 12.5 s\norva-t9: error: Transfer error occurred.\r\n"),
       7,
       "Transfer error occurred.",
       12.5,
       {"orva-t9: error: Transfer error occurred."},
       true},
      {"ended by a signal", {137, 9, "", ""}, 1, "its updater ended by signal 9", 3.0, {}, false},
      {"no document",
       {0, 0, "Version update completed.\n", ""},
       1,
       "its updater ended with exit code 0 and printed no result",
       3.0,
       {},
       false},
      {"another document",
       {0, 0, R"({"schema": "orva-t9/1", "images": []})", ""},
       1,
       "its updater ended with exit code 0 and printed no result",
       3.0,
       {},
       false},
  };
  for (const auto& c : cases) {
    const DeviceResult r = ReadChildEnd(2, "ORVA T9 (2)", c.end, 3.0);
    EXPECT_EQ(r.instance, 2) << c.what;
    EXPECT_EQ(r.device, "ORVA T9 (2)") << c.what;
    EXPECT_EQ(r.exitCode, c.code) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_DOUBLE_EQ(r.seconds, c.seconds) << c.what;
    EXPECT_EQ(r.errors, c.errors) << c.what;
    // The kept document is empty in exactly the cases where the parent had to make up the message
    // itself.
    EXPECT_EQ(!r.run.empty(), c.run) << c.what;
  }
}

// Builds a result as if read from a child, with the device name derived from the instance: 1 gives
// "ORVA T9" and 2 gives "ORVA T9 (2)".
DeviceResult Result(int instance, int code, const char* message = "", double seconds = 0) {
  DeviceResult r;
  r.instance = instance;
  r.device = DeviceInstanceName(instance);
  r.exitCode = code;
  r.message = message;
  r.seconds = seconds;
  return r;
}

TEST(UpdateAll, ExitsWithTheCodeOfTheLowestInstanceThatFailedInWhateverOrderTheyEnded) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> ends;  // instance and exit code, in the order they ended
    int code;
  };
  // The lowest instance counts, neither the lowest code nor the first to end: for 3 with 6, 2 with
  // 0 and 1 with 5 the answer is 5. Instances that completed are passed over, so 1 with 0 and 2
  // with 7 give 7.
  const Case cases[] = {
      {"all completed", {{3, 0}, {1, 0}, {2, 0}}, 0},
      {"one failed", {{1, 0}, {2, 7}, {3, 0}}, 7},
      {"the higher one ended first", {{3, 6}, {2, 0}, {1, 5}}, 5},
      {"an ambiguous instance 1", {{2, 0}, {1, 3}}, 3},
      {"a single device", {{4, 10}}, 10},
  };
  for (const auto& c : cases) {
    std::vector<DeviceResult> results;
    for (const auto& [instance, code] : c.ends) results.push_back(Result(instance, code));
    EXPECT_EQ(AllExitCode(results), c.code) << c.what;
  }
}

TEST(UpdateAll, PrintsALinePerDeviceAndATableInInstanceOrder) {
  // Seconds are printed with one decimal, so 12.04 becomes 12.0 and 71.93 becomes 71.9.
  DeviceResult failed = Result(2, 7, "Transfer error occurred.", 12.04);
  failed.errors = {"orva-t9: error: Transfer error occurred."};
  const DeviceResult completed = Result(1, 0, "Version update completed.", 71.93);
  // This message has a line break inside. The table folds the space, CR and LF into one space,
  // since each device has a single row.
  const DeviceResult ambiguous = Result(3, 3, "Multiple devices found. \r\nConnect only one device.");
  // A completed device's line has no exit code; a failed one's has, followed by its error lines,
  // indented.
  EXPECT_EQ(ResultLine(completed), "instance 1 \"ORVA T9\": Version update completed. (71.9 s)\n");
  EXPECT_EQ(ResultLine(failed),
            "instance 2 \"ORVA T9 (2)\": Transfer error occurred. (12.0 s), exit code 7\n"
            "  orva-t9: error: Transfer error occurred.\n");
  // Given in the order 3, 2, 1 to show that the table sorts by instance itself.
  EXPECT_EQ(ResultTable({ambiguous, failed, completed}),
            "instance  device       seconds  exit  result\n"
            "       1  ORVA T9         71.9     0  Version update completed.\n"
            "       2  ORVA T9 (2)     12.0     7  Transfer error occurred.\n"
            "       3  ORVA T9 (3)      0.0     3  Multiple devices found. Connect only one device.\n");
}

// A fake child: it ends as its case says when it is let go, which the case does at once, on a
// request to stop, or never until it is killed.
struct FakeChild {
  std::vector<std::string> args;
  ChildEnd end;
  // Copied into released when the child starts, so it has to be set before the run.
  bool endsAtOnce = true;
  // When false, a stop is recorded but does not end the child, which then waits for Kill.
  bool heedsStop = true;
  std::vector<int> stops;
  bool killed = false;
  // What Wait waits for. It is set at the start, by a heeded stop or by a kill, and is not taken
  // back while the child runs.
  bool released = false;
};

// Stands in for the processes the parent would start. One mutex and one condition variable serve
// all children, and each process object holds a reference into the map, which stays valid when
// more children are added because a std::map does not move its elements. This object therefore has
// to outlive the processes it hands out.
class CFakeChildren {
 public:
  // Each instance's child, by the --instance it is given.
  std::map<int, FakeChild> children;

  std::unique_ptr<IChildProcess> Start(const std::vector<std::string>& args) {
    std::lock_guard lock(mutex_);
    // The arguments begin with update, --instance and the number, so the third names the child. An
    // instance the test did not prepare gets a default child here.
    FakeChild& child = children[std::stoi(args.at(2))];
    child.args = args;
    child.released = child.endsAtOnce;
    ++started_;
    // Wakes the test in WaitStarted as well as the children in Wait, since they share the
    // condition variable; each checks its own condition again.
    cv_.notify_all();
    return std::make_unique<CProcess>(*this, child);
  }
  // Waits for exactly this many starts, so count has to be the total the run will make. The wait
  // is in real time and does not depend on the manual clock.
  void WaitStarted(int count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return started_ == count; });
  }
  // A copy made under the lock, so a test can look at a child while the run's threads still change
  // it. An instance that has no entry throws.
  FakeChild Copy(int instance) {
    std::lock_guard lock(mutex_);
    return children.at(instance);
  }

 private:
  class CProcess : public IChildProcess {
   public:
    CProcess(CFakeChildren& all, FakeChild& child) : all_(all), child_(child) {}
    ChildEnd Wait() override {
      std::unique_lock lock(all_.mutex_);
      all_.cv_.wait(lock, [&] { return child_.released; });
      // Read under the lock, after the release, so an end that Kill put in place is seen whole.
      return child_.end;
    }
    void Stop(int signal) override {
      std::lock_guard lock(all_.mutex_);
      // Recorded before the child's answer to it is decided, so that a test sees the signals sent
      // to a child that ignores them too.
      child_.stops.push_back(signal);
      if (child_.heedsStop) child_.released = true;
      all_.cv_.notify_all();
    }
    // As a process's: nothing once it has ended.
    void Kill() override {
      std::lock_guard lock(all_.mutex_);
      if (child_.released) return;
      child_.killed = true;
      // The prepared end is replaced by exit code 137 with no signal and no output, so the parent
      // reports an exit code and a missing result rather than a signal.
      child_.end = {137, 0, "", ""};
      child_.released = true;
      all_.cv_.notify_all();
    }

   private:
    CFakeChildren& all_;
    FakeChild& child_;
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  int started_ = 0;
};

// Closes the stream after reading it, so each stream can be read once.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

class UpdateAllRun : public ::testing::Test {
 protected:
  // A host with the through ports and the devices of these instances, on JACK's names.
  UpdateAllRun() : system_(std::make_shared<CLoopbackMidiSystem>()) {
    // These ports belong to no device, so a host without devices still has ports to list, and the
    // run has to pick devices by name.
    system_->AddPassivePorts("through:in", "through:out");
  }
  void AddDevice(int instance) {
    system_->AddPassivePorts(DeviceInstanceName(instance) + ":in", DeviceInstanceName(instance) + ":out");
  }
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), "orva-t9");
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& a : args) argv.push_back(a.c_str());
    CliHost host;
    host.createSystem = [this](const std::string&) { return system_; };
    // The children are started in the fixture's own object, so the test can read their arguments
    // and stops, and no process is created.
    host.startChild = [this](const std::vector<std::string>& a, std::string*) { return children_.Start(a); };
    host.out = std::tmpfile();
    host.err = std::tmpfile();
    host.stop = &stop_;
    // A manual clock moves when the test advances it, so the parent's 10 s pass without a real
    // wait.
    host.clock = clock_;
    Outcome o;
    o.code = cli::Run(static_cast<int>(argv.size()), argv.data(), host);
    o.out = ReadAll(host.out);
    o.err = ReadAll(host.err);
    return o;
  }

  std::shared_ptr<CLoopbackMidiSystem> system_;
  CFakeChildren children_;
  CStopRequest stop_;
  CClock clock_ = CClock::Manual();
};

TEST_F(UpdateAllRun, GivesEachDeviceAnUpdaterOfItsOwnAndGathersTheirDocuments) {
  for (int n : {1, 2, 3}) AddDevice(n);
  children_.children[1].end = Exited(0, "Version update completed.", 70);
  children_.children[2].end =
      Exited(7, "Transfer error occurred.", 12, "orva-t9: error: Transfer error occurred.\n");
  children_.children[3].end = Exited(6, "Time out error(3)", 31);
  // The options cover what the parent hands on unchanged, the waits and --no-verify, and what it
  // alters for each child: the trace path gets the instance as a suffix, /tmp/t.1 for the first,
  // so that no two children share a file.
  const Outcome o = Run({"update", "--all", "--json", "--no-verify", "--trace", "/tmp/t", "--wait", "2.5",
                         "--restart-wait", "60"});
  // The children end with 0, 7 and 6; instance 2 comes before instance 3, so 7 is returned
  // although 6 is the lower code.
  EXPECT_EQ(o.code, 7) << "instance 2's, the lowest that failed";
  // The first device is named with its colon: "ORVA T9" alone is also the beginning of "ORVA T9
  // (2)", while "ORVA T9:" is not.
  EXPECT_EQ(children_.Copy(1).args,
            (std::vector<std::string>{"update", "--instance", "1", "--device", "ORVA T9:", "--json",
                                      "--quiet", "--wait", "2.5", "--restart-wait", "60", "--no-verify",
                                      "--trace", "/tmp/t.1"}));
  EXPECT_EQ(children_.Copy(3).args.at(4), "ORVA T9 (3)");
  EXPECT_EQ(children_.Copy(3).args.back(), "/tmp/t.3");

  const Json doc = Json::parse(o.out);
  EXPECT_EQ(doc["schema"], kJsonSchema);
  EXPECT_EQ(doc["result"], "error");
  EXPECT_EQ(doc["exit_code"], 7);
  ASSERT_EQ(doc["devices"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(doc["devices"][i]["instance"], i + 1);
  EXPECT_EQ(doc["devices"][0]["device"], "ORVA T9:");
  EXPECT_EQ(doc["devices"][1]["exit_code"], 7);
  EXPECT_EQ(doc["devices"][1]["run"]["message"], "Transfer error occurred.");
  EXPECT_EQ(doc["devices"][1]["errors"][0], "orva-t9: error: Transfer error occurred.");
  // With --json the lines and the table are on the error stream.
  EXPECT_NE(o.err.find("instance 3 \"ORVA T9 (3)\": Time out error(3) (31.0 s), exit code 6\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("       1  ORVA T9:        70.0     0  Version update completed.\n"),
            std::string::npos)
      << o.err;
}

TEST_F(UpdateAllRun, ATwinAndNoDeviceAtAllExitWith3) {
  const Outcome none = Run({"update", "--all", "--json"});
  EXPECT_EQ(none.code, kExitNoDevice);
  EXPECT_EQ(Json::parse(none.out)["message"], "No device found.");
  // Entries come from the test or from Start, and this test prepares none, so an empty map means
  // that no child was started.
  EXPECT_TRUE(children_.children.empty());

  // Two pairs of ports carry the name of instance 2, so the number does not tell which device is
  // meant.
  system_->AddPassivePorts("ORVA T9 (2):a", "ORVA T9 (2):a");
  system_->AddPassivePorts("ORVA T9 (2):b", "ORVA T9 (2):b");
  const Outcome twins = Run({"update", "--all"});
  EXPECT_EQ(twins.code, kExitNoDevice);
  EXPECT_EQ(
      twins.out.rfind("instance 2 \"ORVA T9 (2)\": Multiple devices found. Connect only one device.", 0), 0u)
      << twins.out;
  EXPECT_TRUE(children_.children.empty()) << "no updater for a device it cannot tell from another";
}

TEST_F(UpdateAllRun, PassesAStopOnAndKillsAChildStillRunning10SecondsLater) {
  for (int n : {1, 2}) AddDevice(n);
  for (int n : {1, 2}) {
    children_.children[n].end = Exited(130, "interrupted", 5);
    children_.children[n].endsAtOnce = false;
  }
  children_.children[2].heedsStop = false;
  Outcome o;
  {
    test::CClockThread run(clock_, [&] { o = Run({"update", "--all", "--json"}); });
    // Both children have to be running before the stop is raised, or one might not be there to
    // receive it.
    children_.WaitStarted(2);
    stop_.Raise(SIGTERM);
    auto* time = clock_.ManualTime();
    // Time is moved once the run rests on the clock; moved earlier, it could pass before the 10 s
    // began to count.
    ASSERT_TRUE(time->WaitIdle());
    // One millisecond short of the limit, so the check below sees a child still left alone; the
    // last millisecond makes it 10000.
    time->Advance(std::chrono::milliseconds(9999));
    ASSERT_TRUE(time->WaitIdle());
    EXPECT_FALSE(children_.Copy(2).killed) << "killed before its 10 s";
    time->Advance(std::chrono::milliseconds(1));
  }
  // The stop decides the parent's code, 128 + 15 = 143, and not the 130 of instance 1, the lowest
  // that failed.
  EXPECT_EQ(o.code, 128 + SIGTERM);
  EXPECT_EQ(children_.Copy(1).stops, std::vector<int>{SIGTERM});
  EXPECT_EQ(children_.Copy(2).stops, std::vector<int>{SIGTERM});
  EXPECT_FALSE(children_.Copy(1).killed);
  EXPECT_TRUE(children_.Copy(2).killed);
  const Json doc = Json::parse(o.out);
  EXPECT_EQ(doc["exit_code"], 143);
  EXPECT_EQ(doc["devices"][0]["exit_code"], 130);
  // The killed child left no document, so its result is 1, and its 137 appears in the message
  // alone.
  EXPECT_EQ(doc["devices"][1]["exit_code"], 1);
  EXPECT_EQ(doc["devices"][1]["message"], "its updater ended with exit code 137 and printed no result");
}

}  // namespace
}  // namespace orva::cli
