// A model of the ORVA T9 as the updater sees it: flash, version tags and the answers to every
// request, with the faults that CFaultInjector picks carried out. No threads and no clock: it says
// what to send and after how long, and a runner carries that out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "sim/device_faults.h"
#include "sim/device_log.h"

namespace orva::sim {

// The device's own flash layout, kept apart from the updater's (update/firmware_catalogue.h) on
// purpose: an updater that got its addresses wrong meets a device that knows better.
constexpr std::uint32_t kFlashBytes = 0x3C0000;
constexpr std::uint32_t kBootTagAddress = 0xBFFFC;
constexpr std::uint32_t kMainTagAddress = 0x3BFFFC;
constexpr std::uint32_t kMainRegionAddress = 0xC0000;
constexpr std::uint32_t kBlockBytes = 256;

// The device as it behaves when nothing goes wrong: its identity, its version tags and its timing.
struct DeviceSettings {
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
  int readLatencyMs = 0;          // and before every Memory Data Reply besides (a slow flash read)
};

// A device and its faults in one value, for the tests and rigs that set fields of both.
struct SimConfig : DeviceSettings, DeviceFaults {};

enum class ActionKind { kSend, kRestart, kVanish };

struct Action {
  ActionKind kind = ActionKind::kSend;
  int delayMs = 0;  // from the request's arrival
  std::vector<std::uint8_t> bytes;
};

class CDeviceModel {
 public:
  CDeviceModel(DeviceSettings settings, DeviceFaults faults);
  explicit CDeviceModel(const SimConfig& config = {}) : CDeviceModel(config, config) {}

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
  const DeviceSettings& Settings() const { return settings_; }
  bool InUpdateMode() const { return updateMode_; }

 private:
  std::vector<std::uint8_t> Status(std::uint8_t status) const;
  std::vector<std::uint8_t> IdentityReply() const;
  std::vector<std::uint8_t> MemoryDataReply(std::uint32_t address, std::uint32_t count) const;
  // The answers to a request that reached the device, run one behind while a stray reply lags.
  std::vector<Action> Answer(const HostRequest& r);
  std::vector<Action> Respond(const HostRequest& r);
  // Whether an Identity Request that arrived in update mode goes unanswered; counts it.
  bool IdentityUnanswered(const DeviceFaults& f);
  // The answer to a well-formed request that the device answers.
  void Serve(const HostRequest& r, std::vector<Action>& out);
  // Index of a block from the start of the main region (0 below it).
  static std::uint32_t BlockOf(std::uint32_t address);
  void WriteBlock(const HostRequest& r, std::vector<Action>& out);
  // After a block is stored: its acknowledgement, as the faults leave it.
  void Acknowledge(std::uint32_t block, std::vector<Action>& out);
  void Erase(const HostRequest& r, std::vector<Action>& out);
  void SetFate(RequestFate fate) { log_.back().fate = fate; }

  const DeviceSettings settings_;
  CFaultInjector faults_;
  std::vector<std::uint8_t> flash_;
  std::vector<LoggedRequest> log_;
  SimStats stats_;
  bool updateMode_ = false;
  int restartsLeft_;
  bool silent_ = false;
  long answers_ = 0;
  int identityInUpdateMode_ = 0;    // Identity Requests that arrived in update mode
  int lagLeft_ = 0;                 // requests whose answers still run one behind
  std::vector<Action> held_;        // the answers of the request before
  std::vector<Action> lateRepeat_;  // goes out when the next request arrives
  std::uint32_t lateRepeatBlock_ = 0;
};

}  // namespace orva::sim
