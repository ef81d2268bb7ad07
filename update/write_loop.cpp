#include "update/write_loop.h"

#include <algorithm>

#include "protocol/messages.h"
#include "resources/texts.h"
#include "update/firmware_catalogue.h"

namespace orva {

void CWriteLoop::StartImage(std::uint32_t total) {
  sends_.assign(total / kBlockBytes + 1, 0);
  stored_.assign(sends_.size(), false);
}

void CWriteLoop::NoteProven(const std::vector<std::uint32_t>& offsets, std::size_t at, std::size_t count,
                            std::uint32_t total) {
  for (std::size_t i = at; i < at + count; ++i) {
    const std::uint32_t block = offsets[i] / kBlockBytes;
    if (!stored_[block]) {
      stored_[block] = true;
      ctx_.NoteBlockWritten(std::min(kBlockBytes, total - offsets[i]));
    }
  }
  provenSinceRenewal_ += static_cast<std::uint32_t>(count);
  failuresLeft_ += static_cast<int>(provenSinceRenewal_ / kProvenBlocksPerRenewal);
  provenSinceRenewal_ %= kProvenBlocksPerRenewal;
  if (++cleanWindows_ == kCleanWindowsToGrow) {
    cleanWindows_ = 0;
    window_ = std::min(window_ * 2, kMaxWindowBlocks);
  }
}

StageResult CWriteLoop::WriteBlocks(std::uint32_t flashAddress, const std::uint8_t* image,
                                    std::uint32_t total, const std::vector<std::uint32_t>& offsets,
                                    bool showProgress) {
  CRequestChannel& channel = ctx_.channel;
  std::uint8_t request[WriteBlockLength(kBlockBytes)];
  const char* statusFormat = LoadText(IDS_DATA_TRANSMIT);
  unsigned lastFailure = IDS_TRANSFER_ERROR;
  std::size_t at = 0;  // every block before this entry is proven stored
  while (at < offsets.size()) {
    const std::size_t count = std::min<std::size_t>(window_, offsets.size() - at);
    const AnswerAccount since = channel.Account();
    bool failed = false;  // a block's wait ran out, or the device refused it
    for (std::size_t i = at; i < at + count; ++i) {
      const std::uint32_t offset = offsets[i];
      const std::uint32_t blockLength = std::min(kBlockBytes, total - offset);
      std::uint8_t& sends = sends_[offset / kBlockBytes];
      if (sends == kMaxSendsPerBlock) return StageResult::Failed(lastFailure);
      if (++sends > 1) ctx_.NoteBlockResent();
      const std::size_t n =
          BuildWriteBlock(request, ctx_.deviceId, image + offset, flashAddress + offset, blockLength);
      (void)channel.Send(request, n, AnswerClass::kStatus);
      if (showProgress)
        fb_.SetStatusText(FormatText(statusFormat, static_cast<int>(offset), static_cast<int>(total)));
      const int status = channel.Await(kBlockAckWaitMs);
      if (status == kReplyStatusClosing) return StageResult::Closed();
      if (status != 0) {
        lastFailure = status == CRequestChannel::kTimedOut ? IDS_TIMEOUT_4 : IDS_TRANSFER_ERROR;
        failed = true;
        break;
      }
      if (showProgress) fb_.SetProgress(ProgressPhase::kWrite, offset + blockLength, total);
    }
    // The pause before a block goes again lets a late answer arrive before the sync.
    if (failed && !ctx_.Pause(kResendPauseMs)) return StageResult::Closed();
    const CRequestChannel::Proof proof = channel.Prove(since, kBlockAckWaitMs);
    if (proof == CRequestChannel::Proof::kClosed) return StageResult::Closed();
    if (!failed && proof == CRequestChannel::Proof::kProven) {
      NoteProven(offsets, at, count, total);
      at += count;
      continue;
    }
    // In doubt: no block of the window counts, and all of it goes again in a smaller window.
    if (!failed) {
      lastFailure = channel.Account().timedOut != since.timedOut ? IDS_TIMEOUT_4 : IDS_TRANSFER_ERROR;
      if (!ctx_.Pause(kResendPauseMs)) return StageResult::Closed();
    }
    if (failuresLeft_-- == 0) return StageResult::Failed(lastFailure);
    window_ = std::max<std::uint32_t>(1, window_ / 2);
    cleanWindows_ = 0;
    if (showProgress) fb_.SetProgress(ProgressPhase::kWrite, offsets[at], total);
  }
  return StageResult::Done();
}

}  // namespace orva
