// What goes wrong between the updater and the simulated device, as values: a share of every
// request or acknowledgement a fault strikes at random (from the seed), and the blocks it strikes
// by choice. The injector decides, request by request, which fault strikes; the device model
// carries it out.
#pragma once

#include <cstdint>
#include <random>
#include <set>

#include "protocol/messages.h"

namespace orva::sim {

struct DeviceFaults {
  // Write Block acknowledgements. Rates apply to every acknowledgement; chosen blocks (index from
  // the start of the main region) to the first attempt on that block.
  double ackDropRate = 0, ackNakRate = 0, ackDuplicateRate = 0, ackDelayRate = 0, ackShortRate = 0;
  std::set<std::uint32_t> dropBlocks, nakBlocks, duplicateBlocks, delayBlocks;
  std::set<std::uint32_t> refuseBlocks;  // refused at every attempt, not only the first
  int ackDelayMs = 1100;                 // just after the updater's 1 s wait
  // A repeat of an acknowledgement held back on the link until the host's next request has left:
  // it goes out at once when that request arrives, ahead of that request's own answer.
  double ackLateRepeatRate = 0;
  std::set<std::uint32_t> lateRepeatBlocks;
  // A Write Block lost on its way: the device never sees it, so nothing is stored or answered.
  double lostRequestRate = 0;
  std::set<std::uint32_t> lostRequestBlocks;
  bool noIdentityInUpdateMode = false;  // Identity Requests go unanswered while in update mode
  // The first this many Identity Requests that arrive in update mode go unanswered, the later ones
  // are answered: a device that misses one now and then.
  int identityUnansweredInUpdateMode = 0;
  // Read Memory refused (status 2) anywhere but the 4 bytes of the two version tags: the device is
  // only known to read those.
  bool readsTagsOnly = false;
  // Share of every message lost on the link, each way: any request before it reaches the device,
  // any answer before it reaches the host (a lossy MIDI server or bridge).
  double messageLossRate = 0;
  // An Identity Reply nobody on this link asked for (another program on the port asked the device
  // who it is) goes out as a block arrives. The answers then run one request behind for
  // strayLagRequests requests, as on a busy link where each answer lands just after the next
  // request has left; the device then catches up.
  double strayIdentityRate = 0;
  std::set<std::uint32_t> strayIdentityBlocks;
  int strayLagRequests = 8;
  std::uint8_t nakStatus = 1;

  long silentAfterBlock = -1;  // no answer to anything once this block arrived
  long vanishAfterBlock = -1;  // ports go for good once this block arrived
  bool corruptMemoryCrc = false;
  int unsolicitedEvery = 0;  // a Device Notification and an Identity Request before every Nth answer
  std::set<HostRequestKind> ignoreRequests;  // requests the device never answers
  std::uint64_t seed = 1;
};

// The faults that strike one Write Block, each by its rate or its chosen blocks.
enum class BlockFault {
  kLost,             // the request never reaches the device
  kRefused,          // refused (NAK); by refuseBlocks at every attempt
  kAckDropped,       // stored, not acknowledged
  kStrayIdentity,    // an Identity Reply nobody asked for goes out first
  kAckLate,          // acknowledged after ackDelayMs
  kAckShort,         // the acknowledgement is cut before its status (by rate only)
  kAckDoubled,       // acknowledged twice at once
  kAckRepeatedLate,  // acknowledged again as the next request arrives
};

// What became of one request, as the device's log keeps it.
enum class RequestFate {
  kNone,             // answered as asked, or not a Write Block
  kStored,           // a Write Block stored and acknowledged
  kRefused,          // a Write Block refused
  kAckDropped,       // stored, its acknowledgement dropped
  kAckDoubled,       // stored, acknowledged twice
  kAckLate,          // stored, acknowledged late
  kAckRepeatedLate,  // stored, acknowledged again after the next request
  kLost,             // a Write Block lost before it reached the device
  kUnanswered,       // an Identity Request left unanswered in update mode
};

// A letter for each fate, for traces and failure messages that show a run of them as one string:
// S stored, N refused, D its acknowledgement dropped, U doubled, L late, R repeated after the next
// request, X lost on its way, I unanswered, - none of these.
char FateLetter(RequestFate fate);

// Decides which faults strike, from the faults' rates, their chosen blocks and the seed. A chosen
// block is struck once: the first fault that strikes it spends it, and a later attempt on the same
// block meets only the rates (and refuseBlocks).
class CFaultInjector {
 public:
  explicit CFaultInjector(DeviceFaults faults);

  // Whether the fault strikes this attempt on the block. Draws from the seed only for a fault with
  // a rate, and only when the block is not chosen for it.
  bool Strikes(BlockFault fault, std::uint32_t block);
  // Whether the link loses this message (messageLossRate).
  bool LinkLoses() { return Chance(faults_.messageLossRate); }
  const DeviceFaults& Faults() const { return faults_; }

 private:
  bool Chosen(const std::set<std::uint32_t>& blocks, std::uint32_t block) const;
  bool Chance(double rate);

  DeviceFaults faults_;
  std::mt19937_64 rng_;
  std::set<std::uint32_t> spentBlocks_;  // chosen blocks a fault has struck
};

}  // namespace orva::sim
