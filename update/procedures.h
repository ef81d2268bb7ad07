// The procedures that talk to the device: identification, version check, erase and write, and the
// update sequence. They see the context, the operator feedback and the firmware catalogue only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "update/feedback.h"
#include "update/firmware_catalogue.h"
#include "update/write_loop.h"

namespace orva {

// Enables Execute and Rescan Device, then clears busy.
void EnableCommands(CUpdaterContext& ctx, IOperatorFeedback& fb);

// How the last procedure ended, for callers that report it (the command-line updater).
struct ProcedureOutcome {
  enum Kind { kNone, kCompleted, kRestartRequested, kFailed, kClosed };
  Kind kind = kNone;
  unsigned textId = 0;  // the error shown, for kFailed
};

class CUpdateEngine {
 public:
  // Waits of the protocol, in milliseconds on the context's clock.
  static constexpr int kIdentityWaitMs = 10000;
  static constexpr int kIdentityTries = 3;
  static constexpr int kIdentityRetryPauseMs = 500;
  static constexpr std::uint32_t kAcceptedFamily = 116;
  static constexpr std::uint32_t kAcceptedModel = 2;
  static constexpr int kReplyWaitMs = 30000;
  static constexpr int kBlockAckWaitMs = CWriteLoop::kBlockAckWaitMs;
  static constexpr int kResendPauseMs = CWriteLoop::kResendPauseMs;
  static constexpr int kMaxFailedAttempts = CWriteLoop::kMaxSendsPerBlock;
  static constexpr std::uint32_t kEraseTailBytes = 4096;
  static constexpr int kMaxBusyEraseReplies = 6;
  static constexpr int kBusyErasePauseMs = 100;
  static constexpr int kEraseProgressMax = 10;
  static constexpr int kUpdateModePauseMs = 500;
  static constexpr int kRestartPauseMs = 1000;
  static constexpr int kFinishPauseMs = 2000;
  static constexpr int kStepCount = 2;
  // After an Identity Request that went out more than once is answered, further answers to it get
  // this long to arrive and are discarded before the next request.
  static constexpr int kLateAnswerQuietMs = 250;
  // An erase whose two passes cannot be proven is run again, this many times in all.
  static constexpr int kMaxEraseRuns = 3;
  // The content check reads in spans: at most kMaxSpanBytes a Read Memory, halved after a span's
  // wait ran out or it was refused, down to the 4 bytes every device answers, and doubled again after
  // kCleanReadWindowsToGrow proven windows. kSpansPerWindow reads share one sync.
  static constexpr std::uint32_t kMaxSpanBytes = 4096;
  static constexpr std::uint32_t kMinSpanBytes = 4;
  static constexpr int kSpanReadWaitMs = 5000;  // spans over 4 bytes; 4 bytes wait kReplyWaitMs
  static constexpr int kSpansPerWindow = 8;
  static constexpr int kCleanReadWindowsToGrow = 4;
  // Windows of reads in doubt in a row before the check gives up.
  static constexpr int kMaxReadFailuresInARow = 3;
  // Read-back passes after the write: a block still wrong after this many rewrites ends the update.
  static constexpr int kMaxContentPasses = 3;

  CUpdateEngine(CUpdaterContext& ctx, IOperatorFeedback& fb, const IFirmwareCatalogue& catalogue,
                bool verify = false);

  // true when the device is accepted.
  bool IdentifyDevice(bool clearDisplayOnFailure);
  int ReadDeviceVersion(int region, char* out);
  void VersionCheckWorker();
  int ProgramFirmware();
  int EraseRegion(std::uint32_t flashAddress, std::uint32_t length);
  int WriteImage(std::uint32_t flashAddress, std::uint32_t length, std::uint32_t resourceId);
  // restartAllowed: whether the device may restart once more in this update; when it may not, its
  // status 11 ends the update with IDS_RESTARTS_EXHAUSTED. armResume: called at the end of the
  // restart path; it sets resumePending unless a command given meanwhile cancelled the resume.
  // Without it, resumePending is set directly.
  void UpdateWorker(bool restartAllowed, const std::function<void()>& armResume = {});

  ProcedureOutcome Outcome() const { return outcome_; }

 private:
  static constexpr int kTimedOut = CRequestChannel::kTimedOut;
  // Discards answers still owed to a request that went out more than once.
  void DiscardLateAnswers(int owed);
  // Reads back what the write left in flash and writes again every block that differs: the image's
  // version tag, or with verify every byte.
  int CheckWrittenImage(std::uint32_t flashAddress, const std::uint8_t* image, std::uint32_t total);
  // Reads the bytes of the ranges (offset, length in the image) in proven windows of spans, and
  // adds to differing each block whose bytes differ from the image's. showProgress: the verify line.
  StageResult CompareWithImage(std::uint32_t flashAddress, const std::uint8_t* image,
                               const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges,
                               bool showProgress, std::vector<std::uint32_t>& differing);
  // One Read Memory of the content check: length bytes at offset in the image.
  struct Span {
    std::uint32_t offset;
    std::uint32_t length;
  };
  enum class SpanRead { kRead, kFailed, kClosed };
  // The next window's spans, from offset within of ranges[range] on.
  void PlanSpans(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges, std::size_t range,
                 std::uint32_t within, std::vector<Span>& spans) const;
  // Reads the spans one after the other and adds to differing the index of each block whose bytes
  // differ from the image's. kFailed: a wait ran out, or a reply was refused or brought other than
  // the bytes asked for; the rest of the window is not read.
  SpanRead ReadSpans(std::uint32_t flashAddress, const std::uint8_t* image, const std::vector<Span>& spans,
                     std::vector<std::uint32_t>& differing);
  void ShowVerifyProgress(std::uint64_t doneBytes, std::uint64_t totalBytes);
  // Shows a stage's failure, or records the closing; -1 either way (0 when done).
  int End(StageResult result);
  void Fail(unsigned textId, bool clearDisplay);
  void Closed() { outcome_ = {ProcedureOutcome::kClosed, 0}; }

  CUpdaterContext& ctx_;
  IOperatorFeedback& fb_;
  const IFirmwareCatalogue& catalogue_;
  CRequestChannel& channel_;
  const bool verify_;
  ProcedureOutcome outcome_;
  CWriteLoop writeLoop_;
  std::uint32_t spanBytes_ = kMaxSpanBytes;
};

}  // namespace orva
