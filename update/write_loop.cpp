#include "update/write_loop.h"

#include <algorithm>

#include "protocol/messages.h"
#include "resources/texts.h"
#include "update/procedures.h"

namespace orva {

namespace {
using Engine = CUpdateEngine;
using AnswerClass = CUpdaterContext::AnswerClass;
}  // namespace

CWriteLoop::CWriteLoop(CUpdateEngine& engine, CUpdaterContext& ctx, IOperatorFeedback& fb)
    : engine_(engine),
      ctx_(ctx),
      fb_(fb),
      extraSeen_(ctx.ExtraAnswers()),
      rewindsLeft_(Engine::kMaxRewinds) {}

void CWriteLoop::IgnoreAnswersSoFar() { extraSeen_ = ctx_.ExtraAnswers(); }

void CWriteLoop::StartImage(std::uint32_t total) {
  sends_.assign(total / kBlockBytes + 1, 0);
  acknowledged_.assign(sends_.size(), false);
}

int CWriteLoop::GiveUp(unsigned textId) {
  engine_.Fail(textId, false);
  return -1;
}

int CWriteLoop::WindowClosed() {
  engine_.Closed();
  return -1;
}

CWriteLoop::Sync CWriteLoop::Resynchronise() {
  for (int attempt = 0; attempt < Engine::kResyncTries; ++attempt) {
    // During the write a Status Reply is a late answer to a block, never a refusal.
    if (engine_.Send(kIdentityRequest.data(), kIdentityRequest.size(), AnswerClass::kIdentity) != 0) break;
    const int status = engine_.Await(Engine::kBlockAckWaitMs);
    if (status == kReplyStatusClosing) return Sync::kClosed;
    if (status == Engine::kTimedOut) continue;
    // An Identity Reply came after every answer to the requests before it. The replies still owed
    // to earlier attempts get their quiet time and are dropped.
    if (attempt > 0) engine_.DiscardLateAnswers(attempt);
    return ctx_.Closing() ? Sync::kClosed : Sync::kSynced;
  }
  return ctx_.Closing() ? Sync::kClosed : Sync::kUnsure;
}

int CWriteLoop::WriteBlocks(std::uint32_t flashAddress, const std::uint8_t* image, std::uint32_t total,
                            const std::vector<std::uint32_t>& offsets, bool showProgress) {
  std::uint8_t request[WriteBlockLength(kBlockBytes)];
  const char* statusFormat = LoadText(IDS_DATA_TRANSMIT);
  std::size_t at = 0;
  std::size_t syncedUpTo = 0;  // every block before this entry is known to be stored
  int owed = 0;                // attempts on this block whose answer never came
  unsigned lastFailure = IDS_TRANSFER_ERROR;
  while (at < offsets.size()) {
    const std::uint32_t offset = offsets[at];
    const std::uint32_t blockLength = std::min(kBlockBytes, total - offset);
    std::uint8_t& sends = sends_[offset / kBlockBytes];
    // Every path that sends a block again counts here: re-sends, resynchronisations and rewinds.
    if (sends == Engine::kMaxFailedAttempts) return GiveUp(lastFailure);
    ++sends;
    const std::size_t n =
        BuildWriteBlock(request, ctx_.deviceId, image + offset, flashAddress + offset, blockLength);
    (void)engine_.Send(request, n, AnswerClass::kStatus);
    if (sends > 1) ctx_.NoteBlockResent();
    if (showProgress)
      fb_.SetStatusText(FormatText(statusFormat, static_cast<int>(offset), static_cast<int>(total)));
    const int status = engine_.Await(Engine::kBlockAckWaitMs);
    if (status == kReplyStatusClosing) return WindowClosed();
    if (status != 0) {
      lastFailure = status == Engine::kTimedOut ? IDS_TIMEOUT_4 : IDS_TRANSFER_ERROR;
      if (status == Engine::kTimedOut) ++owed;
      if (!ctx_.Pause(Engine::kResendPauseMs)) return WindowClosed();
      continue;
    }

    const bool outOfStep = ctx_.ExtraAnswers() != extraSeen_;
    const bool syncing = syncBlocksLeft_ > 0;
    if (owed > 0 || outOfStep || syncing) {
      const std::uint64_t extraBefore = extraSeen_;
      // An answer may still be on its way, or one was taken for the wrong block.
      const Sync sync = identitySilent_ ? Sync::kUnsure : Resynchronise();
      if (sync == Sync::kClosed) return WindowClosed();
      owed = 0;
      if (sync == Sync::kUnsure) {
        // The device does not answer Identity Requests here, so the order of answers cannot be
        // restored: let any late answer arrive and go by in the re-send pause, then send the block
        // again.
        identitySilent_ = true;
        syncBlocksLeft_ = 0;
        lastFailure = IDS_TIMEOUT_4;
        if (!ctx_.Pause(Engine::kResendPauseMs)) return WindowClosed();
        if (!outOfStep) {
          extraSeen_ = ctx_.ExtraAnswers();
          continue;
        }
      }
      extraSeen_ = ctx_.ExtraAnswers();
      if (outOfStep && !syncing) {
        // The blocks since the slip may have been counted on another block's answer.
        if (rewindsLeft_ == 0) return GiveUp(IDS_TRANSFER_ERROR);
        --rewindsLeft_;
        at = std::max(syncedUpTo, at > Engine::kRewindBlocks ? at - Engine::kRewindBlocks : std::size_t{0});
        syncedUpTo = at;
        if (sync == Sync::kSynced) syncBlocksLeft_ = Engine::kSyncedBlocksAfterSlip;
        if (showProgress) fb_.SetProgress(ProgressPhase::kWrite, offsets[at], total);
        continue;
      }
      if (sync == Sync::kSynced) {
        syncedUpTo = at + 1;
        // Answers out of step during this block's exchange (a repeat comes before the Identity
        // Reply) keep the link under watch; a quiet stretch ends it.
        if (syncing)
          syncBlocksLeft_ = extraSeen_ != extraBefore ? Engine::kSyncedBlocksAfterSlip : syncBlocksLeft_ - 1;
      }
    }
    if (!acknowledged_[offset / kBlockBytes]) {
      acknowledged_[offset / kBlockBytes] = true;
      ctx_.NoteBlockWritten(blockLength);
    }
    ++at;
    if (showProgress) fb_.SetProgress(ProgressPhase::kWrite, offset + blockLength, total);
  }
  return 0;
}

}  // namespace orva
