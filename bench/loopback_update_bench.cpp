// A full update of the main image against the in-process simulator with zero device latency: wall
// time and CPU time of the whole process (updater and simulator together), less the sequence's
// fixed pauses (500 ms after update mode, 2 s after Finish Update).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "app/core/controller.h"
#include "app/core/discovery.h"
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

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  double bestWall = 1e9, bestCpu = 1e9;
  for (int run = 0; run < runs; ++run) {
    auto system = std::make_shared<orva::CLoopbackMidiSystem>();
    system->AddPassivePorts("Midi Through:in", "Midi Through:out");
    orva::sim::CInProcessDevice device(system, {});
    CNoFeedback fb;
    orva::CUpdaterController controller(system, fb, orva::ExpectedPortName(1));
    controller.OnInitDialog();
    controller.WatchPorts();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    controller.OnExecute();
    (void)controller.RunCommand();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                       seconds(before.ru_stime);
    if (controller.LastOutcome().kind != orva::ProcedureOutcome::kCompleted) {
      std::fprintf(stderr, "run %d did not complete\n", run);
      return 1;
    }
    const double fixedPauses = 2.5;
    bestWall = std::min(bestWall, wall - fixedPauses);
    bestCpu = std::min(bestCpu, cpu);
  }
  std::printf(
      "loopback update: %.3f s wall without the fixed pauses, %.3f s CPU (updater and simulator), best of "
      "%d\n",
      bestWall, bestCpu, runs);
  return 0;
}
