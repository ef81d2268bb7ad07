#include "update/procedures.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "protocol/messages.h"
#include "resources/texts.h"

namespace orva {

void EnableCommands(CUpdaterContext& ctx, IOperatorFeedback& fb) {
  fb.EnableControl(IDC_EXECUTE, true);
  fb.EnableControl(IDC_RESCAN, true);
  ctx.busy = 0;
}

CUpdateEngine::CUpdateEngine(CUpdaterContext& ctx, IOperatorFeedback& fb, const IFirmwareCatalogue& catalogue,
                             bool verify)
    : ctx_(ctx), fb_(fb), catalogue_(catalogue), channel_(ctx.channel), verify_(verify), writeLoop_(ctx, fb) {
  // A device silent to Identity Requests in update mode is synced by reading its boot tag, a word
  // it is known to answer and that the update never writes.
  channel_.ResetSync();
  channel_.SetSyncReadAddress(kBootTagAddress);
}

void CUpdateEngine::DiscardLateAnswers(int owed) {
  channel_.Expect(AnswerClass::kIdentity);
  for (int i = 0; i < owed; ++i) {
    if (!ctx_.replyEvent.Wait(ctx_.Clock(), kLateAnswerQuietMs)) break;
  }
}

int CUpdateEngine::End(StageResult result) {
  if (result.kind == StageResult::kDone) return 0;
  if (result.kind == StageResult::kFailed)
    Fail(result.textId, false);
  else
    Closed();
  return -1;
}

void CUpdateEngine::Fail(unsigned textId, bool clearDisplay) {
  fb_.ShowError(textId);
  if (clearDisplay) fb_.ClearProgressDisplay();
  EnableCommands(ctx_, fb_);
  outcome_ = {ProcedureOutcome::kFailed, textId};
}

// --- identification ------------------------------------------------------------------------------

bool CUpdateEngine::IdentifyDevice(bool clearDisplayOnFailure) {
  int owed = 0;
  for (int tries = kIdentityTries;;) {
    // A non-zero Status Reply refuses the device.
    if (channel_.Send(kIdentityRequestMessage.data(), kIdentityRequestMessage.size(), AnswerClass::kIdentity,
                      AnswerRule::kRefusable) != 0) {
      // The window stays usable after a failed send.
      Fail(IDS_CANT_OPEN_MIDI_OUT, clearDisplayOnFailure);
      return false;
    }
    --tries;
    const int status = channel_.Await(kIdentityWaitMs);
    if (status == kTimedOut) {
      ++owed;
      if (tries == 0) {
        Fail(IDS_TIMEOUT_1, clearDisplayOnFailure);
        return false;
      }
      if (!ctx_.Pause(kIdentityRetryPauseMs)) {
        Closed();
        return false;
      }
      continue;
    }
    if (status == kReplyStatusClosing) {
      Closed();
      return false;
    }
    if (status != 0) {
      Fail(IDS_ILLEGAL_DEVICE, clearDisplayOnFailure);
      return false;
    }
    ctx_.deviceId = 0;
    if (ctx_.deviceFamily != static_cast<std::int32_t>(kAcceptedFamily) ||
        ctx_.deviceModel != static_cast<std::int32_t>(kAcceptedModel)) {
      Fail(IDS_ILLEGAL_DEVICE, clearDisplayOnFailure);
      return false;
    }
    if (owed > 0) DiscardLateAnswers(owed);
    return true;
  }
}

// --- version check -------------------------------------------------------------------------------

int CUpdateEngine::ReadDeviceVersion(int region, char* out) {
  if (region != 0 && region != 1) return -1;
  ctx_.readCount = 0;
  std::uint8_t request[17];
  const std::size_t n =
      BuildReadMemory(request, ctx_.deviceId, region == 0 ? kBootTagAddress : kMainTagAddress, 4);
  (void)channel_.Send(request, n, AnswerClass::kMemoryData, AnswerRule::kRefusable);
  const int status = channel_.Await(kReplyWaitMs);
  if (status == kTimedOut) {
    Fail(IDS_TIMEOUT_6, false);
    return -1;
  }
  if (status == kReplyStatusClosing) {
    Closed();
    return -1;
  }
  std::uint8_t tag[4];
  // A reply that brought no 4 bytes (count 0, or 05 at position 5) is a failed read.
  if (status != 0 || !ctx_.CopyRead(tag, 4)) {
    Fail(IDS_ILLEGAL_DEVICE, false);
    return -1;
  }
  if (tag[0] == 0xFF) {
    std::memcpy(out, "Erased", 7);
    return 0;
  }
  std::memcpy(out, tag, 4);
  out[4] = '\0';
  FormatVersionText(out);
  return 0;
}

void CUpdateEngine::VersionCheckWorker() {
  outcome_ = {};
  if (!IdentifyDevice(false)) return;
  char device[2][7] = {};
  char embedded[2][6] = {};
  const char* arrow[2] = {};
  for (int region = 0; region < 2; ++region) {
    if (ReadDeviceVersion(region, device[region]) != 0) return;
    if (GetEmbeddedVersion(catalogue_, region, embedded[region]) != 0) {
      // An image missing from this build ends the check with the commands enabled again: no
      // failure may leave the window locked with nothing to press.
      EnableCommands(ctx_, fb_);
      outcome_ = {ProcedureOutcome::kFailed, 0};
      return;
    }
    arrow[region] = std::strcmp(embedded[region], "    ") != 0 ? "->" : "  ";
  }
  const std::string text =
      FormatText(kVersionInfoFormat, device[0], arrow[0], embedded[0], device[1], arrow[1], embedded[1]);
  fb_.ShowInfo(text, kVersionInfoTitle);
  if (ctx_.Closing()) {
    Closed();
    return;
  }
  EnableCommands(ctx_, fb_);
  outcome_ = {ProcedureOutcome::kCompleted, 0};
}

// --- erase and write -----------------------------------------------------------------------------

int CUpdateEngine::ProgramFirmware() {
  const FirmwarePartTable& parts = catalogue_.Parts();
  bool bootCurrent = false;
  for (const FirmwarePart& part : parts) {
    if (part.flashAddress != 0) continue;
    // The boot region is written only when its tag differs from the boot image's.
    char tag[7];
    // A failed read has shown its error and enabled the commands again.
    if (ReadDeviceVersion(0, tag) != 0) return -1;
    std::uint8_t deviceTag[4];
    (void)ctx_.CopyRead(deviceTag, 4);
    const auto boot = catalogue_.LoadFirmwareImage(kBootImageId);
    if (boot && boot->size >= kBootTagAddress + 4) {
      ctx_.imageData = boot->data;
      bootCurrent = std::memcmp(boot->data + kBootTagAddress, deviceTag, 4) == 0;
    }
    break;
  }
  for (std::size_t row = 0; row < parts.size(); ++row) {
    const FirmwarePart& part = parts[row];
    fb_.SetStepText(FormatText(kStepFormat, static_cast<int>(row) + 1, kStepCount));
    if (part.flashAddress == 0 && bootCurrent) continue;
    int result = 0;
    if (part.kind == kPartErase)
      result = EraseRegion(part.flashAddress, part.length);
    else if (part.kind == kPartWrite)
      result = WriteImage(part.flashAddress, part.length, part.resourceId);
    if (result != 0) return -1;
  }
  return 0;
}

int CUpdateEngine::EraseRegion(std::uint32_t flashAddress, std::uint32_t length) {
  const std::uint32_t passes[2][2] = {{flashAddress + length - kEraseTailBytes, kEraseTailBytes},
                                      {flashAddress, length}};
  for (int run = 1;; ++run) {
    const AnswerAccount since = channel_.Account();
    for (const auto& pass : passes) {
      std::uint8_t request[16];
      (void)channel_.Send(request, BuildEraseRange(request, ctx_.deviceId, pass[0], pass[1]),
                          AnswerClass::kStatus, AnswerRule::kUntilZero);
      int nonZero = 0;
      for (;;) {
        fb_.SetProgress(ProgressPhase::kErase, 1, kEraseProgressMax);
        fb_.SetStatusText(LoadText(IDS_ERASING));
        const int status = channel_.Await(kReplyWaitMs);
        if (status == kTimedOut) {
          Fail(IDS_TIMEOUT_3, false);
          return -1;
        }
        if (status == 0) {
          fb_.SetProgress(ProgressPhase::kErase, kEraseProgressMax, kEraseProgressMax);
          break;
        }
        if (status == kReplyStatusClosing) {
          Closed();
          return -1;
        }
        if (nonZero == kMaxBusyEraseReplies) {
          Fail(IDS_TRANSFER_ERROR, false);
          return -1;
        }
        ++nonZero;
        if (!ctx_.Pause(kBusyErasePauseMs)) {
          Closed();
          return -1;
        }
      }
    }
    // A repeat of the first pass's answer may have ended the second pass's wait while the device was
    // still erasing: the passes count only once the sync proves each answer was its own. The device
    // answers the sync after it finished erasing, so it gets an erase's wait.
    const CRequestChannel::Proof proof = channel_.Prove(since, kReplyWaitMs);
    if (proof == CRequestChannel::Proof::kClosed) {
      Closed();
      return -1;
    }
    if (proof == CRequestChannel::Proof::kProven) return 0;
    if (run == kMaxEraseRuns) {
      Fail(channel_.Account().timedOut != since.timedOut ? IDS_TIMEOUT_3 : IDS_TRANSFER_ERROR, false);
      return -1;
    }
  }
}

int CUpdateEngine::WriteImage(std::uint32_t flashAddress, std::uint32_t length, std::uint32_t resourceId) {
  const auto image = catalogue_.LoadFirmwareImage(resourceId);
  if (!image || (length != 0 && length > image->size)) {
    // Not reachable with the images this program carries; say so rather than write garbage.
    Fail(IDS_TRANSFER_ERROR, false);
    return -1;
  }
  ctx_.imageData = image->data;
  ctx_.imageSize = length != 0 ? length : image->size;
  const std::uint32_t total = ctx_.imageSize;
  fb_.SetProgress(ProgressPhase::kWrite, 0, total);
  writeLoop_.StartImage(total);
  std::vector<std::uint32_t> offsets;
  offsets.reserve(total / kBlockBytes + 1);
  for (std::uint32_t offset = 0; offset < total; offset += kBlockBytes) offsets.push_back(offset);
  if (End(writeLoop_.WriteBlocks(flashAddress, ctx_.imageData, total, offsets, true)) != 0) return -1;
  fb_.SetStatusText(
      FormatText(LoadText(IDS_DATA_TRANSMIT), static_cast<int>(total), static_cast<int>(total)));
  return CheckWrittenImage(flashAddress, ctx_.imageData, total);
}

void CUpdateEngine::ShowVerifyProgress(std::uint64_t doneBytes, std::uint64_t totalBytes) {
  fb_.SetStatusText(FormatText(kVerifyingFormat, static_cast<int>(doneBytes), static_cast<int>(totalBytes)));
  fb_.SetProgress(ProgressPhase::kVerify, static_cast<std::uint32_t>(doneBytes),
                  static_cast<std::uint32_t>(totalBytes));
}

void CUpdateEngine::PlanSpans(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges,
                              std::size_t range, std::uint32_t within, std::vector<Span>& spans) const {
  spans.clear();
  for (std::size_t r = range, w = within; r < ranges.size() && spans.size() < kSpansPerWindow;) {
    const std::uint32_t left = ranges[r].second - static_cast<std::uint32_t>(w);
    const std::uint32_t n = std::min(left, spanBytes_);
    spans.push_back({ranges[r].first + static_cast<std::uint32_t>(w), n});
    w += n;
    if (w == ranges[r].second) {
      ++r;
      w = 0;
    }
  }
}

CUpdateEngine::SpanRead CUpdateEngine::ReadSpans(std::uint32_t flashAddress, const std::uint8_t* image,
                                                 const std::vector<Span>& spans,
                                                 std::vector<std::uint32_t>& differing) {
  std::array<std::uint8_t, kReadBufferBytes> data;
  for (const Span& span : spans) {
    ctx_.readCount = 0;
    std::uint8_t request[17];
    (void)channel_.Send(request,
                        BuildReadMemory(request, ctx_.deviceId, flashAddress + span.offset, span.length),
                        AnswerClass::kMemoryData);
    ctx_.NoteReadBack();
    const int status = channel_.Await(span.length > kMinSpanBytes ? kSpanReadWaitMs : kReplyWaitMs);
    if (status == kReplyStatusClosing) return SpanRead::kClosed;
    // A reply must bring exactly the bytes asked for, with its CRC right (status 0).
    if (status != 0 || ctx_.readCount != static_cast<std::int32_t>(span.length) ||
        !ctx_.CopyRead(data.data(), span.length))
      return SpanRead::kFailed;
    for (std::uint32_t at = 0; at < span.length;) {
      const std::uint32_t offset = span.offset + at;
      const std::uint32_t blockEnd = (offset / kBlockBytes + 1) * kBlockBytes;
      const std::uint32_t n = std::min(span.offset + span.length, blockEnd) - offset;
      if (std::memcmp(data.data() + at, image + offset, n) != 0) differing.push_back(offset / kBlockBytes);
      at += n;
    }
  }
  return SpanRead::kRead;
}

StageResult CUpdateEngine::CompareWithImage(
    std::uint32_t flashAddress, const std::uint8_t* image,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges, bool showProgress,
    std::vector<std::uint32_t>& differing) {
  std::uint64_t totalBytes = 0;
  for (const auto& r : ranges) totalBytes += r.second;
  std::uint64_t doneBytes = 0;
  std::size_t range = 0;     // the range being read, and the offset in it where the window begins
  std::uint32_t within = 0;  // (every byte before is proven read and compared)
  int failuresInARow = 0;
  int cleanWindows = 0;
  std::vector<Span> spans;
  std::vector<std::uint32_t> windowDiffering;
  while (range < ranges.size()) {
    if (showProgress) ShowVerifyProgress(doneBytes, totalBytes);
    // The window's spans: up to kSpansPerWindow reads of at most spanBytes_ each.
    PlanSpans(ranges, range, within, spans);
    windowDiffering.clear();
    const AnswerAccount since = channel_.Account();
    const SpanRead read = ReadSpans(flashAddress, image, spans, windowDiffering);
    if (read == SpanRead::kClosed) return StageResult::Closed();
    const bool spanFailed = read == SpanRead::kFailed;
    if (spanFailed && !ctx_.Pause(kResendPauseMs)) return StageResult::Closed();
    const CRequestChannel::Proof proof = channel_.Prove(since, kBlockAckWaitMs);
    if (proof == CRequestChannel::Proof::kClosed) return StageResult::Closed();
    if (!spanFailed && proof == CRequestChannel::Proof::kProven) {
      for (std::uint32_t block : windowDiffering) {
        if (differing.empty() || differing.back() != block * kBlockBytes)
          differing.push_back(block * kBlockBytes);
      }
      for (const Span& span : spans) {
        doneBytes += span.length;
        within += span.length;
        if (within == ranges[range].second) {
          ++range;
          within = 0;
        }
      }
      failuresInARow = 0;
      if (++cleanWindows == kCleanReadWindowsToGrow) {
        cleanWindows = 0;
        spanBytes_ = std::min(spanBytes_ * 2, kMaxSpanBytes);
      }
      continue;
    }
    // A span whose wait ran out or that was refused may be more than the device or the link carries
    // in one reply: smaller spans from now on. Either way the window is read again.
    cleanWindows = 0;
    if (spanFailed && spanBytes_ > kMinSpanBytes) {
      spanBytes_ = std::max(spanBytes_ / 2, kMinSpanBytes);
      continue;
    }
    if (++failuresInARow == kMaxReadFailuresInARow) return StageResult::Failed(IDS_TRANSFER_ERROR);
  }
  if (showProgress) ShowVerifyProgress(totalBytes, totalBytes);
  return StageResult::Done();
}

int CUpdateEngine::CheckWrittenImage(std::uint32_t flashAddress, const std::uint8_t* image,
                                     std::uint32_t total) {
  if (total < 4) return 0;
  // Without verify the image's version tag, its last 4 bytes; with verify every byte.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  if (verify_)
    ranges.emplace_back(0, total);
  else
    ranges.emplace_back(total - 4, 4);
  for (int pass = 0;; ++pass) {
    std::vector<std::uint32_t> differing;
    if (End(CompareWithImage(flashAddress, image, ranges, verify_, differing)) != 0) return -1;
    if (differing.empty()) return 0;
    if (pass + 1 == kMaxContentPasses) {
      Fail(IDS_TRANSFER_ERROR, false);
      return -1;
    }
    if (End(writeLoop_.WriteBlocks(flashAddress, image, total, differing, false)) != 0) return -1;
    // Read again what was written again.
    ranges.clear();
    for (std::uint32_t offset : differing) ranges.emplace_back(offset, std::min(kBlockBytes, total - offset));
  }
}

// --- the update sequence -------------------------------------------------------------------------

void CUpdateEngine::UpdateWorker(bool restartAllowed, const std::function<void()>& armResume) {
  outcome_ = {};
  fb_.SetStepText(FormatText(kStepStartFormat, kStepCount));
  if (!IdentifyDevice(true)) return;

  std::uint8_t compat[8];
  (void)channel_.Send(compat,
                      BuildCompatibilityCheck(compat, ctx_.deviceId,
                                              static_cast<std::uint8_t>(GetCompatibilityByte(catalogue_))),
                      AnswerClass::kStatus);
  int status = channel_.Await(kReplyWaitMs);
  if (status == kTimedOut) return Fail(IDS_TIMEOUT_1, false);  // the display is left as it is
  if (status == kReplyStatusClosing) return Closed();
  if (status == 100) return Fail(IDS_CANNOT_UPDATE, true);
  if (status != 0) return Fail(IDS_TRANSFER_ERROR, true);

  (void)channel_.Send(kUpdateModeRequest.data(), kUpdateModeRequest.size(), AnswerClass::kStatus);
  fb_.SetStatusText("");
  status = channel_.Await(kReplyWaitMs);
  if (status == kTimedOut) return Fail(IDS_TIMEOUT_2, true);
  if (status == 11) {
    if (!restartAllowed) {
      // A device that asks after every restart would be restarted for ever.
      fb_.ShowRestartPicture(false);
      return Fail(IDS_RESTARTS_EXHAUSTED, true);
    }
    fb_.SetStatusText(LoadText(IDS_RESTART_DEVICE));
    fb_.ShowRestartPicture(true);
    EnableCommands(ctx_, fb_);
    fb_.EnableControl(IDC_EXECUTE, false);
    outcome_ = {ProcedureOutcome::kRestartRequested, 0};
    if (!ctx_.Pause(kRestartPauseMs)) return Closed();
    // A command given during the pause (Rescan Device cancels the resume) has the last word.
    if (armResume)
      armResume();
    else
      ctx_.resumePending = 1;
    return;
  }
  if (status == kReplyStatusClosing) return Closed();
  if (status != 0) return Fail(IDS_TRANSFER_ERROR, true);

  fb_.ShowRestartPicture(false);
  if (!ctx_.Pause(kUpdateModePauseMs)) return Closed();
  if (ProgramFirmware() != 0) {
    if (outcome_.kind == ProcedureOutcome::kNone) Closed();
    return;
  }

  (void)channel_.Send(kFinishUpdateMessage.data(), kFinishUpdateMessage.size(), AnswerClass::kStatus);
  status = channel_.Await(kReplyWaitMs);
  if (status == kTimedOut) return Fail(IDS_TIMEOUT_5, false);  // the display is left as it is
  if (status == kReplyStatusClosing) return Closed();
  // Any answer completes the update.
  if (!ctx_.Pause(kFinishPauseMs)) return Closed();
  fb_.SetStatusText(LoadText(IDS_UPDATE_COMPLETED));
  EnableCommands(ctx_, fb_);
  fb_.EnableControl(IDC_EXECUTE, false);
  outcome_ = {ProcedureOutcome::kCompleted, 0};
}

}  // namespace orva
