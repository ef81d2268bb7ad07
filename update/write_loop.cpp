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
    window_ = std::min(window_ * 2, maxWindow_);
  }
}

std::size_t CWriteLoop::PackWindow(std::uint32_t flashAddress, const std::uint8_t* image, std::uint32_t total,
                                   const std::vector<std::uint32_t>& offsets, std::size_t at,
                                   std::size_t count) {
  static_assert(kPackedBlockBytes == WriteBlockLength(kBlockBytes));
  std::size_t packed = 0;
  for (; packed < count; ++packed) {
    const std::uint32_t offset = offsets[at + packed];
    if (sends_[offset / kBlockBytes] == kMaxSendsPerBlock) break;
    std::uint8_t* request = packed_.data() + packed * kPackedBlockBytes;
    const std::uint32_t blockLength = std::min(kBlockBytes, total - offset);
    run_[packed] = {
        request, BuildWriteBlock(request, ctx_.deviceId, image + offset, flashAddress + offset, blockLength)};
  }
  return packed;
}

int CWriteLoop::RunWindow(const std::vector<std::uint32_t>& offsets, std::size_t at, std::size_t count,
                          std::uint32_t total, bool showProgress) {
  CRequestChannel& channel = ctx_.channel;
  channel.BeginRun(run_.data(), count);
  CRequestChannel::RunState state;
  const int status = channel.AwaitRun(kBlockAckWaitMs, &state);
  state = channel.EndRun();  // nothing more leaves; what did is counted below
  if (status == kReplyStatusClosing) return status;
  // The last answer of a run that stopped on it with another status is no acknowledgement.
  const std::size_t acknowledged =
      status != 0 && status != CRequestChannel::kTimedOut ? state.answered - 1 : state.answered;
  const char* statusFormat = LoadText(IDS_DATA_TRANSMIT);
  // In the order of one block at a time: its send, then its acknowledgement.
  for (std::size_t i = 0; i < state.sent; ++i) {
    const std::uint32_t offset = offsets[at + i];
    if (++sends_[offset / kBlockBytes] > 1) ctx_.NoteBlockResent();
    if (!showProgress) continue;
    fb_.SetStatusText(FormatText(statusFormat, static_cast<int>(offset), static_cast<int>(total)));
    if (i < acknowledged)
      fb_.SetProgress(ProgressPhase::kWrite, offset + std::min(kBlockBytes, total - offset), total);
  }
  return status;
}

StageResult CWriteLoop::WriteBlocks(std::uint32_t flashAddress, const std::uint8_t* image,
                                    std::uint32_t total, const std::vector<std::uint32_t>& offsets,
                                    bool showProgress) {
  CRequestChannel& channel = ctx_.channel;
  unsigned lastFailure = IDS_TRANSFER_ERROR;
  std::size_t at = 0;  // every block before this entry is proven stored
  while (at < offsets.size()) {
    const std::size_t count = std::min<std::size_t>(window_, offsets.size() - at);
    // A window begins in step with the device: after a sync that its answer completed.
    AnswerAccount since;
    const CRequestChannel::Proof start = channel.BeginStretch(kBlockAckWaitMs, &since);
    if (start == CRequestChannel::Proof::kClosed) return StageResult::Closed();
    if (start == CRequestChannel::Proof::kDoubt) return StageResult::Failed(IDS_TIMEOUT_4);
    // A block sent kMaxSendsPerBlock times fails the write where the window reaches it.
    const std::size_t packed = PackWindow(flashAddress, image, total, offsets, at, count);
    if (packed == 0) return StageResult::Failed(lastFailure);
    const int status = RunWindow(offsets, at, packed, total, showProgress);
    if (status == kReplyStatusClosing) return StageResult::Closed();
    const bool failed = status != 0;  // a block's wait ran out, or the device refused it
    if (failed) lastFailure = status == CRequestChannel::kTimedOut ? IDS_TIMEOUT_4 : IDS_TRANSFER_ERROR;
    if (!failed && packed < count) return StageResult::Failed(lastFailure);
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
    // Back to the blocks proven stored: what a failure from here on leaves on show.
    if (showProgress) {
      fb_.SetStatusText(
          FormatText(LoadText(IDS_DATA_TRANSMIT), static_cast<int>(offsets[at]), static_cast<int>(total)));
      fb_.SetProgress(ProgressPhase::kWrite, offsets[at], total);
    }
  }
  return StageResult::Done();
}

}  // namespace orva
