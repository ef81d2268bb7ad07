// The procedures that talk to the device: identification, version check, erase and write, and the
// update sequence. They see the context, the operator feedback and the firmware catalogue only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
  unsigned textId = 0;    // the error shown, for kFailed
  bool verified = false;  // a completed update: every written byte was read back equal to the image
};

// The version tags a device holds, as read before an update: which device it is, as far as the
// device can tell (it sends no serial number).
struct DeviceTags {
  std::uint8_t boot[4] = {};
  std::uint8_t main[4] = {};
  bool operator==(const DeviceTags&) const = default;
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
  // An erase pass that cannot be proven is run again, this many times in all.
  static constexpr int kMaxEraseRuns = 3;
  // Requests that are harmless to ask again (the compatibility check, the tag reads, Finish Update)
  // go out at most this many times while their waits run out. The Update Mode Request is asked once:
  // a device that answered 11 unheard and restarted would be asked to restart again.
  static constexpr int kAskTries = 3;
  // The wait for a sync's answer (an Identity Request, or the boot tag's read in its place).
  static constexpr int kSyncWaitMs = 1000;
  // The read-back reads in spans: at most kMaxSpanBytes a Read Memory, up to kSpansPerWindow in a
  // stretch, each asking for a count no other read of the stretch asks for (kSpanCountStep less than
  // the one before, down to kMinSpanBytes), so that a reply that comes a request late never answers a read. A
  // failed stretch halves the spans; the largest span the path has carried is kept, and larger ones are
  // probed after kFirstProbeGap proven stretches, twice as many after each probe that failed.
  static constexpr std::uint32_t kMaxSpanBytes = 4096;
  static constexpr std::uint32_t kMinSpanBytes = 8;
  static constexpr std::uint32_t kSpanCountStep = 4;
  static constexpr int kSpanReadWaitMs = 5000;
  static constexpr int kSpansPerWindow = 16;
  static constexpr int kFirstProbeGap = 4;
  static constexpr int kMaxProbeGap = 256;
  // Stretches of reads in doubt in a row, at the smallest span, before the read-back gives up.
  static constexpr int kMaxReadFailuresInARow = 3;
  // Read-back passes after the write: a block still wrong after this many rewrites ends the update.
  static constexpr int kMaxContentPasses = 3;
  // The read-back's budget on the context's clock: kReadBackAllowanceMs, and kReadBackMsPerKiB more
  // for every KiB proven read. A link that falls behind that (1 KiB/s, a third of MIDI's wire speed)
  // ends the update with IDS_READ_BACK_TOO_SLOW rather than reading for hours.
  static constexpr int kReadBackAllowanceMs = 60000;
  static constexpr int kReadBackMsPerKiB = 1000;

  CUpdateEngine(CUpdaterContext& ctx, IOperatorFeedback& fb, const IFirmwareCatalogue& catalogue,
                bool verify = true);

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

  // The update goes on only on a device that holds these tags (a resume after the restart); without,
  // on any accepted device.
  void ExpectTags(const std::optional<DeviceTags>& tags) { expectedTags_ = tags; }
  // The tags the update read from the device before it asked for anything (empty before then).
  std::optional<DeviceTags> Tags() const { return tags_; }
  ProcedureOutcome Outcome() const { return outcome_; }

