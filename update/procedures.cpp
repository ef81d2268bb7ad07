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
    : ctx_(ctx),
      fb_(fb),
      catalogue_(catalogue),
      channel_(ctx.channel),
      verify_(verify),
      writeLoop_(ctx, fb, verify ? CWriteLoop::kMaxWindowBlocks : CWriteLoop::kMaxWindowBlocksUnverified) {
  channel_.ResetSync();
}

void CUpdateEngine::DiscardLateAnswers(int owed) {
  channel_.Expect(AnswerClass::kIdentity);
  for (int i = 0; i < owed; ++i) {
    if (!ctx_.replyEvent.Wait(ctx_.Clock(), kLateAnswerQuietMs)) break;
  }
}

int CUpdateEngine::Ask(const std::uint8_t* bytes, std::size_t length, AnswerClass expected, AnswerRule rule,
                       std::uint32_t readBytes, int waitMs, std::uint8_t* readInto, bool settle) {
  int status = kTimedOut;
  int sends = 0;
  while (status == kTimedOut && sends < kAskTries) {
    if (expected == AnswerClass::kMemoryData) ctx_.readCount = 0;
    (void)channel_.Send(bytes, length, expected, rule, readBytes);
    ++sends;
    status = channel_.Await(waitMs);
  }
  // The data, before a sync by reading could put its own in the read buffer. A reply that brought
  // fewer bytes is a failed read.
  if (readInto != nullptr && status == 0 && !ctx_.CopyRead(readInto, readBytes)) status = 1;
  if (status == kTimedOut || status == kReplyStatusClosing || sends == 1 || !settle) return status;
  // The device answers in order: once a sync is answered, no answer to the earlier sends can
  // still come and be taken for the next request's.
  AnswerAccount since;
  const CRequestChannel::Proof settled = channel_.BeginStretch(kSyncWaitMs, &since);
  if (settled == CRequestChannel::Proof::kClosed) return kReplyStatusClosing;
  return settled == CRequestChannel::Proof::kProven ? status : kTimedOut;
}

int CUpdateEngine::ReadTag(std::uint32_t address, std::uint8_t (&tag)[4]) {
  std::uint8_t request[17];
  const std::size_t n = BuildReadMemory(request, ctx_.deviceId, address, 4);
  const int status = Ask(request, n, AnswerClass::kMemoryData, AnswerRule::kRefusable, 4, kReplyWaitMs, tag);
  if (status == kTimedOut || status == kReplyStatusClosing) return status;
  return status == 0 ? 0 : 1;
}

