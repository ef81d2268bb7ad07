// A model of the ORVA T9 as the updater sees it: flash, version tags, the answers to every request,
// and seeded, reproducible fault injection. No threads and no clock: it says what to send and
// after how long, and a runner carries that out.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "protocol/messages.h"

namespace orva::sim {

// The device's own flash layout, kept apart from the updater's (update/firmware_catalogue.h) on
// purpose: an updater that got its addresses wrong meets a device that knows better.
constexpr std::uint32_t kFlashBytes = 0x3C0000;
constexpr std::uint32_t kBootTagAddress = 0xBFFFC;
constexpr std::uint32_t kMainTagAddress = 0x3BFFFC;
constexpr std::uint32_t kMainRegionAddress = 0xC0000;
constexpr std::uint32_t kBlockBytes = 256;

struct SimConfig {
  std::uint32_t family = 116;
  std::uint32_t model = 2;
  std::string bootTag = "0100";
  std::string mainTag = "0100";
  std::uint8_t compatibilityAnswer = 0;  // 100 refuses the image
  int restartsRequired = 0;              // Update Mode Requests answered with 11 (each then restarts)
  int restartDelayMs = 500;              // from the 11 until the ports vanish (the operator's press)
  int restartDurationMs = 3000;          // how long the ports stay away
  int eraseMsPerMiB = 0;                 // erase time in proportion to its size
  int busyEraseReplies = 0;              // non-zero replies before each erase completes
  std::uint8_t busyEraseStatus = 1;
  int busyEraseIntervalMs = 150;  // between busy replies
  int latencyMs = 0;              // before every answer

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

enum class ActionKind { Send, Restart, Vanish };

struct Action {
  ActionKind kind = ActionKind::Send;
  int delayMs = 0;  // from the request's arrival
  std::vector<std::uint8_t> bytes;
};

struct LoggedRequest {
  HostRequestKind kind;
  bool malformed;
  std::uint32_t address;
  std::uint32_t count;
  std::uint32_t value;
  // Write Block: S stored, N refused, D its acknowledgement dropped, U doubled, L late, R repeated
  // after the next request, X lost before it reached the device. Identity Request: I unanswered.
  char result = '-';
  // The held repeat of this block's acknowledgement went out ahead of this request's answer.
  long lateRepeatOfBlock = -1;
};

struct SimStats {
  long blocksStored = 0;
  long blocksNaked = 0;
  long acksDropped = 0;
  long acksDuplicated = 0;
  long acksDelayed = 0;
  long acksRepeatedLate = 0;
  long requestsLost = 0;
  long identityUnanswered = 0;
  long strayIdentityReplies = 0;
  long crcErrors = 0;
  long restarts = 0;
  long malformedRequests = 0;
};

class CDeviceModel {
 public:
  explicit CDeviceModel(SimConfig config = {});

  // Handles one message from the host and returns what the device does about it, in order.
  std::vector<Action> HandleRequest(const std::uint8_t* data, std::size_t length);
  // The device has restarted: it leaves update mode.
  void OnRestarted();

  const std::vector<std::uint8_t>& Flash() const { return flash_; }
  std::vector<std::uint8_t>& MutableFlash() { return flash_; }
  void SetTag(std::uint32_t address, const std::string& tag);
  std::string Tag(std::uint32_t address) const;
  const std::vector<LoggedRequest>& Log() const { return log_; }
  const SimStats& Stats() const { return stats_; }
  const SimConfig& Config() const { return config_; }
  bool InUpdateMode() const { return updateMode_; }

 private:
  std::vector<std::uint8_t> Status(std::uint8_t status) const;
  std::vector<std::uint8_t> IdentityReply() const;
  std::vector<std::uint8_t> MemoryDataReply(std::uint32_t address, std::uint32_t count) const;
  // The answers to a request that reached the device, run one behind while a stray reply lags.
  std::vector<Action> Answer(const HostRequest& r);
  std::vector<Action> Respond(const HostRequest& r);
  // Index of a block from the start of the main region (0 below it).
  static std::uint32_t BlockOf(std::uint32_t address);
  // A chosen-block fault that has not yet been spent on this block.
  bool Chosen(const std::set<std::uint32_t>& blocks, std::uint32_t block) const;
  void WriteBlock(const HostRequest& r, std::vector<Action>& out);
  bool Chance(double rate);

  SimConfig config_;
  std::vector<std::uint8_t> flash_;
  std::vector<LoggedRequest> log_;
  SimStats stats_;
  std::mt19937_64 rng_;
  bool updateMode_ = false;
  int restartsLeft_;
  bool silent_ = false;
  std::set<std::uint32_t> faultedBlocks_;  // chosen-block faults already spent
  long answers_ = 0;
  int lagLeft_ = 0;                 // requests whose answers still run one behind
  std::vector<Action> held_;        // the answers of the request before
  std::vector<Action> lateRepeat_;  // goes out when the next request arrives
  std::uint32_t lateRepeatBlock_ = 0;
};

}  // namespace orva::sim
