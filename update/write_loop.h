// The block write: the blocks of an image sent one by one, each acknowledged, and the
// resynchronisation that puts the answers back in step with the requests when one was lost,
// doubled or late. Its state lasts for the whole update, over every image and every path.
#pragma once

#include <cstdint>
#include <vector>

namespace orva {

class CUpdateEngine;
class CUpdaterContext;
class IOperatorFeedback;

class CWriteLoop {
 public:
  CWriteLoop(CUpdateEngine& engine, CUpdaterContext& ctx, IOperatorFeedback& fb);

  // Answers out of step so far belong to the requests before the write: only later ones are slips.
  void IgnoreAnswersSoFar();
  // The image about to be written has total bytes; every send of its blocks counts from now on.
  void StartImage(std::uint32_t total);
  // Writes the blocks that start at offsets (in order) of image, each acknowledged; the main write
  // passes every block, the content check the blocks that read back wrong. 0, or -1 once an exit
  // was taken.
  int WriteBlocks(std::uint32_t flashAddress, const std::uint8_t* image, std::uint32_t total,
                  const std::vector<std::uint32_t>& offsets, bool showProgress);

 private:
  // Brings answers back in step with requests: sends an Identity Request and waits for its reply,
  // which the device gives only after everything it owed before (other answers meanwhile complete
  // no wait). kUnsure when no reply came in kResyncTries attempts.
  enum class Sync { kSynced, kUnsure, kClosed };
  Sync Resynchronise();
  // The exits, both -1: giving up shows textId and enables the commands again; a closing window
  // ends the write with nothing shown.
  int GiveUp(unsigned textId);
  int WindowClosed();

  CUpdateEngine& engine_;
  CUpdaterContext& ctx_;
  IOperatorFeedback& fb_;
  std::uint64_t extraSeen_;
  // Sends of each block of the image being written, over the whole update and every path.
  std::vector<std::uint8_t> sends_;
  // Blocks of the image being written whose acknowledgement was taken, to count each once.
  std::vector<bool> acknowledged_;
  int rewindsLeft_;
  // After a slip was found, each block is followed by an Identity Request, so that its answer is
  // known to be its own, until kSyncedBlocksAfterSlip blocks in a row went without an answer out of
  // step; dropped when the device does not answer Identity Requests here.
  int syncBlocksLeft_ = 0;
  bool identitySilent_ = false;
};

}  // namespace orva
