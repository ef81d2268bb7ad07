#include "app/core/controller.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/core/discovery.h"
#include "midi/bridge_ports.h"
#include "protocol/messages.h"
#include "resources/texts.h"
#include "update/firmware_catalogue.h"

namespace orva {

CUpdaterController::CUpdaterController(std::shared_ptr<IMidiSystem> system, IOperatorFeedback& fb,
                                       std::string expectedPortName, const IFirmwareCatalogue& catalogue,
                                       CClock clock)
    : system_(system),
      ctx_(std::move(system), std::move(clock)),
      fb_(fb),
      expectedName_(std::move(expectedPortName)),
      catalogue_(catalogue) {}

CUpdaterController::~CUpdaterController() { OnDestroy(); }

int CUpdaterController::DiscoverDevice() {
  return orva::DiscoverDevice(*system_, fb_, lists_, expectedName_);
}

void CUpdaterController::OnInitDialog() {
  DiscoverDevice();
  ApplyNoDeviceRule(lists_, fb_);
  ctx_.StartReceiver();
  fb_.SetProgress(ProgressPhase::kIdle, 0, 100);
}

void CUpdaterController::OnInitDialog(Post post) {
  post_ = std::move(post);
  StartSearch(false);
  ctx_.StartReceiver();
  fb_.SetProgress(ProgressPhase::kIdle, 0, 100);
}

void CUpdaterController::StartSearch(bool rescan) {
  JoinSearch();
  searching_ = true;
  // A MIDI server may take seconds to answer a new client, or never answer (see
  // midi/bounded_open.h): the systems are opened and listed here, never on the window's thread.
  search_ = std::thread([this, rescan, participant = ctx_.Clock().Join()] {
    if (rescan) system_->Rescan();
    MidiPortList ports = ListPorts(*system_);
    const bool opening = system_->Opening();
    // The watcher asks the systems too as it starts: first after the search, then from here.
    if (!watcher_) {
      watcher_ = std::make_unique<CPortWatcher>(
          system_, [this] { post_([this] { OnDeviceChange(); }); }, ctx_.Clock());
    }
    post_([this, ports = std::move(ports), opening] { EndSearch(ports, opening); });
  });
}

void CUpdaterController::EndSearch(const MidiPortList& ports, bool opening) {
  searching_ = false;
  awaitingSystem_ = opening;
  orva::DiscoverDevice(ports, fb_, lists_, expectedName_);
  ApplyNoDeviceRule(lists_, fb_);
}

void CUpdaterController::JoinSearch() {
  if (search_.joinable()) search_.join();
}

void CUpdaterController::SetOutcome(ProcedureOutcome outcome) {
  std::lock_guard lock(outcomeMutex_);
  outcome_ = outcome;
}

void CUpdaterController::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

ProcedureOutcome CUpdaterController::LastOutcome() const {
  std::lock_guard lock(outcomeMutex_);
  return outcome_;
}

namespace {
// The text for a port whose bridge drops the Write Blocks on their way to the device; 0 for a port
// that carries them.
unsigned SysExCutText(const MidiPort& port) {
  const BridgedPort bridged = ParseBridgePort(port.name, port.aliases);
  if (bridged.sysExLimitBytes == 0 || bridged.sysExLimitBytes >= WriteBlockLength(kBlockBytes)) return 0;
  return bridged.bridge == MidiBridge::kA2jmidid ? IDS_BRIDGE_A2JMIDID : IDS_BRIDGE_JACK1_ALSA_MIDI;
}
}  // namespace

bool CUpdaterController::OpenPorts() {
  // Each port is opened as discovery found it: a port that has gone since is not replaced by
  // another that now stands in its place. An ALSA port that a JACK driver holds is reached through
  // its twin, that driver's bridge of the same port. A bridge that would lose the requests on their
  // way to the device says so instead.
  auto open = [this](auto& port, int listId, TextId failure) {
    port.Close();
    auto fail = [this](unsigned text) {
      SetOutcome({ProcedureOutcome::kFailed, text});
      fb_.ShowError(text);
      return false;
    };
    const auto value = lists_.SelectedPort(listId);
    if (!value) return fail(failure);
    const bool toDevice = listId == IDC_MIDI_OUT_LIST;
    if (const unsigned cut = toDevice ? SysExCutText(*value) : 0) return fail(cut);
    if (port.Open(*value)) return true;
    if (!value->twin) return fail(failure);
    if (const unsigned cut = toDevice ? SysExCutText(*value->twin) : 0) return fail(cut);
    return port.Open(*value->twin) || fail(failure);
  };
  // The output first: with it closed, the input is left as it was.
  return open(ctx_.outPort, IDC_MIDI_OUT_LIST, IDS_CANT_OPEN_MIDI_OUT) &&
         open(ctx_.inPort, IDC_MIDI_IN_LIST, IDS_CANT_OPEN_MIDI_IN);
}

void CUpdaterController::Start(Command command) {
  if (ctx_.busy == 1 || searching_) {
    fb_.ShowError(IDS_IN_PROGRESS);
    return;
  }
  // A worker that has re-enabled the commands may still be in its last pause: never two workers.
  std::uint64_t token;
  {
    std::lock_guard lock(resumeMutex_);
    token = ++resumeToken_;
  }
  JoinWorker();

  SetOutcome({});
  if (!OpenPorts()) return;
  // What the input held from before this command is left to the receiver, the only one that removes
  // what is queued; it answers nothing, as each request marks the latest arrival before it leaves.
  // An update records the ports it begins on: its resume goes on only on these. Its restarts are
  // counted from there; a resume goes on with the count.
  bool restartAllowed = false;
  std::optional<DeviceTags> expectedTags;
  if (command == Command::kUpdate) {
    std::lock_guard lock(resumeMutex_);
    if (!resuming_) {
      updateIn_ = lists_.SelectedPort(IDC_MIDI_IN_LIST).value_or(MidiPort());
      updateOut_ = lists_.SelectedPort(IDC_MIDI_OUT_LIST).value_or(MidiPort());
      updateTags_.reset();
      otherDevice_.clear();
      restarts_ = 0;
    }
    restartAllowed = restarts_ < kMaxRestarts;
    expectedTags = updateTags_;
  }

  fb_.EnableControl(IDC_MIDI_IN_LIST, false);
  fb_.EnableControl(IDC_MIDI_OUT_LIST, false);
  fb_.EnableControl(IDC_EXECUTE, false);
  fb_.EnableControl(IDC_RESCAN, false);
  if (command == Command::kUpdate) fb_.EnableControl(IDC_VERSION_CHECK, false);
  ctx_.busy = 1;
  ctx_.replyEvent.Reset();
  if (command == Command::kVersionCheck) fb_.ClearProgressDisplay();
  StartWorker(command, token, restartAllowed, expectedTags);
}

void CUpdaterController::StartWorker(Command command, std::uint64_t token, bool restartAllowed,
                                     std::optional<DeviceTags> expectedTags) {
  workerRunning_ = true;
  worker_ =
      std::thread([this, command, token, restartAllowed, expectedTags, participant = ctx_.Clock().Join()] {
        CUpdateEngine engine(ctx_, fb_, catalogue_, verify_);
        engine.ExpectTags(expectedTags);
        if (command == Command::kUpdate)
          engine.UpdateWorker(restartAllowed, [this, token, &engine] {
            std::lock_guard lock(resumeMutex_);
            if (resumeToken_ != token) return;
            ctx_.resumePending = 1;
            ++restarts_;
            // The device that comes back must hold the tags this one holds now.
            updateTags_ = engine.Tags();
          });
        else
          engine.VersionCheckWorker();
        SetOutcome(engine.Outcome());
        {
          std::lock_guard lock(loopMutex_);
          workerRunning_ = false;
          workerEnded_ = true;
        }
        loopCv_.notify_all();
      });
}

void CUpdaterController::OnExecute() { Start(Command::kUpdate); }

void CUpdaterController::OnVersionCheck() { Start(Command::kVersionCheck); }

void CUpdaterController::OnRescanDevice() {
  if (searching_) {
    fb_.ShowError(IDS_IN_PROGRESS);
    return;
  }
  {
    std::lock_guard lock(resumeMutex_);
    ++resumeToken_;
    ctx_.resumePending = 0;
  }
  if (!post_) {
    system_->Rescan();  // a MIDI server started since the last look is found too
    DiscoverDevice();
    fb_.ClearProgressDisplay();
    ApplyNoDeviceRule(lists_, fb_);
    fb_.ShowRestartPicture(false);
    return;
  }
  // The outcome and the no-device rule follow when the search has ended.
  fb_.ClearProgressDisplay();
  fb_.ShowRestartPicture(false);
  StartSearch(true);
}

int CUpdaterController::Restarts() const {
  std::lock_guard lock(resumeMutex_);
  return restarts_;
}

std::string CUpdaterController::OtherDeviceSeen() const {
  std::lock_guard lock(resumeMutex_);
  return otherDevice_;
}

void CUpdaterController::OnDeviceChange() {
  if (ctx_.Closing()) return;
  if (ctx_.resumePending == 0) {
    // The last search ended while a MIDI system had not answered yet: now that the ports changed,
    // it may have, and discovery's outcome is shown again. Never under a command's feet.
    if (awaitingSystem_ && !searching_ && ctx_.busy == 0) StartSearch(false);
    return;
  }
  if (DiscoverDevice() != 1) return;
  const MidiPort in = lists_.SelectedPort(IDC_MIDI_IN_LIST).value_or(MidiPort());
  const MidiPort out = lists_.SelectedPort(IDC_MIDI_OUT_LIST).value_or(MidiPort());
  if (!SameDevicePort(in, updateIn_) || !SameDevicePort(out, updateOut_)) {
    // Another device whose names also hold the expected name (another instance's, plugged in while
    // ours restarts): the update never goes on there. The prompt stays, and so does the resume.
    fb_.EnableControl(IDC_EXECUTE, false);
    fb_.EnableControl(IDC_VERSION_CHECK, false);
    std::lock_guard lock(resumeMutex_);
    otherDevice_ = "\"" + ShownName(out) + "\" / \"" + ShownName(in) + "\"";
    return;
  }
  {
    // Disarmed before the command runs: a box it shows runs the window's events, and a device
    // change seen meanwhile must not start the update a second time.
    std::lock_guard lock(resumeMutex_);
    if (ctx_.resumePending == 0) return;
    ctx_.resumePending = 0;
  }
  ctx_.busy = 0;
  resuming_ = true;
  OnExecute();
  resuming_ = false;
}

void CUpdaterController::OnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // A search ends within the MIDI systems' bound on opening; it may start the watcher.
  JoinSearch();
  if (watcher_) watcher_->Stop();
  ctx_.Abort();
  JoinWorker();
}

