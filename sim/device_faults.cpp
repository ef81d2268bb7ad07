/*
 * Turns the fault settings into a yes or no for one fault on one block. Strikes asks the chosen
 * blocks first and then the rate, and records a hit in a set that all faults share. The random
 * generator is shared too, so the same seed repeats a run only if the questions come in the same
 * order.
 */
#include "sim/device_faults.h"

namespace orva::sim {

CFaultInjector::CFaultInjector(DeviceFaults faults) : faults_(std::move(faults)), rng_(faults_.seed) {}

bool CFaultInjector::Chosen(const std::set<std::uint32_t>& blocks, std::uint32_t block) const {
  return blocks.count(block) != 0 && spentBlocks_.count(block) == 0;
}

bool CFaultInjector::Chance(double rate) {
  // Returns before drawing, so a fault that is switched off does not shift the random sequence of
  // the others.
  if (rate <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < rate;
}

bool CFaultInjector::Strikes(BlockFault fault, std::uint32_t block) {
  const DeviceFaults& f = faults_;
  bool strikes = false;
  switch (fault) {
    case BlockFault::kLost:
      strikes = Chosen(f.lostRequestBlocks, block) || Chance(f.lostRequestRate);
      break;
    case BlockFault::kRefused:
      // refuseBlocks is tested without the spent set, which is what makes the refusal last through
      // every retry.
      strikes = f.refuseBlocks.count(block) != 0 || Chosen(f.nakBlocks, block) || Chance(f.ackNakRate);
      break;
    case BlockFault::kAckDropped:
      strikes = Chosen(f.dropBlocks, block) || Chance(f.ackDropRate);
      break;
    case BlockFault::kStrayIdentity:
      strikes = Chosen(f.strayIdentityBlocks, block) || Chance(f.strayIdentityRate);
      break;
    case BlockFault::kAckLate:
      strikes = Chosen(f.delayBlocks, block) || Chance(f.ackDelayRate);
      break;
    case BlockFault::kAckShort:
      return Chance(f.ackShortRate);  // a rate alone: it spends no chosen block
    case BlockFault::kAckDoubled:
      strikes = Chosen(f.duplicateBlocks, block) || Chance(f.ackDuplicateRate);
      break;
    case BlockFault::kAckRepeatedLate:
      strikes = Chosen(f.lateRepeatBlocks, block) || Chance(f.ackLateRepeatRate);
      break;
  }
  // A hit by rate spends the block as well: if block 5 is in dropBlocks but is first lost at
  // random, its retry is no longer dropped by choice.
  if (strikes) spentBlocks_.insert(block);
  return strikes;
}

char FateLetter(RequestFate fate) {
  switch (fate) {
    case RequestFate::kStored:
      return 'S';
    case RequestFate::kRefused:
      return 'N';
    case RequestFate::kAckDropped:
      return 'D';
    case RequestFate::kAckDoubled:
      return 'U';
    case RequestFate::kAckLate:
      return 'L';
    case RequestFate::kAckRepeatedLate:
      return 'R';
    case RequestFate::kLost:
      return 'X';
    case RequestFate::kUnanswered:
      return 'I';
    case RequestFate::kNone:
      break;
  }
  return '-';
}

}  // namespace orva::sim
