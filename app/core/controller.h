// The window's logic without a window: the commands (Execute, Version Check, Rescan Device), the
// device-arrival resume and the orderly teardown. The Qt window and the command-line updater both
// drive it; every method runs on the one thread that plays the window's part.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/updater_context.h"
#include "update/feedback.h"
#include "update/firmware_catalogue.h"
#include "update/procedures.h"

namespace orva {

class CUpdaterController {
 public:
  CUpdaterController(std::shared_ptr<IMidiSystem> system, IOperatorFeedback& fb, std::string expectedPortName,
                     const IFirmwareCatalogue& catalogue = EmbeddedCatalogue(), CClock clock = CClock());
  ~CUpdaterController();
  CUpdaterController(const CUpdaterController&) = delete;
  CUpdaterController& operator=(const CUpdaterController&) = delete;

  // Start-up: discovery, the no-device rule, the receiver, the progress range.
  void OnInitDialog();
  void OnExecute();
  void OnVersionCheck();
  void OnRescanDevice();
  // The host's set of MIDI ports changed: resumes an update that awaits the device's restart.
  void OnDeviceChange();
  // The window goes: stops and joins the receiver and any worker; no box is shown after this.
  void OnDestroy();

  // --verify: before Finish Update, read back a word of every written block and write again every
  // block that differs. Needs a device that answers Read Memory anywhere in its flash.
  void SetVerify(bool verify) { verify_ = verify; }
  bool Verify() const { return verify_; }

  int DiscoverDevice();
  // The ports of a device that appeared while the update awaited its restart and was not the
  // device the update began on ("out" / "in"); empty when none did.
  std::string OtherDeviceSeen() const;
  CUpdaterContext& Context() { return ctx_; }
  bool Closing() const { return ctx_.Closing(); }
  bool WorkerRunning() const { return workerRunning_; }
  // Waits for the current worker to end (for programs without an event loop, and tests).
  void JoinWorker();
  ProcedureOutcome LastOutcome() const;

 private:
  enum class Command { kUpdate, kVersionCheck };
  void Start(Command command);

  std::shared_ptr<IMidiSystem> system_;
  CUpdaterContext ctx_;
  IOperatorFeedback& fb_;
  std::string expectedName_;
  const IFirmwareCatalogue& catalogue_;
  // The resume is armed and disarmed under one lock: a worker arms it only while no command has
  // been given since it started.
  mutable std::mutex resumeMutex_;
  std::uint64_t resumeToken_ = 0;
  // The ports the update began on; a resume goes on only on ports with these names.
  std::string updateInName_, updateOutName_;
  std::string otherDevice_;
  bool resuming_ = false;
  std::atomic<bool> workerRunning_{false};
  mutable std::mutex outcomeMutex_;
  ProcedureOutcome outcome_;
  std::thread worker_;
  bool destroyed_ = false;
  bool verify_ = false;
};

}  // namespace orva