bool CUpdateEngine::ReadDeviceTags() {
  DeviceTags tags;
  for (auto [address, tag] :
       {std::pair{kBootTagAddress, &tags.boot}, std::pair{kMainTagAddress, &tags.main}}) {
    const int status = ReadTag(address, *tag);
    if (status == kReplyStatusClosing) {
      Closed();
      return false;
    }
    if (status != 0) {
      Fail(status == kTimedOut ? IDS_TIMEOUT_6 : IDS_ILLEGAL_DEVICE, true);
      return false;
    }
  }
  tags_ = tags;
  if (expectedTags_ && tags != *expectedTags_) {
    // Another unit under the same name answered in the restarted device's place: nothing of the
    // update goes to it.
    Fail(IDS_OTHER_DEVICE, true);
    return false;
  }
  // A device silent to Identity Requests in update mode is synced by reading its boot tag, a word
  // it is known to answer and that the update never writes.
  channel_.SetSyncRead(kBootTagAddress, tags.boot);
  return true;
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

int CUpdateEngine::ReadTagOrFail(std::uint32_t address, std::uint8_t (&tag)[4]) {
  const int status = ReadTag(address, tag);
  if (status == kTimedOut) {
    Fail(IDS_TIMEOUT_6, false);
    return -1;
  }
  if (status == kReplyStatusClosing) {
    Closed();
    return -1;
  }
  if (status != 0) {
    Fail(IDS_ILLEGAL_DEVICE, false);
    return -1;
  }
  return 0;
}

int CUpdateEngine::ReadDeviceVersion(int region, char* out) {
  if (region != 0 && region != 1) return -1;
  std::uint8_t tag[4];
  if (ReadTagOrFail(region == 0 ? kBootTagAddress : kMainTagAddress, tag) != 0) return -1;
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
    // The boot region is written only when its tag differs from the boot image's. A failed read has
    // shown its error and enabled the commands again.
    std::uint8_t deviceTag[4];
    if (ReadTagOrFail(kBootTagAddress, deviceTag) != 0) return -1;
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
  // The range's last 4,096 bytes first (they hold its version tag), then all of it.
  if (ErasePass(flashAddress + length - kEraseTailBytes, kEraseTailBytes) != 0) return -1;
  return ErasePass(flashAddress, length);
}

int CUpdateEngine::ErasePass(std::uint32_t flashAddress, std::uint32_t length) {
  bool timedOut = false;
  for (int run = 1;; ++run) {
    // Each pass is a stretch of its own, begun in step with the device: an answer still owed to the
    // Update Mode Request, to the pass before, or a copy of either, is behind a sync, never taken for
    // this pass's.
    AnswerAccount since;
    const CRequestChannel::Proof start = channel_.BeginStretch(kSyncWaitMs, &since);
    if (start != CRequestChannel::Proof::kProven)
      return End(start == CRequestChannel::Proof::kClosed ? StageResult::Closed()
                                                          : StageResult::Failed(IDS_TIMEOUT_3));
    std::uint8_t request[16];
    (void)channel_.Send(request, BuildEraseRange(request, ctx_.deviceId, flashAddress, length),
                        AnswerClass::kStatus, AnswerRule::kUntilZero);
    const int status = AwaitErase();
    if (status == kReplyStatusClosing) return End(StageResult::Closed());
    if (status == kBusyRepliesExceeded) return End(StageResult::Failed(IDS_TRANSFER_ERROR));
    // An answer lost on its way: the pass goes again (erasing twice is harmless).
    timedOut = timedOut || status == kTimedOut;
    if (status == 0) fb_.SetProgress(ProgressPhase::kErase, kEraseProgressMax, kEraseProgressMax);
    // The device answers the sync after it has finished erasing: it gets an erase's wait.
    const CRequestChannel::Proof proof = channel_.Prove(since, kReplyWaitMs);
    if (proof == CRequestChannel::Proof::kClosed) return End(StageResult::Closed());
    if (proof == CRequestChannel::Proof::kProven && status == 0) return 0;
    if (run == kMaxEraseRuns) {
      const bool late = timedOut || channel_.Account().timedOut != since.timedOut;
      return End(StageResult::Failed(late ? IDS_TIMEOUT_3 : IDS_TRANSFER_ERROR));
    }
  }
}

int CUpdateEngine::AwaitErase() {
  for (int nonZero = 0;; ++nonZero) {
    fb_.SetProgress(ProgressPhase::kErase, 1, kEraseProgressMax);
    fb_.SetStatusText(LoadText(IDS_ERASING));
    const int status = channel_.Await(kReplyWaitMs);
    if (status == kTimedOut || status == 0 || status == kReplyStatusClosing) return status;
    if (nonZero == kMaxBusyEraseReplies) return kBusyRepliesExceeded;
    if (!ctx_.Pause(kBusyErasePauseMs)) return kReplyStatusClosing;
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

void CUpdateEngine::PlanSpans(const Ranges& ranges, std::size_t range, std::uint32_t within,
                              std::vector<Span>& spans) const {
  spans.clear();
  // Each count is at least kSpanCountStep below the one before: no two reads of the stretch ask for
  // the same count, and none for the sync's kSyncReadBytes.
  std::uint32_t cap = spanBytes_;
  for (std::size_t r = range, w = within;
       r < ranges.size() && spans.size() < kSpansPerWindow && cap >= kMinSpanBytes;) {
    const std::uint32_t offset = ranges[r].first + static_cast<std::uint32_t>(w);
    const std::uint32_t n = std::min(ranges[r].second - static_cast<std::uint32_t>(w), cap);
    // A short piece at the end of a longer range is read with the range's bytes before it. (A range
    // shorter than that, the image's tag alone, is read as the tag reads it.)
    if (n < kMinSpanBytes && w > 0)
      spans.push_back({offset + n - kMinSpanBytes, kMinSpanBytes, n});
    else
      spans.push_back({offset, n, n});
    cap = spans.back().length - kSpanCountStep;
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
                        AnswerClass::kMemoryData, AnswerRule::kRefusable, span.length);
    ctx_.NoteReadBack();
    const int status = channel_.Await(kSpanReadWaitMs);
    if (status == kReplyStatusClosing) return SpanRead::kClosed;
    if (status != 0 && status != kTimedOut && channel_.TakenClass() == AnswerClass::kStatus)
      return SpanRead::kRefused;
    // A reply must bring the bytes asked for, with its CRC right (status 0).
    if (status != 0 || !ctx_.CopyRead(data.data(), span.length)) return SpanRead::kFailed;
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

void CUpdateEngine::LearnSpan(bool proven, bool fullSpan) {
  if (proven && !fullSpan) {
    failuresInARow_ = 0;  // nothing learnt of the span's size: no read asked for all of it
    return;
  }
  if (proven) {
    failuresInARow_ = 0;
    carriedBytes_ = std::max(carriedBytes_, spanBytes_);
    ++provenSinceChange_;
    // Back to the largest span carried at once; beyond it only after a gap of proven stretches.
    const bool probe = spanBytes_ >= carriedBytes_;
    if (spanBytes_ < kMaxSpanBytes && (!probe || provenSinceChange_ >= probeGap_)) {
      spanBytes_ *= 2;
      provenSinceChange_ = 0;
    }
    return;
  }
  ++failuresInARow_;
  provenSinceChange_ = 0;
  if (!fullSpan || spanBytes_ == kMinSpanBytes) return;
  // A size the path has never carried is taken for its limit at once; one it has carried fails
  // twice in a row before it halves (a single loss says nothing of the size).
  const bool beyond = spanBytes_ > carriedBytes_;
  if (beyond || failuresInARow_ >= 2) {
    if (beyond && carriedBytes_ != 0) probeGap_ = std::min(probeGap_ * 2, kMaxProbeGap);
    if (!beyond) carriedBytes_ = spanBytes_ / 2;
    spanBytes_ /= 2;
    failuresInARow_ = 0;
  }
}

// Moves the read-back's place (a range, and an offset in it) past a stretch's spans, each read and
// compared; returns how many bytes of the image they covered.
std::uint64_t CUpdateEngine::AdvancePast(const std::vector<Span>& spans, const Ranges& ranges,
                                         std::size_t& range, std::uint32_t& within) {
  std::uint64_t covered = 0;
  for (const Span& span : spans) {
    covered += span.advance;
    within += span.advance;
    if (within == ranges[range].second) {
      ++range;
      within = 0;
    }
  }
  return covered;
}

CUpdateEngine::ReadBackEnd CUpdateEngine::CompareWithImage(std::uint32_t flashAddress,
                                                           const std::uint8_t* image, const Ranges& ranges,
                                                           bool showProgress,
                                                           std::vector<std::uint32_t>& differing) {
  std::uint64_t totalBytes = 0;
  for (const auto& r : ranges) totalBytes += r.second;
  std::uint64_t doneBytes = 0;
  std::size_t range = 0;     // the range being read, and the offset in it where the stretch begins
  std::uint32_t within = 0;  // (every byte before is proven read and compared)
  const CClock::TimePoint started = ctx_.Clock().Now();
  bool refusedOnly = true;  // every stretch that failed was refused by the device
  std::vector<Span> spans;
  std::vector<std::uint32_t> stretchDiffering;
  while (range < ranges.size()) {
    if (showProgress) ShowVerifyProgress(doneBytes, totalBytes);
    const auto budget =
        std::chrono::milliseconds(kReadBackAllowanceMs + doneBytes * kReadBackMsPerKiB / 1024);
    if (ctx_.Clock().Now() - started > budget) {
      Fail(IDS_READ_BACK_TOO_SLOW, false);
      return ReadBackEnd::kFailed;
    }
    AnswerAccount since;
    const CRequestChannel::Proof start = channel_.BeginStretch(kSyncWaitMs, &since);
    if (start == CRequestChannel::Proof::kClosed) return ReadBackEnd::kClosed;
    if (start == CRequestChannel::Proof::kDoubt) {
      Fail(IDS_TIMEOUT_4, false);
      return ReadBackEnd::kFailed;
    }
    PlanSpans(ranges, range, within, spans);
    stretchDiffering.clear();
    const SpanRead read = ReadSpans(flashAddress, image, spans, stretchDiffering);
    if (read == SpanRead::kClosed) return ReadBackEnd::kClosed;
    if (read != SpanRead::kRead && !ctx_.Pause(kResendPauseMs)) return ReadBackEnd::kClosed;
    const CRequestChannel::Proof proof = channel_.Prove(since, kSyncWaitMs);
    if (proof == CRequestChannel::Proof::kClosed) return ReadBackEnd::kClosed;
    const bool proven = proof == CRequestChannel::Proof::kProven;
    if (read == SpanRead::kRead && proven) {
      for (std::uint32_t block : stretchDiffering) {
        if (differing.empty() || differing.back() != block * kBlockBytes)
          differing.push_back(block * kBlockBytes);
      }
      doneBytes += AdvancePast(spans, ranges, range, within);
      LearnSpan(true, spans.front().length == spanBytes_);
      continue;
    }
    // Smaller spans can help only a stretch whose first read was as large as a span may be.
    const bool sizeMayHelp = spans.front().length == spanBytes_ && spanBytes_ > kMinSpanBytes;
    // A device that refuses the smallest read, and never read one before, reads nothing but its tags.
    refusedOnly = refusedOnly && read == SpanRead::kRefused && proven;
    if (refusedOnly && !sizeMayHelp && carriedBytes_ == 0) return ReadBackEnd::kRefused;
    LearnSpan(false, spans.front().length == spanBytes_);
    if (!sizeMayHelp && failuresInARow_ >= kMaxReadFailuresInARow) {
      Fail(IDS_TRANSFER_ERROR, false);
      return ReadBackEnd::kFailed;
    }
  }
  if (showProgress) ShowVerifyProgress(totalBytes, totalBytes);
  return ReadBackEnd::kRead;
}

int CUpdateEngine::CheckBootTag() {
  const std::uint8_t* boot = tags_->boot;
  for (int failures = 0;; ++failures) {
    if (failures == kMaxReadFailuresInARow) {
      Fail(IDS_TRANSFER_ERROR, false);
      return -1;
    }
    AnswerAccount since;
    const CRequestChannel::Proof start = channel_.BeginStretch(kSyncWaitMs, &since);
    if (start == CRequestChannel::Proof::kClosed) break;
    if (start == CRequestChannel::Proof::kDoubt) continue;
    ctx_.readCount = 0;
    std::uint8_t request[17];
    (void)channel_.Send(request, BuildReadMemory(request, ctx_.deviceId, kBootTagAddress, 4),
                        AnswerClass::kMemoryData, AnswerRule::kRefusable, 4);
    const int status = channel_.Await(kReplyWaitMs);
    if (status == kReplyStatusClosing) break;
    std::uint8_t tag[4];
    const bool read = status == 0 && ctx_.CopyRead(tag, 4);
    const CRequestChannel::Proof proof = channel_.Prove(since, kSyncWaitMs);
    if (proof == CRequestChannel::Proof::kClosed) break;
    if (proof != CRequestChannel::Proof::kProven || !read) continue;
    if (std::memcmp(tag, boot, 4) == 0) return 0;
    // The device's boot region changed under the update, or another device answers now.
    Fail(IDS_OTHER_DEVICE, false);
    return -1;
  }
  Closed();
  return -1;
}

int CUpdateEngine::CheckWrittenImage(std::uint32_t flashAddress, const std::uint8_t* image,
                                     std::uint32_t total) {
  // With verify every byte; without (or when the device refuses to read anything but its tags) the
  // image's version tag, its last 4 bytes.
  Ranges ranges;
  if (verify_ && total > 0)
    ranges.emplace_back(0, total);
  else if (total >= 4)
    ranges.emplace_back(total - 4, 4);
  bool everyByte = verify_;
  for (int pass = 0; !ranges.empty(); ++pass) {
    std::vector<std::uint32_t> differing;
    const ReadBackEnd end = CompareWithImage(flashAddress, image, ranges, everyByte, differing);
    if (end == ReadBackEnd::kClosed) {
      Closed();
      return -1;
    }
    if (end == ReadBackEnd::kFailed) return -1;
    if (end == ReadBackEnd::kRefused) {
      if (!everyByte || total < 4) {
        Fail(IDS_TRANSFER_ERROR, false);
        return -1;
      }
      // The device reads nothing but its version tags: the image's tag is all that can be checked.
      // The progress goes back to the whole write, not a read-back left at its start.
      fb_.SetProgress(ProgressPhase::kWrite, total, total);
      everyByte = false;
      ranges.assign(1, {total - 4, 4});
      pass = -1;
      continue;
    }
    if (differing.empty()) break;
    if (pass + 1 == kMaxContentPasses) {
      Fail(IDS_TRANSFER_ERROR, false);
      return -1;
    }
    if (End(writeLoop_.WriteBlocks(flashAddress, image, total, differing, false)) != 0) return -1;
    // Read again what was written again.
    ranges.clear();
    for (std::uint32_t offset : differing) ranges.emplace_back(offset, std::min(kBlockBytes, total - offset));
  }
  verified_ = verified_ && everyByte;
  return tags_ ? CheckBootTag() : 0;
}

// --- the update sequence -------------------------------------------------------------------------

bool CUpdateEngine::CheckCompatibility() {
  std::uint8_t compat[8];
  const std::size_t compatLength = BuildCompatibilityCheck(
      compat, ctx_.deviceId, static_cast<std::uint8_t>(GetCompatibilityByte(catalogue_)));
  const int status = Ask(compat, compatLength, AnswerClass::kStatus, AnswerRule::kOne, 0, kReplyWaitMs);
  if (status == 0) return true;
  if (status == kTimedOut)
    Fail(IDS_TIMEOUT_1, false);  // the display is left as it is
  else if (status == kReplyStatusClosing)
    Closed();
  else
    Fail(status == 100 ? IDS_CANNOT_UPDATE : IDS_TRANSFER_ERROR, true);
  return false;
}

void CUpdateEngine::AskForRestart(bool restartAllowed, const std::function<void()>& armResume) {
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
}

void CUpdateEngine::UpdateWorker(bool restartAllowed, const std::function<void()>& armResume) {
  outcome_ = {};
  verified_ = verify_;  // until a check of what was written falls short
  fb_.SetStepText(FormatText(kStepStartFormat, kStepCount));
  if (!IdentifyDevice(true)) return;
  if (!ReadDeviceTags()) return;

  if (!CheckCompatibility()) return;

  (void)channel_.Send(kUpdateModeRequest.data(), kUpdateModeRequest.size(), AnswerClass::kStatus);
  fb_.SetStatusText("");
  int status = channel_.Await(kReplyWaitMs);
  if (status == kTimedOut) return Fail(IDS_TIMEOUT_2, true);
  if (status == 11) return AskForRestart(restartAllowed, armResume);
  if (status == kReplyStatusClosing) return Closed();
  if (status != 0) return Fail(IDS_TRANSFER_ERROR, true);

  fb_.ShowRestartPicture(false);
  if (!ctx_.Pause(kUpdateModePauseMs)) return Closed();
  if (ProgramFirmware() != 0) {
    if (outcome_.kind == ProcedureOutcome::kNone) Closed();
    return;
  }

  // Nothing follows it: the answers to its earlier sends may come as they will.
  status = Ask(kFinishUpdateMessage.data(), kFinishUpdateMessage.size(), AnswerClass::kStatus,
               AnswerRule::kOne, 0, kReplyWaitMs, nullptr, false);
  if (status == kTimedOut) return Fail(IDS_TIMEOUT_5, false);  // the display is left as it is
  if (status == kReplyStatusClosing) return Closed();
  // Any answer completes the update.
  if (!ctx_.Pause(kFinishPauseMs)) return Closed();
  // Asked to read back and the device would not: said, never silently.
  fb_.SetStatusText(verify_ && !verified_ ? kTextCompletedNotVerified : LoadText(IDS_UPDATE_COMPLETED));
  EnableCommands(ctx_, fb_);
  fb_.EnableControl(IDC_EXECUTE, false);
  outcome_ = {ProcedureOutcome::kCompleted, 0, verified_};
}

}  // namespace orva
