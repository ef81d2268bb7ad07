#include "update/procedures.h"

#include <algorithm>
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
    : ctx_(ctx), fb_(fb), catalogue_(catalogue), verify_(verify), writeLoop_(*this, ctx, fb) {}

int CUpdateEngine::Send(const std::uint8_t* bytes, std::size_t length, AnswerClass expected, bool refusable) {
  // Answers carry no request id: whatever arrived before this request cannot answer it, and a
  // signal left by an answer to an earlier request must not satisfy this wait.
  ctx_.MarkRequest(expected, refusable);
  ctx_.replyEvent.Reset();
  ctx_.NoteRequest();
  return SendRequest(ctx_, bytes, length);
}

int CUpdateEngine::Await(int milliseconds) {
  if (ctx_.Closing()) return kReplyStatusClosing;
  const bool signalled = ctx_.replyEvent.Wait(ctx_.Clock(), milliseconds);
  if (ctx_.Closing()) return kReplyStatusClosing;
  if (!signalled) {
    ctx_.NoteTimeout(milliseconds);
    return kTimedOut;
  }
  return ctx_.replyStatus;
}

void CUpdateEngine::DiscardLateAnswers(int owed) {
  ctx_.MarkRequest(AnswerClass::kIdentity);
  for (int i = 0; i < owed; ++i) {
    if (!ctx_.replyEvent.Wait(ctx_.Clock(), kLateAnswerQuietMs)) break;
  }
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
    if (Send(kIdentityRequest.data(), kIdentityRequest.size(), AnswerClass::kIdentity, true) != 0) {
      // The window stays usable after a failed send.
      Fail(IDS_CANT_OPEN_MIDI_OUT, clearDisplayOnFailure);
      return false;
    }
    --tries;
    const int status = Await(kIdentityWaitMs);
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
  (void)Send(request, n, AnswerClass::kMemoryData, true);
  const int status = Await(kReplyWaitMs);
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
      // Mended: the window stays usable (the image is missing from this build).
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
  writeLoop_.IgnoreAnswersSoFar();
  bool bootCurrent = false;
  for (const FirmwarePart& part : parts) {
    if (part.flashAddress != 0) continue;
    // The boot region is written only when its tag differs from the boot image's.
    char tag[7];
    if (ReadDeviceVersion(0, tag) != 0) return -1;  // mended: says why, and re-enables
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
  for (const auto& pass : passes) {
    std::uint8_t request[16];
    (void)Send(request, BuildEraseRange(request, ctx_.deviceId, pass[0], pass[1]), AnswerClass::kStatus);
    int nonZero = 0;
    for (;;) {
      fb_.SetProgress(ProgressPhase::kErase, 1, kEraseProgressMax);
      fb_.SetStatusText(LoadText(IDS_ERASING));
      const int status = Await(kReplyWaitMs);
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
      ctx_.ExpectAnotherAnswer();
      if (!ctx_.Pause(kBusyErasePauseMs)) {
        Closed();
        return -1;
      }
    }
  }
  return 0;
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
  if (writeLoop_.WriteBlocks(flashAddress, ctx_.imageData, total, offsets, true) != 0) return -1;
  fb_.SetStatusText(
      FormatText(LoadText(IDS_DATA_TRANSMIT), static_cast<int>(total), static_cast<int>(total)));
  return CheckWrittenImage(flashAddress, ctx_.imageData, total);
}

int CUpdateEngine::ReadBackWord(std::uint32_t address, std::uint8_t* out) {
  ctx_.readCount = 0;
  std::uint8_t request[17];
  // After the write an answer of another class is a late one, never a refusal.
  (void)Send(request, BuildReadMemory(request, ctx_.deviceId, address, 4), AnswerClass::kMemoryData);
  ctx_.NoteReadBack();
  const int status = Await(kReplyWaitMs);
  if (status == kReplyStatusClosing) {
    Closed();
    return -1;
  }
  if (status != 0 || !ctx_.CopyRead(out, 4)) {
    Fail(IDS_TRANSFER_ERROR, false);
    return -1;
  }
  return 0;
}

int CUpdateEngine::CheckWrittenImage(std::uint32_t flashAddress, const std::uint8_t* image,
                                     std::uint32_t total) {
  if (total < 4) return 0;
  // Which word of a block to read: the image's tag for its last block, else the block's last word
  // that is not erased flash (a lost block reads FF FF FF FF). Blocks of nothing but FF need no write.
  struct Check {
    std::uint32_t blockOffset;
    std::uint32_t wordOffset;
  };
  std::vector<Check> pending;
  const std::uint32_t lastBlock = (total - 1) / kBlockBytes * kBlockBytes;
  if (verify_) {
    for (std::uint32_t offset = 0; offset < lastBlock; offset += kBlockBytes) {
      for (std::uint32_t word = offset + kBlockBytes - 4;; word -= 4) {
        if (image[word] != 0xFF || image[word + 1] != 0xFF || image[word + 2] != 0xFF ||
            image[word + 3] != 0xFF) {
          pending.push_back({offset, word});
          break;
        }
        if (word == offset) break;
      }
    }
  }
  pending.push_back({lastBlock, total - 4});

  for (int pass = 0;; ++pass) {
    const int count = static_cast<int>(pending.size());
    std::vector<Check> differing;
    std::vector<std::uint32_t> rewrite;
    for (int i = 0; i < count; ++i) {
      const Check& c = pending[static_cast<std::size_t>(i)];
      if (verify_) {
        fb_.SetStatusText(FormatText(kVerifyingFormat, i, count));
        fb_.SetProgress(ProgressPhase::kVerify, static_cast<std::uint32_t>(i),
                        static_cast<std::uint32_t>(count));
      }
      std::uint8_t word[4];
      if (ReadBackWord(flashAddress + c.wordOffset, word) != 0) return -1;
      if (std::memcmp(word, image + c.wordOffset, 4) != 0) {
        differing.push_back(c);
        rewrite.push_back(c.blockOffset);
      }
    }
    if (verify_) {
      fb_.SetStatusText(FormatText(kVerifyingFormat, count, count));
      fb_.SetProgress(ProgressPhase::kVerify, static_cast<std::uint32_t>(count),
                      static_cast<std::uint32_t>(count));
    }
    if (differing.empty()) return 0;
    if (pass + 1 == kMaxContentPasses) {
      Fail(IDS_TRANSFER_ERROR, false);
      return -1;
    }
    if (writeLoop_.WriteBlocks(flashAddress, image, total, rewrite, false) != 0) return -1;
    pending = std::move(differing);
  }
}

// --- the update sequence -------------------------------------------------------------------------

void CUpdateEngine::UpdateWorker(const std::function<void()>& armResume) {
  outcome_ = {};
  fb_.SetStepText(FormatText(kStepStartFormat, kStepCount));
  if (!IdentifyDevice(true)) return;

  std::uint8_t compat[8];
  (void)Send(compat,
             BuildCompatibilityCheck(compat, ctx_.deviceId,
                                     static_cast<std::uint8_t>(GetCompatibilityByte(catalogue_))),
             AnswerClass::kStatus);
  int status = Await(kReplyWaitMs);
  if (status == kTimedOut) return Fail(IDS_TIMEOUT_1, false);  // the display is left as it is
  if (status == kReplyStatusClosing) return Closed();
  if (status == 100) return Fail(IDS_CANNOT_UPDATE, true);
  if (status != 0) return Fail(IDS_TRANSFER_ERROR, true);

  (void)Send(kUpdateModeRequest.data(), kUpdateModeRequest.size(), AnswerClass::kStatus);
  fb_.SetStatusText("");
  status = Await(kReplyWaitMs);
  if (status == kTimedOut) return Fail(IDS_TIMEOUT_2, true);
  if (status == 11) {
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

  (void)Send(kFinishUpdate.data(), kFinishUpdate.size(), AnswerClass::kStatus);
  status = Await(kReplyWaitMs);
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
