// The window's logic without a window: the commands (Execute, Version Check, Rescan Device), the
// port lists, the watch on the host's ports, the device-arrival resume, the wait for a restarting
// device and the orderly teardown. The Qt window, the command-line updater and the tests all drive
// it; every method runs on the one thread that plays the window's part, unless it says otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/core/discovery.h"
#include "channel/updater_context.h"
#include "midi/port_watcher.h"
#include "update/feedback.h"
#include "update/firmware_catalogue.h"
#include "update/procedures.h"

namespace orva {

class CUpdaterController {
 public:
  // While it waits for a device, the run loop looks for a newly started MIDI system this often.
  static constexpr int kRescanIntervalMs = 1000;
  // Restarts the device may ask for in one update (IDS_RESTARTS_EXHAUSTED names the number): a
  // status 11 after the last of them ends the update instead of asking for another.
  static constexpr int kMaxRestarts = 3;

  CUpdaterController(std::shared_ptr<IMidiSystem> system, IOperatorFeedback& fb, std::string expectedPortName,
                     const IFirmwareCatalogue& catalogue = EmbeddedCatalogue(), CClock clock = CClock());
  ~CUpdaterController();
  CUpdaterController(const CUpdaterController&) = delete;
  CUpdaterController& operator=(const CUpdaterController&) = delete;

  // Runs a function on the window's thread, after what runs there now.
  using Post = std::function<void(std::function<void()>)>;

  // Start-up: discovery, the no-device rule, the receiver, the progress range.
  void OnInitDialog();
  // Start-up of a window that shows itself at once: the receiver and the progress range now; the
  // search for the device (opening the MIDI systems, listing their ports) and then the watch on the
  // ports on a thread of their own. post carries the search's end to the window's thread, where
  // discovery's outcome and the no-device rule are shown, and each change the watcher sees after it
  // (to OnDeviceChange). Rescan Device searches the same way from then on. While a search runs the
  // window stands as it was, and a command given is refused with "In Progress.".
  void OnInitDialog(Post post);
  // A search started by OnInitDialog(post) or Rescan Device has not ended on the window's thread.
  bool Searching() const { return searching_; }
  void OnExecute();
  void OnVersionCheck();
  void OnRescanDevice();
  // The host's set of MIDI ports changed: resumes an update that awaits the device's restart.
  void OnDeviceChange();

  // Starts watching the host's ports. post carries a change to the window's thread, which then
  // calls OnDeviceChange; without it, changes go to the run loop below.
  void WatchPorts(std::function<void()> post = {});

  // The run loop of programs without an event loop of their own, and of tests. Every wait is on the
  // controller's clock and wakes on the watcher's notices, the worker's end and Stop().
  enum class RunEnd { kEnded, kStopped, kRestartTimedOut };
  // Waits up to waitMs for exactly one device: discovery runs again on every change of the ports,
  // and once a second after looking for a MIDI system started since. onWaiting runs once, the
  // first time the device is not there. True when it was found.
  bool WaitForDevice(int waitMs, const std::function<void()>& onWaiting = {});
  // Runs the command given until it has ended: passes changes of the ports on to OnDeviceChange
  // and gives the device SetRestartWait's time to come back after each restart it was asked for.
  // On kStopped and kRestartTimedOut the controller has been destroyed.
  RunEnd RunCommand();
  // One turn of that loop without waiting: nullopt while the command goes on.
  std::optional<RunEnd> Poll();
  // A change of the ports waits for the next turn.
  bool PortsChangePending();
  void SetRestartWait(int milliseconds) { restartWaitMs_ = milliseconds; }
  // Ends WaitForDevice and RunCommand, from any thread.
  void Stop();
  // Restarts of the device in the current update: each resume armed after a status 11 counts one.
  // Execute given by a person (or orva-t9) starts again at 0; a resume keeps the count.
  int Restarts() const;
  // The window goes: stops and joins the receiver and any worker; no box is shown after this.
  void OnDestroy();

  // The read-back, on unless turned off: before Finish Update, every written byte is read back and
  // compared with the image, and every block that differs is written again. A device that refuses
  // to read anything but its version tags completes "not verified" (ProcedureOutcome::verified).
  void SetVerify(bool verify) { verify_ = verify; }
  bool Verify() const { return verify_; }

  int DiscoverDevice();
  // The port lists as discovery last read them, with the device's ports selected.
  const CPortLists& Ports() const { return lists_; }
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
  // Lists the ports on a thread of its own (after looking for MIDI systems started since, with
  // rescan), and shows discovery's outcome and the no-device rule on the window's thread.
  void StartSearch(bool rescan);
  void EndSearch(const MidiPortList& ports, bool opening);
  void JoinSearch();
  // Opens the ports selected; false, with the outcome set and the error shown, when one does not.
  bool OpenPorts();
  void StartWorker(Command command, std::uint64_t token, bool restartAllowed,
                   std::optional<DeviceTags> expectedTags);
  void SetOutcome(ProcedureOutcome outcome);
  // Run loop: waits on the clock until a notice, the worker's end, Stop() or deadline.
  void WaitForEvent(std::unique_lock<std::mutex>& lock, CClock::TimePoint deadline);

  std::shared_ptr<IMidiSystem> system_;
  CUpdaterContext ctx_;
  IOperatorFeedback& fb_;
  std::string expectedName_;
  const IFirmwareCatalogue& catalogue_;
  // The resume is armed and disarmed under one lock: a worker arms it only while no command has
  // been given since it started.
  mutable std::mutex resumeMutex_;
  std::uint64_t resumeToken_ = 0;
  int restarts_ = 0;
  // The ports the update began on; a resume goes on only on the same device's ports, and only with a
  // device that holds the tags the update read at its start.
  MidiPort updateIn_, updateOut_;
  std::optional<DeviceTags> updateTags_;
  std::string otherDevice_;
  bool resuming_ = false;
  std::atomic<bool> workerRunning_{false};
  mutable std::mutex outcomeMutex_;
  ProcedureOutcome outcome_;
  std::thread worker_;
  bool destroyed_ = false;
  CPortLists lists_;
  std::unique_ptr<CPortWatcher> watcher_;
  // The window's thread, for a window that searches off it; the search's thread, the window's
  // thread's flag that it runs, and whether a MIDI system was still opening when it ended (the
  // next change of the ports then shows discovery's outcome again).
  Post post_;
  std::thread search_;
  bool searching_ = false;
  bool awaitingSystem_ = false;
  // The run loop's wake-ups.
  std::mutex loopMutex_;
  std::condition_variable loopCv_;
  bool portsChanged_ = false;
  bool workerEnded_ = false;
  bool stopped_ = false;
  int restartWaitMs_ = 120000;
  std::optional<CClock::TimePoint> restartDeadline_;
  bool verify_ = true;
};

}  // namespace orva
