#include "app/core/controller.h"

#include "app/core/discovery.h"
#include "resources/texts.h"

namespace orva {

CUpdaterController::CUpdaterController(std::shared_ptr<IMidiSystem> system, IOperatorFeedback& fb,
                                       std::string expectedPortName, const IFirmwareCatalogue& catalogue,
                                       CClock clock)
    : ctx_(std::move(system), clock),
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
  ++resumeToken_;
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
  // What the input held from before this command answers nothing of it.
  ctx_.inPort.DropQueued();

  fb_.EnableControl(IDC_MIDI_IN_LIST, false);
  fb_.EnableControl(IDC_MIDI_OUT_LIST, false);
  fb_.EnableControl(IDC_EXECUTE, false);
  fb_.EnableControl(IDC_RESCAN, false);
  if (command == Command::kUpdate) fb_.EnableControl(IDC_VERSION_CHECK, false);
  ctx_.busy = 1;
  ctx_.replyEvent.Reset();
  if (command == Command::kVersionCheck) fb_.ClearProgressDisplay();

  const std::uint64_t token = resumeToken_;
  workerRunning_ = true;
  worker_ = std::thread([this, command, token] {
    CUpdateEngine engine(ctx_, fb_, catalogue_);
    if (command == Command::kUpdate)
      engine.UpdateWorker(&resumeToken_, token);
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
  ++resumeToken_;
  DiscoverDevice();
  fb_.SetProgressPos(0);
  fb_.ClearProgressDisplay();
  ApplyNoDeviceRule(fb_);
  ctx_.resumePending = 0;
  fb_.ShowRestartPicture(false);
}

void CUpdaterController::OnDeviceChange() {
  if (ctx_.resumePending == 0 || ctx_.Closing()) return;
  if (DiscoverDevice() != 1) return;
  ctx_.busy = 0;
  OnExecute();
  ctx_.resumePending = 0;
}

void CUpdaterController::OnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  ctx_.Abort();
  JoinWorker();
}

}  // namespace orva
