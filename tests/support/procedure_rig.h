// The procedures on their own, without the controller and its threads: a context on a manual clock
// with its receiver started, over the in-memory MIDI system to the simulated device, the feedback
// recorded, and an engine that a test runs on a thread of its own while this thread moves the
// clock whenever every thread waits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/updater_context.h"
#include "midi/loopback/loopback.h"
#include "protocol/messages.h"
#include "sim/inprocess_device.h"
#include "tests/support/clock_driver.h"
#include "tests/support/clock_thread.h"
#include "tests/support/recorder.h"
#include "tests/support/test_catalogue.h"
#include "update/procedures.h"

namespace orva::test {

class CProcedureRig {
 public:
  explicit CProcedureRig(const sim::SimConfig& config = {}, std::uint32_t imageBytes = 2048,
                         bool verify = false)
      : clock(CClock::Manual()),
        system(std::make_shared<CLoopbackMidiSystem>()),
        device(system, config, clock),
        ctx(system, clock),
        catalogue(imageBytes),
        engine(ctx, fb, catalogue, verify) {
    opened_ = ctx.inPort.Open(system->InputPorts().at(0)) && ctx.outPort.Open(system->OutputPorts().at(0));
    ctx.StartReceiver();
  }
  ~CProcedureRig() { worker_.reset(); }
  CProcedureRig(const CProcedureRig&) = delete;
  CProcedureRig& operator=(const CProcedureRig&) = delete;

  bool Opened() const { return opened_; }

  // The device as the update sequence leaves it after its Update Mode Request was accepted, with
  // the read of its boot tag ready to sync in an Identity Request's place. The request is not counted
  // among those the procedures send (Requests leaves it out).
  void EnterUpdateMode() {
    std::uint8_t bootTag[4] = {};
    device.Runner().WithModel([&](sim::CDeviceModel& m) {
      (void)m.HandleRequest(kUpdateModeRequest.data(), kUpdateModeRequest.size());
      const std::string tag = m.Tag(kBootTagAddress);
      std::copy(tag.begin(), tag.end(), bootTag);
    });
    ctx.channel.SetSyncRead(kBootTagAddress, bootTag);
    requestsBefore_ = device.LogCopy().size();
  }

  // Starts body on a thread that the clock counts. Should the test end before the body did, the
  // window is closed and the clock moved on until it returns.
  void Start(std::function<void()> body) {
    worker_.reset();
    worker_ = std::make_unique<CClockThread>(clock, std::move(body), [this] {
      ctx.Abort();
      clock.ManualTime()->Advance(std::chrono::hours(1));
    });
  }
  bool Ended() const { return worker_ && worker_->Done(); }

  // Once every thread waits, checks pred(); while it does not hold, moves the clock to the next
  // deadline. False when limitSeconds of clock time passed first, or the threads never came to rest.
  bool RunUntil(const std::function<bool()>& pred, double limitSeconds = 3600) {
    return test::RunUntil(clock, pred, {.clockLimitSeconds = limitSeconds, .what = "procedure rig"});
  }
  // Runs the body started last to its end.
  bool RunToEnd(double limitSeconds = 3600) {
    return RunUntil([&] { return Ended(); }, limitSeconds);
  }
  // Whether the body has returned once every thread waits, with the clock left where it is.
  bool EndsWithoutTimeMoving() {
    return RunUntil([&] { return Ended(); }, 0);
  }

  // The main region's image written to its place, on the engine's thread; WriteImage's result.
  int WriteMainImage() {
    int result = -2;
    Start([&] { result = engine.WriteImage(kMainRegionAddress, 0, kMainImageId); });
    if (!RunToEnd()) ADD_FAILURE() << "the write did not end";
    return result;
  }

  // The requests the device received since EnterUpdateMode, one word each: W<block> for a Write
  // Block (its index in the main region), I an Identity Request, S a read of the boot tag (a sync),
  // R any other Read Memory, ? anything else.
  std::string Requests() {
    std::string out;
    const auto log = device.LogCopy();
    for (std::size_t i = requestsBefore_; i < log.size(); ++i) {
      if (!out.empty()) out += ' ';
      switch (log[i].kind) {
        case HostRequestKind::kWriteBlock:
          out += 'W' + std::to_string((log[i].address - kMainRegionAddress) / kBlockBytes);
          break;
        case HostRequestKind::kIdentityRequest:
          out += 'I';
          break;
        case HostRequestKind::kReadMemory:
          // A read of the boot tag is the sync of a device that leaves Identity Requests unanswered.
          out += log[i].address == kBootTagAddress ? 'S' : 'R';
          break;
        default:
          out += '?';
      }
    }
    return out;
  }
  // Write Blocks the device received for block of the main region.
  int SendsOf(std::uint32_t block) {
    int n = 0;
    for (const auto& r : device.LogCopy())
      n += r.kind == HostRequestKind::kWriteBlock && r.address == kMainRegionAddress + block * kBlockBytes;
    return n;
  }
  // Whether the main region starts with the whole image.
  bool FlashHoldsImage() {
    const auto flash = device.FlashCopy();
    const auto& image = catalogue.Main();
    return std::equal(image.begin(), image.end(), flash.begin() + kMainRegionAddress);
  }

  CClock clock;
  std::shared_ptr<CLoopbackMidiSystem> system;
  sim::CInProcessDevice device;
  CUpdaterContext ctx;
  CRecorder fb;
  CTestCatalogue catalogue;
  CUpdateEngine engine;

 private:
  bool opened_ = false;
  std::size_t requestsBefore_ = 0;
  std::unique_ptr<CClockThread> worker_;
};

}  // namespace orva::test
