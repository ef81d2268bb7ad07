/*
 * Updates several devices at once by running one child copy of the program per device.
 * CAllRun::Run plans the devices, Start launches each child with a waiter thread that blocks until
 * it ends, and Gather takes the ends from a queue and turns each into a DeviceResult. Finish then
 * prints the table and, with --json, the document. Printing and results_ stay on the run's own
 * thread; the waiters hand their ends over through ended_, under mutex_. A raised stop is passed
 * on to the children first, and those that outlast the grace time are killed.
 */
#include "cli/update_all.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "app/core/discovery.h"
#include "app/core/instance_slot.h"
#include "cli/platform.h"
#include "protocol/device_name.h"
#include "protocol/json_document.h"
#include "resources/texts.h"

namespace orva::cli {
namespace {

using Json = nlohmann::json;

// A child that does not end within this long of the request to stop being passed on is killed.
constexpr int kChildStopMs = 10000;
// Used in two ways: ErrorLines finds a child's error lines by it, and Finish begins its own with
// it. It has to match what CTerminalFeedback::ShowError prints.
constexpr const char* kErrorPrefix = "orva-t9: error: ";

// The system's texts on one line: "Multiple devices found. \r\nConnect only one device."
std::string OneLine(std::string text) {
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " ");
  std::replace(text.begin(), text.end(), '\n', ' ');
  // After the replacements "found. \r\nConnect" has two spaces; erasing one at a time until no
  // pair is left gives "found. Connect".
  for (std::size_t at; (at = text.find("  ")) != std::string::npos;) text.erase(at, 1);
  return text;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// A number as the command line reads it back, exactly.
std::string NumberArg(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Picks out of a child's error output the lines that begin with the prefix. A last line without a
// newline counts too, and the CR of a CRLF ending is dropped.
std::vector<std::string> ErrorLines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(kErrorPrefix, 0) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Ambiguous devices' results come without a child: "Multiple devices found."
DeviceResult AmbiguousResult(int instance) {
  DeviceResult r;
  r.instance = instance;
  r.device = DeviceInstanceName(instance);
  r.exitCode = kExitNoDevice;
  r.message = kTextMultipleDevices;
  return r;
}

Json DeviceJson(const DeviceResult& r) {
  Json j = {{"instance", r.instance},
            {"device", r.device},
            {"exit_code", r.exitCode},
            {"message", r.message},
            {"seconds", r.seconds}};
  if (!r.run.empty()) j["run"] = Json::parse(r.run, nullptr, false);
  if (!r.errors.empty()) j["errors"] = r.errors;
  return j;
}

}  // namespace

// Reads a child's end in order of weight: a signal comes first, then a missing result, and only
// then the child's own message. A child that exits with 0 but prints no usable document therefore
// counts as failed with 1.
DeviceResult ReadChildEnd(int instance, const std::string& device, const ChildEnd& end, double seconds) {
  DeviceResult r;
  r.instance = instance;
  r.device = device;
  r.seconds = seconds;
  r.errors = ErrorLines(end.err);
  // With false as the third argument, a text that does not parse yields a discarded value instead
  // of an exception; is_object then rejects it, empty output included.
  Json doc = Json::parse(end.out, nullptr, false);
  const bool hasResult = doc.is_object() && doc.contains("message") && doc["message"].is_string() &&
                         doc.contains("exit_code") && doc["exit_code"].is_number_integer();
  if (end.signal != 0) {
    r.exitCode = kExitFailure;
    r.message = "its updater ended by signal " + std::to_string(end.signal);
  } else if (!hasResult) {
    r.exitCode = kExitFailure;
    r.message = "its updater ended with exit code " + std::to_string(end.exitCode) + " and printed no result";
  } else {
    r.exitCode = end.exitCode;
    r.message = doc["message"].get<std::string>();
  }
  // Also reached after a signal: a document printed before it is kept, and its seconds replace the
  // time measured from outside.
  if (hasResult) {
    if (doc.contains("seconds") && doc["seconds"].is_number()) r.seconds = doc["seconds"].get<double>();
    r.run = end.out;
  }
  return r;
}

// Needs no sorted input: with instance 3 ended by 6, instance 1 by 0 and instance 2 by 7, the
// result is 7.
int AllExitCode(const std::vector<DeviceResult>& results) {
  const DeviceResult* first = nullptr;
  for (const auto& r : results)
    if (r.exitCode != kExitOk && (first == nullptr || r.instance < first->instance)) first = &r;
  return first != nullptr ? first->exitCode : kExitOk;
}

std::string ResultLine(const DeviceResult& result) {
  std::string line = "instance " + std::to_string(result.instance) + " \"" + result.device +
                     "\": " + OneLine(result.message) + " (" + Seconds(result.seconds) + " s)";
  if (result.exitCode != kExitOk) line += ", exit code " + std::to_string(result.exitCode);
  line += "\n";
  if (result.exitCode != kExitOk)
    for (const auto& e : result.errors) line += "  " + e + "\n";
  return line;
}

std::string ResultTable(std::vector<DeviceResult> results) {
  std::sort(results.begin(), results.end(),
            [](const DeviceResult& a, const DeviceResult& b) { return a.instance < b.instance; });
  std::size_t width = std::string("device").size();
  for (const auto& r : results) width = std::max(width, r.device.size());
  auto row = [&](const std::string& instance, const std::string& device, const std::string& seconds,
                 const std::string& exit, const std::string& message) {
    char text[64];
    std::snprintf(text, sizeof text, "%8s  ", instance.c_str());
    // width is at least the length of every device name, so the subtraction cannot wrap below
    // zero.
    std::string line = text + device + std::string(width - device.size() + 2, ' ');
    std::snprintf(text, sizeof text, "%7s  %4s  ", seconds.c_str(), exit.c_str());
    return line + text + message + "\n";
  };
  std::string table = row("instance", "device", "seconds", "exit", "result");
  for (const auto& r : results)
    table += row(std::to_string(r.instance), r.device, Seconds(r.seconds), std::to_string(r.exitCode),
                 OneLine(r.message));
  return table;
}

// The child gets one instance and one device and no --all, so it updates that device alone. --json
// makes its output readable by ReadChildEnd. The waits are passed on even at their defaults.
std::vector<std::string> ChildArgs(const RunOptions& options, int instance, const std::string& device) {
  std::vector<std::string> args = {"update",
                                   "--instance",
                                   std::to_string(instance),
                                   "--device",
                                   device,
                                   "--json",
                                   "--quiet",
                                   "--wait",
                                   NumberArg(options.waitSeconds),
                                   "--restart-wait",
                                   NumberArg(options.restartSeconds)};
  if (!options.verify) args.emplace_back("--no-verify");
  if (!options.trace.empty()) {
    args.emplace_back("--trace");
    // Each child writes its own trace: "t.log" becomes "t.log.3" for instance 3.
    args.push_back(options.trace + "." + std::to_string(instance));
  }
  return args;
}

namespace {

// One run of update --all: the children, a thread each that waits for its end, and the ends
// gathered on the run's thread, which alone prints.
class CAllRun {
 public:
  CAllRun(const CliHost& host, const RunOptions& options) : host_(host), options_(options) {}
  CAllRun(const CAllRun&) = delete;
  CAllRun& operator=(const CAllRun&) = delete;
  // Destroying a joinable thread would end the program, so the waiters are joined before any
  // member goes; they still use mutex_, cv_ and the child processes.
  ~CAllRun() {
    for (auto& t : waiters_) t.join();
  }