void CUpdaterController::WatchPorts(std::function<void()> post) {
  if (post_) return;  // OnInitDialog(post) watches already, from its search
  auto onChange = post ? std::move(post) : std::function<void()>([this] {
    {
      std::lock_guard lock(loopMutex_);
      portsChanged_ = true;
    }
    loopCv_.notify_all();
  });
  watcher_ = std::make_unique<CPortWatcher>(system_, std::move(onChange), ctx_.Clock());
}

void CUpdaterController::Stop() {
  {
    std::lock_guard lock(loopMutex_);
    stopped_ = true;
  }
  loopCv_.notify_all();
}

void CUpdaterController::WaitForEvent(std::unique_lock<std::mutex>& lock, CClock::TimePoint deadline) {
  ctx_.Clock().WaitUntil(lock, loopCv_, deadline, [&] { return portsChanged_ || workerEnded_ || stopped_; });
}

bool CUpdaterController::WaitForDevice(int waitMs, const std::function<void()>& onWaiting) {
  const CClock& clock = ctx_.Clock();
  const auto waitUntil = clock.After(waitMs);
  auto nextRescan = clock.After(kRescanIntervalMs);
  bool announced = false;
  std::unique_lock lock(loopMutex_);
  for (bool look = true;; look = std::exchange(portsChanged_, false)) {
    if (clock.Now() >= nextRescan) {
      lock.unlock();
      system_->Rescan();  // a MIDI server started since the last look is found too
      lock.lock();
      nextRescan = clock.After(kRescanIntervalMs);
      look = true;
    }
    if (look) {
      lock.unlock();
      const bool found = DiscoverDevice() == 1;
      lock.lock();
      if (found) return true;
    }
    if (stopped_ || clock.Now() >= waitUntil) {
      SetOutcome({ProcedureOutcome::kFailed, 0});
      return false;
    }
    if (!announced) {
      announced = true;
      if (onWaiting) {
        lock.unlock();
        onWaiting();
        lock.lock();
      }
    }
    WaitForEvent(lock, std::min(waitUntil, nextRescan));
  }
}

