// A full update of the main image against the in-process simulator with zero device latency: wall
// time and CPU time of the whole process (updater and simulator together), less the sequence's
// fixed pauses (500 ms after update mode, 2 s after Finish Update).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "app/core/controller.h"
#include "app/core/discovery.h"
#include "midi/loopback/loopback.h"
#include "midi/port_watcher.h"
#include "sim/inprocess_device.h"

namespace {

using namespace orva;

// Feedback that keeps the hidden port lists, which discovery reads back, and shows nothing.
class CQuietFeedback : public IOperatorFeedback {
 public:
  void ShowError(unsigned) override {}
  void ShowInfo(const std::string&, const std::string&) override {}
  void SetStatusText(const std::string&) override {}
  void SetStepText(const std::string&) override {}
  void SetDeviceText(const std::string&) override {}
  void SetProgressRange(int, int) override {}
  void SetProgressPos(int) override {}
  void EnableCommands() override {}
  void EnableExecute(bool) override {}
  void ClearProgressDisplay() override {}
  void ShowRestartPicture(bool) override {}
  void EnableControl(int, bool) override {}
  void ResetList(int id) override {
    std::lock_guard lock(mutex_);
    lists_.Reset(id);
  }
  void AddListEntry(int id, const std::string& name) override {
    std::lock_guard lock(mutex_);
    lists_.Add(id, name);
  }
  int GetListCount(int id) const override {
    std::lock_guard lock(mutex_);
    return lists_.Count(id);
  }
  std::string GetListEntry(int id, int index) const override {
    std::lock_guard lock(mutex_);
    return lists_.Entry(id, index);
  }
  void SetListSelection(int id, int index) override {
    std::lock_guard lock(mutex_);
    lists_.Select(id, index);
  }
  int GetListSelection(int id) const override {
    std::lock_guard lock(mutex_);
    return lists_.Selection(id);
  }

 private:
  mutable std::mutex mutex_;
  CPortLists lists_;
};

// A host with a MIDI through port and the simulated device on the in-memory MIDI system, at real
// time, driven by the window's controller; a port watcher reports the device's comings and goings.
struct Host {
  Host() {
    system->AddPassivePorts("Midi Through:in", "Midi Through:out");
    device = std::make_unique<sim::CInProcessDevice>(system, sim::SimConfig{}, clock);
    controller =
        std::make_unique<CUpdaterController>(system, fb, ExpectedPortName(1), EmbeddedCatalogue(), clock);
    watcher = std::make_unique<CPortWatcher>(
        system, [this] { changed = true; }, std::chrono::milliseconds(5));
  }
  ~Host() {
    watcher.reset();
    controller.reset();
    device.reset();
  }

  // Plays the window's thread until no worker runs and no resume is awaited, delivering the
  // device-change notices as the window does. False on time-out.
  bool RunUntilIdle(std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (changed.exchange(false)) controller->OnDeviceChange();
      if (!controller->WorkerRunning() && controller->Context().resumePending == 0) {
        controller->JoinWorker();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  CClock clock{1.0};
  std::shared_ptr<CLoopbackMidiSystem> system = std::make_shared<CLoopbackMidiSystem>();
  std::unique_ptr<sim::CInProcessDevice> device;
  CQuietFeedback fb;
  std::unique_ptr<CUpdaterController> controller;
  std::atomic<bool> changed{false};
  std::unique_ptr<CPortWatcher> watcher;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  double bestWall = 1e9, bestCpu = 1e9;
  for (int run = 0; run < runs; ++run) {
    Host host;
    host.controller->OnInitDialog();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    host.controller->OnExecute();
    const bool idle = host.RunUntilIdle(std::chrono::seconds(600));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                       seconds(before.ru_stime);
    if (!idle || host.controller->LastOutcome().kind != ProcedureOutcome::kCompleted) {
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
