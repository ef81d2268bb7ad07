// A host with a MIDI through port and a simulated device over the in-memory MIDI system, driven
// by the same controller as the window, with the feedback recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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
      : clock(speedUp), system(std::make_shared<CLoopbackMidiSystem>(maxSysEx)) {
    system->AddPassivePorts("Midi Through:in", "Midi Through:out");
    device = std::make_unique<sim::CInProcessDevice>(system, std::move(config), clock);
    controller =
        std::make_unique<CUpdaterController>(system, fb, ExpectedPortName(instance), catalogue, clock);
    watcher = std::make_unique<CPortWatcher>(
        system, [this] { changed = true; }, std::chrono::milliseconds(5));
  }
  ~Rig() {
    watcher.reset();
    controller.reset();
    device.reset();
  }

  // Plays the window's thread until no worker runs and no resume is awaited, delivering
  // device-change notices as the window does. False on time-out.
  bool RunUntilIdle(std::chrono::seconds timeout = std::chrono::seconds(120)) {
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
  CRecorder fb;
  std::unique_ptr<CUpdaterController> controller;
  std::atomic<bool> changed{false};
  std::unique_ptr<CPortWatcher> watcher;
};

}  // namespace orva::test
