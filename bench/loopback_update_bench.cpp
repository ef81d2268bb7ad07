// A full update of the main image against the in-process simulator with zero device latency: wall
// time and CPU time of the whole process (updater and simulator together), less the sequence's
// fixed pauses (500 ms after update mode, 2 s after Finish Update); then the same with every
// message traced to a file, as --trace does.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/core/controller.h"
#include "app/core/discovery.h"
#include "midi/midi_trace.h"
#include "sim/inprocess_device.h"

namespace {

// The window's part without a window: the same controller and run loop as orva-t9, on real time.
class CNoFeedback : public orva::IOperatorFeedback {
 public:
  void ShowError(unsigned) override {}
  void ShowInfo(const std::string&, const std::string&) override {}
  void SetStatusText(const std::string&) override {}
  void SetStepText(const std::string&) override {}
  void SetDeviceText(const std::string&) override {}
  void SetProgress(orva::ProgressPhase, std::uint32_t, std::uint32_t) override {}
  void ClearProgressDisplay() override {}
  void ShowRestartPicture(bool) override {}
  void EnableControl(int, bool) override {}
};

struct Best {
  double wall = 1e9, cpu = 1e9, close = 1e9;
};

// runs updates, each traced to tracePath unless it is empty; false when one did not complete.
bool Measure(int runs, const std::string& tracePath, Best& best) {
  for (int run = 0; run < runs; ++run) {
    auto loopback = std::make_shared<orva::CLoopbackMidiSystem>();
    loopback->AddPassivePorts("Midi Through:in", "Midi Through:out");
    orva::sim::CInProcessDevice device(loopback, {});
    std::shared_ptr<orva::IMidiSystem> system = loopback;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    bool completed = false;
    {
      if (!tracePath.empty()) {
        std::string error;
        auto trace = orva::CMidiTrace::Open(tracePath, &error);
        if (!trace) {
          std::fprintf(stderr, "cannot write %s: %s\n", tracePath.c_str(), error.c_str());
          return false;
        }
        system = orva::TraceMidiSystem(system, trace);
      }
      CNoFeedback fb;
      orva::CUpdaterController controller(system, fb, orva::ExpectedPortName(1));
      controller.OnInitDialog();
      controller.WatchPorts();
      controller.OnExecute();
      (void)controller.RunCommand();
      completed = controller.LastOutcome().kind == orva::ProcedureOutcome::kCompleted;
    }
    const auto updated = std::chrono::steady_clock::now();
    system.reset();  // the trace is written whole and closed: its cost counts in the CPU time
    const double wall = std::chrono::duration<double>(updated - start).count();
    best.close = std::min(best.close,
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - updated).count());
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                       seconds(before.ru_stime);
    if (!completed) {
      std::fprintf(stderr, "run %d did not complete\n", run);
      return false;
    }
    const double fixedPauses = 2.5;
    best.wall = std::min(best.wall, wall - fixedPauses);
    best.cpu = std::min(best.cpu, cpu);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  Best plain, traced;
  const std::string tracePath =
      (std::filesystem::temp_directory_path() / ("orva-bench-trace-" + std::to_string(getpid()) + ".txt"))
          .string();
  if (!Measure(runs, "", plain)) return 1;
  const bool ok = Measure(runs, tracePath, traced);
  std::error_code ec;
  const auto traceBytes = std::filesystem::file_size(tracePath, ec);
  std::filesystem::remove(tracePath, ec);
  if (!ok) return 1;
  std::printf(
      "loopback update: %.3f s wall without the fixed pauses, %.3f s CPU (updater and simulator), best of "
      "%d\n",
      plain.wall, plain.cpu, runs);
  std::printf(
      "loopback update with --trace: %.3f s wall without the fixed pauses, %.3f s CPU, best of %d; then %.3f "
      "s "
      "to write the rest of the trace and close it; the trace %.1f MB\n",
      traced.wall, traced.cpu, runs, traced.close, static_cast<double>(traceBytes) / 1e6);
  return 0;
}
