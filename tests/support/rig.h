// A host with a MIDI through port and a simulated device over the in-memory MIDI system, driven
// by the same controller as the window, with the feedback recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/controller.h"
#include "app/core/discovery.h"
#include "midi/port_watcher.h"
#include "sim/inprocess_device.h"
#include "tests/support/recorder.h"

namespace orva::test {

// Images and a part table of the caller's choosing.
class CTestCatalogue : public IFirmwareCatalogue {
 public:
  CTestCatalogue(std::uint32_t mainBytes,
                 FirmwarePartTable table = {{{kPartErase, 0xC0000, 0x300000, 0},
                                             {kPartWrite, 0xC0000, 0, kMainImageId}}})
      : table_(table), boot_(kBootRegionBytes), main_(mainBytes) {
    for (std::size_t i = 0; i < boot_.size(); ++i) boot_[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (std::size_t i = 0; i < main_.size(); ++i)
      main_[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    std::copy_n("0100", 4, boot_.end() - 4);
    std::copy_n("0110", 4, main_.end() - 4);
    main_[main_.size() - 12] = 1;
  }
  std::optional<FirmwareImage> LoadFirmwareImage(std::uint32_t id) const override {
    if (id == kBootImageId && hasBoot)
      return FirmwareImage{boot_.data(), static_cast<std::uint32_t>(boot_.size())};
    if (id == kMainImageId && hasMain)
      return FirmwareImage{main_.data(), static_cast<std::uint32_t>(main_.size())};
    return std::nullopt;
  }
  const FirmwarePartTable& Parts() const override { return table_; }
  const std::vector<std::uint8_t>& Main() const { return main_; }
  const std::vector<std::uint8_t>& Boot() const { return boot_; }
  bool hasBoot = true;
  bool hasMain = true;

 private:
  FirmwarePartTable table_;
  std::vector<std::uint8_t> boot_, main_;
};

struct Rig {
  explicit Rig(sim::SimConfig config, const IFirmwareCatalogue& catalogue = EmbeddedCatalogue(),
               double speedUp = 50, std::size_t maxSysEx = 65536, int instance = 1)
      : Rig(std::move(config), catalogue, CClock(speedUp), maxSysEx, instance) {}
  // On a manual clock (CClock::Manual()) time moves only in RunUntilIdle and RunFor, when every
  // thread waits; the port watcher is then the rig itself, comparing the port lists at each step.
  Rig(sim::SimConfig config, const IFirmwareCatalogue& catalogue, CClock clk, std::size_t maxSysEx = 65536,
      int instance = 1)
      : clock(std::move(clk)), system(std::make_shared<CLoopbackMidiSystem>(maxSysEx)) {
    system->AddPassivePorts("Midi Through:in", "Midi Through:out");
    device = std::make_unique<sim::CInProcessDevice>(system, std::move(config), clock);
    controller =
        std::make_unique<CUpdaterController>(system, fb, ExpectedPortName(instance), catalogue, clock);
    if (clock.IsManual()) {
      portNames = PortNames();
    } else {
      watcher = std::make_unique<CPortWatcher>(
          system, [this] { changed = true; }, std::chrono::milliseconds(5));
    }
  }
  ~Rig() {
    watcher.reset();
    controller.reset();
    others.clear();
    device.reset();
  }

  // Another simulated device on the same host, named name ("ORVA T9 (2)").
  sim::CInProcessDevice& AddDevice(const std::string& name, sim::SimConfig config = {}) {
    others.push_back(std::make_unique<sim::CInProcessDevice>(system, std::move(config), clock, name));
    return *others.back();
  }

  std::vector<std::string> PortNames() {
    auto names = system->InputPortNames();
    for (auto& n : system->OutputPortNames()) names.push_back(n);
    return names;
  }

  // Manual clock: one step of the window's thread once every thread waits. Delivers a device-change
  // notice when the port lists changed, else moves time to the next deadline. False when nothing is
  // left to happen, or the threads never came to rest.
  bool Step() {
    CManualTime* time = clock.ManualTime();
    if (!time->WaitIdle()) {
      std::fprintf(stderr, "rig: the threads never came to rest\n");
      return false;
    }
    auto names = PortNames();
    if (names != portNames) {
      portNames = std::move(names);
      controller->OnDeviceChange();
      return true;
    }
    return time->AdvanceToNextDeadline();
  }
  bool Idle() { return !controller->WorkerRunning() && controller->Context().resumePending == 0; }
  // Seconds on the rig's clock since it started (manual clock).
  double Seconds() const { return std::chrono::duration<double>(clock.Now().time_since_epoch()).count(); }
  // Manual clock: runs until pred() holds, at most limitSeconds of clock time.
  template <typename Pred>
  bool RunUntil(Pred pred, double limitSeconds = 3600) {
    const double end = Seconds() + limitSeconds;
    for (;;) {
      if (!clock.ManualTime()->WaitIdle()) {
        std::fprintf(stderr, "rig: the threads never came to rest\n");
        return false;
      }
      if (pred()) return true;
      if (Seconds() > end || !Step()) return false;
    }
  }
  // Manual clock: lets limitSeconds of clock time pass (or less, when nothing is left to happen).
  void RunFor(double limitSeconds) {
    const double end = Seconds() + limitSeconds;
    while (Seconds() < end && Step()) {
    }
  }

  // Plays the window's thread until no worker runs and no resume is awaited, delivering
  // device-change notices as the window does. False on time-out (on a manual clock: after an hour
  // of clock time, or when nothing is left to happen).
  bool RunUntilIdle(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    if (clock.IsManual()) {
      const bool idle = RunUntil([&] { return Idle(); });
      if (idle) controller->JoinWorker();
      return idle;
    }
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

  std::vector<HostRequestKind> RequestKinds() {
    std::vector<HostRequestKind> kinds;
    for (const auto& r : device->LogCopy()) kinds.push_back(r.kind);
    return kinds;
  }

  CClock clock;
  std::shared_ptr<CLoopbackMidiSystem> system;
  std::unique_ptr<sim::CInProcessDevice> device;
  std::vector<std::unique_ptr<sim::CInProcessDevice>> others;
  std::vector<std::string> portNames;
  CRecorder fb;
  std::unique_ptr<CUpdaterController> controller;
  std::atomic<bool> changed{false};
  std::unique_ptr<CPortWatcher> watcher;
};

}  // namespace orva::test
