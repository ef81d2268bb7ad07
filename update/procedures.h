// The procedures that talk to the device: identification, version check, erase and write, and the
// update sequence. They see the context, the operator feedback and the firmware catalogue only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/updater_context.h"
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
  static constexpr int kBlockAckWaitMs = 1000;
  static constexpr int kResendPauseMs = 100;
  static constexpr int kMaxFailedAttempts = 32;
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
  // Blocks written again after answers were found out of step with the requests.
  static constexpr std::uint32_t kRewindBlocks = 4;
  // Rewinds allowed in one update: a link that keeps slipping ends the update instead of looping.
  static constexpr int kMaxRewinds = 16;
  static constexpr int kResyncTries = 3;
  static constexpr int kSyncedBlocksAfterSlip = 64;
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
  // armResume: called at the end of the restart path; it sets resumePending unless a command given
  // meanwhile cancelled the resume. Without it, resumePending is set directly.
  void UpdateWorker(const std::function<void()>& armResume = {});

  ProcedureOutcome Outcome() const { return outcome_; }

 private:
  // The block write sends and waits through the helpers below, and ends through Fail and Closed.
  friend class CWriteLoop;
  static constexpr int kTimedOut = -1;
  using AnswerClass = CUpdaterContext::AnswerClass;
  // Marks the request with the answer it expects, drops any pending signal, and sends;
  // SendRequest's result.
  int Send(const std::uint8_t* bytes, std::size_t length, AnswerClass expected, bool refusable = false);
  // kTimedOut, or the reply status (255 once the window is closing).
  int Await(int milliseconds);
  // Discards answers still owed to a request that went out more than once.
  void DiscardLateAnswers(int owed);
  // Reads back what the write left in flash: the image's version tag, or with verify one word of
  // every written block; blocks that differ are written again.
  int CheckWrittenImage(std::uint32_t flashAddress, const std::uint8_t* image, std::uint32_t total);
  // Reads 4 bytes at address: 0 and out filled, or the exit already taken (-1).
  int ReadBackWord(std::uint32_t address, std::uint8_t* out);
  void Fail(unsigned textId, bool clearDisplay);
  void Closed() { outcome_ = {ProcedureOutcome::kClosed, 0}; }

  CUpdaterContext& ctx_;
  IOperatorFeedback& fb_;
  const IFirmwareCatalogue& catalogue_;
  const bool verify_;
  ProcedureOutcome outcome_;
  CWriteLoop writeLoop_;
};

}  // namespace orva