std::optional<CUpdaterController::RunEnd> CUpdaterController::Poll() {
  const CClock& clock = ctx_.Clock();
  std::unique_lock lock(loopMutex_);
  for (;;) {
    if (stopped_) {
      lock.unlock();
      OnDestroy();
      return RunEnd::kStopped;
    }
    if (std::exchange(portsChanged_, false)) {
      lock.unlock();
      OnDeviceChange();
      lock.lock();
      continue;
    }
    workerEnded_ = false;
    if (workerRunning_) {
      restartDeadline_.reset();
      return std::nullopt;
    }
    lock.unlock();
    JoinWorker();
    lock.lock();
    if (ctx_.resumePending == 0) {
      restartDeadline_.reset();
      return RunEnd::kEnded;
    }
    // The device was asked to restart: the update goes on when it is back.
    if (!restartDeadline_) {
      restartDeadline_ = clock.After(restartWaitMs_);
    } else if (clock.Now() >= *restartDeadline_) {
      restartDeadline_.reset();
      lock.unlock();
      OnDestroy();
      SetOutcome({ProcedureOutcome::kFailed, 0});
      return RunEnd::kRestartTimedOut;
    }
    return std::nullopt;
  }
}

bool CUpdaterController::PortsChangePending() {
  std::lock_guard lock(loopMutex_);
  return portsChanged_;
}

CUpdaterController::RunEnd CUpdaterController::RunCommand() {
  for (;;) {
    if (auto end = Poll()) return *end;
    std::unique_lock lock(loopMutex_);
    WaitForEvent(lock, restartDeadline_.value_or(CClock::TimePoint::max()));
  }
}

}  // namespace orva
