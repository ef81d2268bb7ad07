// A host with a MIDI through port and a simulated device over the in-memory MIDI system, driven
// by the same controller and run loop as the window and orva-t9, with the feedback recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/controller.h"
#include "app/core/discovery.h"
#include "sim/inprocess_device.h"
#include "tests/support/clock_driver.h"
#include "tests/support/clock_thread.h"
#include "tests/support/recorder.h"
#include "tests/support/test_catalogue.h"

namespace orva::test {

// Everything runs on a manual clock: time moves only when every thread of the rig waits on it, in
// RunUntil, RunFor and RunUntilIdle. The rig's thread plays the window's: it passes changes
// of the ports to the controller, whose watcher saw them, as the window does.
struct Rig {
  // host, when given, makes the MIDI system the controller sees from the loopback one (a host whose
  // systems name and open the device's ports their own way).
  using HostSystem = std::function<std::shared_ptr<IMidiSystem>(std::shared_ptr<CLoopbackMidiSystem>)>;
  explicit Rig(const sim::SimConfig& config, const IFirmwareCatalogue& catalogue = EmbeddedCatalogue(),
               CClock clk = CClock::Manual(), std::size_t maxSysEx = 65536, int instance = 1,
               const HostSystem& host = {})
      : clock(std::move(clk)), system(std::make_shared<CLoopbackMidiSystem>(maxSysEx)) {
    if (!clock.IsManual()) std::abort();  // no test runs on the machine's time
    system->AddPassivePorts("Midi Through:in", "Midi Through:out");
    device = std::make_unique<sim::CInProcessDevice>(system, config, clock);
    controller = std::make_unique<CUpdaterController>(host ? host(system) : system, fb,
                                                      ExpectedPortName(instance), catalogue, clock);
    // A device that never comes back is seen as a run that does not end, as before the wait was bounded.
    controller->SetRestartWait(kNeverMs);
    controller->WatchPorts();
  }
  ~Rig() {
    controller.reset();
    others.clear();
    device.reset();
  }

  // Another simulated device on the same host, named name ("ORVA T9 (2)").
  sim::CInProcessDevice& AddDevice(const std::string& name, const sim::SimConfig& config = {}) {
    others.push_back(std::make_unique<sim::CInProcessDevice>(system, config, clock, name));
    return *others.back();
  }

  bool Idle() { return !controller->WorkerRunning() && controller->Context().resumePending == 0; }
  // Seconds on the rig's clock since it started.
  double Seconds() const { return std::chrono::duration<double>(clock.Now().time_since_epoch()).count(); }
  // Runs until pred() holds, at most limitSeconds of clock time. At each rest the rig's thread first
  // passes on a change of the ports, as the window's thread does; else the clock moves to the next
  // deadline. False when the limit passed first or nothing was left to happen.
  bool RunUntil(const std::function<bool()>& pred, double limitSeconds = 3600) {
    return test::RunUntil(
        clock, pred,
        {.clockLimitSeconds = limitSeconds, .atRest = [this] { return PassPortsChange(); }, .what = "rig"});
  }
  // Lets limitSeconds of clock time pass (or less, when nothing is left to happen). The last move
  // goes to the first deadline at or past the end.
  void RunFor(double limitSeconds) {
    const double end = Seconds() + limitSeconds;
    (void)RunUntil([&] { return Seconds() >= end; }, limitSeconds);
  }

  // Runs body on a thread of the window's part that the clock counts, moving the clock whenever
  // every thread waits, until body has returned. eachStep runs on the test's thread at each rest,
  // before the clock moves; when it returns true (it acted), the threads come to rest again first.
  // False when body took over limitSeconds of clock time, or nothing was left to happen before it
  // returned; body is then released by Stop().
  bool OnWindowThread(const std::function<void()>& body, const std::function<bool()>& eachStep = {},
                      double limitSeconds = 3600) {
    CClockThread window(clock, body, [&] {
      controller->Stop();
      clock.ManualTime()->Advance(std::chrono::hours(1));
    });
    return test::RunUntil(clock, [&] { return window.Done(); },
                          {.clockLimitSeconds = limitSeconds, .atRest = eachStep, .what = "rig"});
  }

  // What the window's thread does at rest: passes on a change of the ports that the controller's
  // watcher saw. True when there was one.
  bool PassPortsChange() {
    if (!controller->PortsChangePending()) return false;
    (void)controller->Poll();
    return true;
  }

  // Runs the controller's own run loop, as orva-t9 does, until no worker runs and no resume is
  // awaited. False when that takes over an hour of clock time, or nothing is left to happen before.
  bool RunUntilIdle() {
    std::optional<CUpdaterController::RunEnd> end;
    return OnWindowThread([&] { end = controller->RunCommand(); }) &&
           end == CUpdaterController::RunEnd::kEnded;
  }

  std::vector<HostRequestKind> RequestKinds() {
    std::vector<HostRequestKind> kinds;
    for (const auto& r : device->LogCopy()) kinds.push_back(r.kind);
    return kinds;
  }

  static constexpr int kNeverMs = 24 * 3600 * 1000;
  CClock clock;
  std::shared_ptr<CLoopbackMidiSystem> system;
  std::unique_ptr<sim::CInProcessDevice> device;
  std::vector<std::unique_ptr<sim::CInProcessDevice>> others;
  CRecorder fb;
  std::unique_ptr<CUpdaterController> controller;
};

}  // namespace orva::test