  int Run();

 private:
  struct Child {
    int instance = 0;
    std::string device;
    std::unique_ptr<IChildProcess> process;
    CClock::TimePoint started;
    bool running = false;  // under mutex_
  };
  struct Ended {
    std::size_t child;
    ChildEnd end;
  };

  std::FILE* Lines() const { return options_.json ? host_.err : host_.out; }
  // To be called on the run's thread without mutex_: results_ has no lock of its own, and printing
  // should not hold up the waiters.
  void Record(DeviceResult result) {
    std::fputs(ResultLine(result).c_str(), Lines());
    std::fflush(Lines());
    results_.push_back(std::move(result));
  }
  void Start(const PlannedDevice& device);
  void Gather();
  // Passes the request to stop on to every child still running, or kills them.
  void ToRunning(bool kill);
  int Finish(int code, const std::string& message, const Json& extra = Json::object());
  std::string Message(int code) const;

  const CliHost& host_;
  const RunOptions& options_;
  std::vector<DeviceResult> results_;
  std::deque<Child> children_;  // stable addresses for the waiters
  std::vector<std::thread> waiters_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Ended> ended_;  // under mutex_
};

void CAllRun::Start(const PlannedDevice& device) {
  if (device.ambiguous) {
    Record(AmbiguousResult(device.instance));
    return;
  }
  std::string error;
  auto process = host_.startChild
                     ? host_.startChild(ChildArgs(options_, device.instance, device.device), &error)
                     : nullptr;
  if (!process) {
    DeviceResult r;
    r.instance = device.instance;
    r.device = device.device;
    r.message = "its updater could not be started: " + error;
    Record(r);
    return;
  }
  auto& child = children_.emplace_back();
  child.instance = device.instance;
  child.device = device.device;
  child.process = std::move(process);
  child.started = host_.clock.Now();
  child.running = true;
  const std::size_t index = children_.size() - 1;
  // The thread takes the process pointer and an index, not the Child, whose fields belong to the
  // run's thread. Wait runs without the lock, so the children can end in any order.
  waiters_.emplace_back([this, index, process = child.process.get()] {
    ChildEnd end = process->Wait();
    std::lock_guard lock(mutex_);
    ended_.push_back({index, std::move(end)});
    cv_.notify_all();
  });
}

// The lock covers only the look at running; Stop and Kill are called without it, so a waiter can
// queue its end meanwhile. With kill false, host_.stop has to be non-null.
void CAllRun::ToRunning(bool kill) {
  for (auto& child : children_) {
    bool running = false;
    {
      std::lock_guard lock(mutex_);
      running = child.running;
    }
    if (!running) continue;
    if (kill)
      child.process->Kill();
    else
      child.process->Stop(host_.stop->Raised());
  }
}

void CAllRun::Gather() {
  std::size_t running = children_.size();
  bool stopping = false, killed = false;
  CClock::TimePoint killAt = CClock::TimePoint::max();
  const auto stopRaised = [this] { return host_.stop != nullptr && host_.stop->Raised() != 0; };
  // Registered before mutex_ is locked below: if the stop was raised already, the callback runs at
  // once and locks mutex_ itself. It only wakes the wait; the children are stopped in the loop.
  CStopRegistration stoppable(host_.stop, [this] {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  while (running > 0) {
    // Once stopping is set, the raised stop no longer satisfies the wait; otherwise it would
    // return at once each time and the loop would spin until the last child ended.
    host_.clock.WaitUntil(lock, cv_, killAt, [&] { return !ended_.empty() || (!stopping && stopRaised()); });
    if (!stopping && stopRaised()) {
      stopping = true;
      killAt = host_.clock.After(kChildStopMs);
      lock.unlock();
      ToRunning(false);
      lock.lock();
    } else if (stopping && !killed && ended_.empty() && host_.clock.Now() >= killAt) {
      // Ends already queued are gathered before anything is killed. The deadline goes back to max
      // because one in the past would end every later wait at once.
      killed = true;
      killAt = CClock::TimePoint::max();
      lock.unlock();
      ToRunning(true);
      lock.lock();
    }
    while (!ended_.empty()) {
      Ended e = std::move(ended_.front());
      ended_.pop_front();
      Child& child = children_[e.child];
      child.running = false;
      --running;
      const double seconds = std::chrono::duration<double>(host_.clock.Now() - child.started).count();
      // The entry is already out of the queue and no child is added any more, so e and child stay
      // valid while the lock is released for the printing. Ends that arrive meanwhile are met by
      // the loop's next check.
      lock.unlock();
      Record(ReadChildEnd(child.instance, child.device, e.end, seconds));
      lock.lock();
    }
  }
}

// Counts recorded results: three of which one failed give "2 of 3 device(s) updated". Devices that
// a stop kept from being started are in neither number.
std::string CAllRun::Message(int code) const {
  const auto failed = std::count_if(results_.begin(), results_.end(),
                                    [](const DeviceResult& r) { return r.exitCode != kExitOk; });
  const std::string counts = std::to_string(results_.size() - static_cast<std::size_t>(failed)) + " of " +
                             std::to_string(results_.size()) + " device(s) updated";
  if (code == kExitOk) return counts + ".";
  const int signal = host_.stop != nullptr ? host_.stop->Raised() : 0;
  if (signal != 0) return std::string(signal == SIGTERM ? "terminated" : "interrupted") + "; " + counts + ".";
  return counts + "; the exit code is the first failed instance's.";
}

int CAllRun::Finish(int code, const std::string& message, const Json& extra) {
  // Results were recorded in the order the children ended; sorting makes the JSON list follow the
  // instances.
  std::sort(results_.begin(), results_.end(),
            [](const DeviceResult& a, const DeviceResult& b) { return a.instance < b.instance; });
  if (!results_.empty()) std::fputs(("\n" + ResultTable(results_)).c_str(), Lines());
  if (code != kExitOk) std::fprintf(host_.err, "%s%s\n", kErrorPrefix, message.c_str());
  if (options_.json) {
    Json doc = {{"schema", kJsonSchema},
                {"result", code == kExitOk ? "ok" : "error"},
                {"exit_code", code},
                {"message", message},
                {"devices", Json::array()}};
    for (const auto& r : results_) doc["devices"].push_back(DeviceJson(r));
    doc.update(extra);
    std::fputs(JsonDocumentText(doc).c_str(), host_.out);
  }
  return code;
}

int CAllRun::Run() {
  std::vector<PlannedDevice> plan;
  std::string unreachable;
  {
    // The parent's clients go before the children open theirs.
    auto system = host_.createSystem("t9cli-" + std::to_string(ProcessId()));
    plan = PlanDevices(ListPorts(*system), kInstanceSlots);
    unreachable = system->Unreachable();
  }
  if (plan.empty()) {
    Json extra = Json::object();
    if (!unreachable.empty()) extra["midi_system"] = unreachable;
    return Finish(kExitNoDevice, kTextNoDevice, extra);
  }
  for (const auto& device : plan) {
    // A stop raised between two starts keeps the rest from starting; Gather still waits for those
    // already running.
    if (host_.stop != nullptr && host_.stop->Raised() != 0) break;
    Start(device);
  }
  Gather();
  const int signal = host_.stop != nullptr ? host_.stop->Raised() : 0;
  // A raised stop outweighs the results: SIGINT gives 128 + 2 = 130 even when every device
  // succeeded.
  const int code = signal != 0 ? 128 + signal : AllExitCode(results_);
  return Finish(code, Message(code));
}

}  // namespace

int UpdateAll(const CliHost& host, const RunOptions& options) {
  CAllRun run(host, options);
  return run.Run();
}

}  // namespace orva::cli
