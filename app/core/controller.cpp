#include "app/core/controller.h"

#include "app/core/discovery.h"
#include "resources/texts.h"

namespace orva {

CUpdaterController::CUpdaterController(std::shared_ptr<IMidiSystem> system, IOperatorFeedback& fb,
                                       std::string expectedPortName, const IFirmwareCatalogue& catalogue,
                                       CClock clock)
    : system_(system),
      ctx_(std::move(system), clock),
      fb_(fb),
      expectedName_(std::move(expectedPortName)),
      catalogue_(catalogue) {}

CUpdaterController::~CUpdaterController() { OnDestroy(); }

int CUpdaterController::DiscoverDevice() { return orva::DiscoverDevice(ctx_, fb_, expectedName_); }

void CUpdaterController::OnInitDialog() {
  DiscoverDevice();
  ApplyNoDeviceRule(fb_);
  ctx_.StartReceiver();
  fb_.SetProgressRange(0, 100);
}

void CUpdaterController::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

ProcedureOutcome CUpdaterController::LastOutcome() const {
  std::lock_guard lock(outcomeMutex_);
  return outcome_;
}

void CUpdaterController::Start(Command command) {
  if (ctx_.busy == 1) {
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

  ctx_.outPort.Close();
  if (!ctx_.outPort.Open(fb_.GetListSelection(IDC_MIDI_OUT_LIST))) {
    fb_.ShowError(IDS_CANT_OPEN_MIDI_OUT);
    return;
  }
  ctx_.inPort.Close();
  if (!ctx_.inPort.Open(fb_.GetListSelection(IDC_MIDI_IN_LIST))) {
    fb_.ShowError(IDS_CANT_OPEN_MIDI_IN);
    return;
  }
  // What the input held from before this command is left to the receiver, the only one that removes
  // what is queued; it answers nothing, as each request marks the latest arrival before it leaves.
  // An update records the ports it begins on: its resume goes on only on these.
  if (command == Command::kUpdate && !resuming_) {
    updateInName_ = fb_.GetListEntry(IDC_MIDI_IN_LIST, fb_.GetListSelection(IDC_MIDI_IN_LIST));
    updateOutName_ = fb_.GetListEntry(IDC_MIDI_OUT_LIST, fb_.GetListSelection(IDC_MIDI_OUT_LIST));
    std::lock_guard lock(resumeMutex_);
    otherDevice_.clear();
  }

  fb_.EnableControl(IDC_MIDI_IN_LIST, false);
  fb_.EnableControl(IDC_MIDI_OUT_LIST, false);
  fb_.EnableControl(IDC_EXECUTE, false);
  fb_.EnableControl(IDC_RESCAN, false);
  if (command == Command::kUpdate) fb_.EnableControl(IDC_VERSION_CHECK, false);
  ctx_.busy = 1;
  ctx_.replyEvent.Reset();
  if (command == Command::kVersionCheck) fb_.ClearProgressDisplay();

  workerRunning_ = true;
  worker_ = std::thread([this, command, token, participant = ctx_.Clock().Join()] {
    CUpdateEngine engine(ctx_, fb_, catalogue_, verify_);
    if (command == Command::kUpdate)
      engine.UpdateWorker([this, token] {
        std::lock_guard lock(resumeMutex_);
        if (resumeToken_ == token) ctx_.resumePending = 1;
      });
    else
      engine.VersionCheckWorker();
    {
      std::lock_guard lock(outcomeMutex_);
      outcome_ = engine.Outcome();
    }
    workerRunning_ = false;
  });
}

void CUpdaterController::OnExecute() { Start(Command::kUpdate); }

void CUpdaterController::OnVersionCheck() { Start(Command::kVersionCheck); }

void CUpdaterController::OnRescanDevice() {
  {
    std::lock_guard lock(resumeMutex_);
    ++resumeToken_;
    ctx_.resumePending = 0;
  }
  system_->Rescan();  // a MIDI server started since the last look is found too
  DiscoverDevice();
  fb_.SetProgressPos(0);
  fb_.ClearProgressDisplay();
  ApplyNoDeviceRule(fb_);
  fb_.ShowRestartPicture(false);
}

std::string CUpdaterController::OtherDeviceSeen() const {
  std::lock_guard lock(resumeMutex_);
  return otherDevice_;
}

void CUpdaterController::OnDeviceChange() {
  if (ctx_.resumePending == 0 || ctx_.Closing()) return;
  if (DiscoverDevice() != 1) return;
  const std::string in = fb_.GetListEntry(IDC_MIDI_IN_LIST, fb_.GetListSelection(IDC_MIDI_IN_LIST));
  const std::string out = fb_.GetListEntry(IDC_MIDI_OUT_LIST, fb_.GetListSelection(IDC_MIDI_OUT_LIST));
  if (!SameDevicePort(in, updateInName_) || !SameDevicePort(out, updateOutName_)) {
    // Another device whose names also hold the expected name (another instance's, plugged in while
    // ours restarts): the update never goes on there. The prompt stays, and so does the resume.
    fb_.EnableControl(IDC_EXECUTE, false);
    fb_.EnableControl(IDC_VERSION_CHECK, false);
    std::lock_guard lock(resumeMutex_);
    otherDevice_ = "\"" + out + "\" / \"" + in + "\"";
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
  ctx_.Abort();
  JoinWorker();
}

}  // namespace orva