 private:
  static constexpr int kTimedOut = CRequestChannel::kTimedOut;
  // The compatibility check: true when the device accepts the image; otherwise the update has ended.
  bool CheckCompatibility();
  // The device asked to be restarted before it takes the update (status 11).
  void AskForRestart(bool restartAllowed, const std::function<void()>& armResume);
  // Discards answers still owed to a request that went out more than once.
  void DiscardLateAnswers(int owed);
  // One Erase Range, proven in a stretch of its own and run again while in doubt (kMaxEraseRuns).
  int ErasePass(std::uint32_t flashAddress, std::uint32_t length);
  // The erase's answer: 0, kTimedOut, kReplyStatusClosing, or kBusyRepliesExceeded after more than
  // kMaxBusyEraseReplies non-zero replies.
  static constexpr int kBusyRepliesExceeded = -2;
  int AwaitErase();
  // A request that is harmless to ask again: sent up to kAskTries times while its wait runs out.
  // When it went out more than once, the answers to the earlier sends may still come: with settle, a
  // sync puts them behind before the next request. The status of the answer taken, kTimedOut, or
  // kReplyStatusClosing.
  // readInto, for a read: its readBytes bytes, taken before the sync.
  int Ask(const std::uint8_t* bytes, std::size_t length, AnswerClass expected, AnswerRule rule,
          std::uint32_t readBytes, int waitMs, std::uint8_t* readInto = nullptr, bool settle = true);
  // Reads the 4-byte tag at address into tag: 0, kTimedOut, kReplyStatusClosing, or 1 for a read that
  // was refused or brought no 4 bytes.
  int ReadTag(std::uint32_t address, std::uint8_t (&tag)[4]);
  // The same, with a failure shown as the version check shows it: 0 or -1.
  int ReadTagOrFail(std::uint32_t address, std::uint8_t (&tag)[4]);
  // Before anything else of the update: the device's tags, which the read sync and the resume
  // check, and what was expected of them. False with the failure shown.
  bool ReadDeviceTags();
  // Reads back what the write left in flash and writes again every block that differs: every byte
  // (verify), or the image's version tag; then the boot tag, which must still be what it was.
  int CheckWrittenImage(std::uint32_t flashAddress, const std::uint8_t* image, std::uint32_t total);
  // One Read Memory of the read-back: length bytes from offset in the image, compared with the
  // image's; it moves the read-back advance bytes on in its range (a piece of a range shorter than
  // kMinSpanBytes is read as the kMinSpanBytes of the image that end with it).
  struct Span {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t advance;
  };
  using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // How a read-back ended: kRefused when the device refused every read outside its tags.
  enum class ReadBackEnd { kRead, kRefused, kFailed, kClosed };
  // Reads the bytes of the ranges (offset, length in the image) in proven stretches of spans, and
  // adds to differing each block whose bytes differ from the image's. showProgress: the verify line.
  static std::uint64_t AdvancePast(const std::vector<Span>& spans, const Ranges& ranges, std::size_t& range,
                                   std::uint32_t& within);
  ReadBackEnd CompareWithImage(std::uint32_t flashAddress, const std::uint8_t* image, const Ranges& ranges,
                               bool showProgress, std::vector<std::uint32_t>& differing);
  // The next stretch's spans, from offset within of ranges[range] on, each count below the last.
  void PlanSpans(const Ranges& ranges, std::size_t range, std::uint32_t within,
                 std::vector<Span>& spans) const;
  enum class SpanRead { kRead, kRefused, kFailed, kClosed };
  // Reads the spans one after the other and adds to differing the index of each block whose bytes
  // differ from the image's. kFailed: a wait ran out, or a reply brought other than the bytes asked
  // for; kRefused: the device refused a read. The rest of the stretch is not read either way.
  SpanRead ReadSpans(std::uint32_t flashAddress, const std::uint8_t* image, const std::vector<Span>& spans,
                     std::vector<std::uint32_t>& differing);
  // The span size after a stretch of reads, proven or not; fullSpan: its first read asked for a whole
  // span (the stretch says something of that size).
  void LearnSpan(bool proven, bool fullSpan);
  // The boot tag, read in a proven stretch, is still the one read before the update.
  int CheckBootTag();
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
  bool verified_ = false;
  ProcedureOutcome outcome_;
  CWriteLoop writeLoop_;
  std::optional<DeviceTags> tags_;
  std::optional<DeviceTags> expectedTags_;
  // The read-back's span: the size now, the largest the path has carried, and when to probe larger.
  std::uint32_t spanBytes_ = kMaxSpanBytes;
  std::uint32_t carriedBytes_ = 0;
  int probeGap_ = kFirstProbeGap;
  int provenSinceChange_ = 0;
  int failuresInARow_ = 0;
};

}  // namespace orva
