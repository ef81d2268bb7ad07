// The block write: the blocks of an image sent in windows, each block acknowledged before the next
// leaves, and each window ended by a sync that proves every acknowledgement in it was the block's
// own (CRequestChannel::Prove). A window counts as stored only when proven; otherwise every block of
// it goes again, in a smaller window. Its state lasts for the whole update, over every image and path.
// A window's blocks are packed before its first leaves and go as one run of the channel: each next
// block leaves from the thread that received the acknowledgement of the one before. This loop sleeps
// through the run, off the path between an answer and the next request, and is woken when it stops
// (or a wait runs out); then it counts every send and shows the status line and the progress block
// by block, in the order they happened.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "channel/updater_context.h"
#include "protocol/messages.h"
#include "update/feedback.h"

namespace orva {

// How a stage of the update ended: done, failed (textId shown, commands enabled by the caller), or
// the window is closing.
struct StageResult {
  enum Kind { kDone, kFailed, kClosed };
  Kind kind = kDone;
  unsigned textId = 0;
  static StageResult Done() { return {kDone, 0}; }
  static StageResult Failed(unsigned textId) { return {kFailed, textId}; }
  static StageResult Closed() { return {kClosed, 0}; }
};

class CWriteLoop {
 public:
  static constexpr int kBlockAckWaitMs = 1000;
  static constexpr int kResendPauseMs = 100;
  // A block is sent at most this many times in one update, on every path; the next attempt fails.
  static constexpr int kMaxSendsPerBlock = 32;
  // Windows start at the largest size, halve after each window in doubt (down to one block), and
  // double again after kCleanWindowsToGrow proven windows in a row. The largest: kMaxWindowBlocks when
  // every byte is read back after the write, which sees what a window's proof cannot (a copy and a
  // loss in one window): each sync then costs a round trip and buys only an earlier re-send, and 64
  // blocks took the least time (docs/performance.md). Without the read-back the window's size is
  // the exposure to that pair (docs/safety.md): kMaxWindowBlocksUnverified.
  static constexpr std::uint32_t kMaxWindowBlocks = 64;
  static constexpr std::uint32_t kMaxWindowBlocksUnverified = 16;
  static constexpr int kCleanWindowsToGrow = 4;
  // Windows in doubt allowed in one update: kFailureBudget, and one more for every
  // kProvenBlocksPerRenewal blocks proven stored. A noisy link that still makes progress completes;
  // one that does not ends.
  static constexpr int kFailureBudget = 64;
  static constexpr std::uint32_t kProvenBlocksPerRenewal = 2;

  // maxWindowBlocks: at most kMaxWindowBlocks.
  CWriteLoop(CUpdaterContext& ctx, IOperatorFeedback& fb, std::uint32_t maxWindowBlocks = kMaxWindowBlocks)
      : ctx_(ctx), fb_(fb), maxWindow_(std::min(maxWindowBlocks, kMaxWindowBlocks)), window_(maxWindow_) {}

  // The image about to be written has total bytes; every send of its blocks counts from now on.
  void StartImage(std::uint32_t total);
  // Writes the blocks that start at offsets (ascending) of image; the main write passes every
  // block, the content check the blocks that read back wrong.
  StageResult WriteBlocks(std::uint32_t flashAddress, const std::uint8_t* image, std::uint32_t total,
                          const std::vector<std::uint32_t>& offsets, bool showProgress);

 private:
  // Packs the blocks of the window of count from offsets[at] that may still go, each a complete
  // Write Block ready to send: all of them, or those before the first block sent kMaxSendsPerBlock
  // times already. How many.
  std::size_t PackWindow(std::uint32_t flashAddress, const std::uint8_t* image, std::uint32_t total,
                         const std::vector<std::uint32_t>& offsets, std::size_t at, std::size_t count);
  // Sends the count packed blocks from offsets[at] as one run of the channel, each block leaving as
  // the answer to the one before arrives, and then counts every send and shows it as the status
  // line, every acknowledgement as the progress. 0 when every block had status 0, else the first
  // other status (CRequestChannel::kTimedOut for a wait that ran out), or kReplyStatusClosing.
  int RunWindow(const std::vector<std::uint32_t>& offsets, std::size_t at, std::size_t count,
                std::uint32_t total, bool showProgress);
  // The window of the count blocks from offsets[at] is proven stored: each block counts once, the
  // budget is renewed, and the window grows after kCleanWindowsToGrow proven in a row.
  void NoteProven(const std::vector<std::uint32_t>& offsets, std::size_t at, std::size_t count,
                  std::uint32_t total);

  CUpdaterContext& ctx_;
  IOperatorFeedback& fb_;
  // Sends of each block of the image being written, over the whole update and every path.
  std::vector<std::uint8_t> sends_;
  // Blocks of the image being written whose acknowledgement was proven, to count each once.
  std::vector<bool> stored_;
  const std::uint32_t maxWindow_;
  std::uint32_t window_;
  int cleanWindows_ = 0;
  int failuresLeft_ = kFailureBudget;
  std::uint32_t provenSinceRenewal_ = 0;
  // The window's Write Blocks, packed before its first leaves, and the run that sends them.
  static constexpr std::size_t kPackedBlockBytes = WriteBlockLength(256);
  std::vector<std::uint8_t> packed_ = std::vector<std::uint8_t>(kMaxWindowBlocks * kPackedBlockBytes);
  std::array<RunRequest, kMaxWindowBlocks> run_{};
};

}  // namespace orva
