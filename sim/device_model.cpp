#include "sim/device_model.h"

#include <algorithm>

#include "protocol/sysex_codec.h"

namespace orva::sim {
namespace {
constexpr std::uint8_t kStatusRefused = 2;  // a request the device cannot carry out now
}

CDeviceModel::CDeviceModel(SimConfig config)
    : config_(std::move(config)),
      flash_(kFlashBytes, 0xFF),
      rng_(config_.seed),
      restartsLeft_(config_.restartsRequired) {
  SetTag(kBootTagAddress, config_.bootTag);
  SetTag(kMainTagAddress, config_.mainTag);
}

void CDeviceModel::SetTag(std::uint32_t address, const std::string& tag) {
  for (std::size_t i = 0; i < 4; ++i)
    flash_[address + i] = i < tag.size() ? static_cast<std::uint8_t>(tag[i]) : 0xFF;
}

std::string CDeviceModel::Tag(std::uint32_t address) const {
  return std::string(flash_.begin() + address, flash_.begin() + address + 4);
}

std::uint32_t CDeviceModel::BlockOf(std::uint32_t address) {
  return address >= kMainRegionAddress ? (address - kMainRegionAddress) / kBlockBytes : 0;
}

bool CDeviceModel::Chosen(const std::set<std::uint32_t>& blocks, std::uint32_t block) const {
  return blocks.count(block) != 0 && faultedBlocks_.count(block) == 0;
}

void CDeviceModel::OnRestarted() {
  updateMode_ = false;
  lateRepeat_.clear();  // whatever was on its way died with the link
  ++stats_.restarts;
}

bool CDeviceModel::Chance(double rate) {
  if (rate <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < rate;
}

std::vector<std::uint8_t> CDeviceModel::Status(std::uint8_t status) const {
  return {0xF0, 0x52, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(status & 0x7F), 0xF7};
}

std::vector<std::uint8_t> CDeviceModel::IdentityReply() const {
  std::vector<std::uint8_t> m = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0, 0, 0, 0, '0', '1', '1', '0', 0xF7};
  EncodeSeptets14(config_.family, &m[6]);
  EncodeSeptets14(config_.model, &m[8]);
  return m;
}

std::vector<std::uint8_t> CDeviceModel::MemoryDataReply(std::uint32_t address, std::uint32_t count) const {
  const std::uint8_t* data = flash_.data() + address;
  std::vector<std::uint8_t> m = {0xF0, 0x52, 0x00, 0x00, 0x60, 0x04, 0x30, 0x00, 0x00, 0, 0};
  EncodeSeptets14(count, &m[9]);
  const std::size_t at = m.size();
  m.resize(at + PackedLength(count) + 5);
  PackSeptets(&m[at], data, count);
  std::uint32_t crc = ComputeCrc32(data, count);
  if (config_.corruptMemoryCrc) crc ^= 0x1;
  EncodeSeptets32(crc, &m[at + PackedLength(count)]);
  m.push_back(0xF7);
  return m;
}

void CDeviceModel::WriteBlock(const HostRequest& r, std::vector<Action>& out) {
  const int lat = config_.latencyMs;
  if (!updateMode_ || r.address >= kFlashBytes || r.count > kFlashBytes - r.address) {
    out.push_back({ActionKind::Send, lat, Status(kStatusRefused)});
    return;
  }
  std::vector<std::uint8_t> data(r.count);
  UnpackSeptets(data.data(), r.packed, PackedLength(r.count));
  if (ComputeCrc32(data.data(), data.size()) != r.crc) {
    ++stats_.crcErrors;
    ++stats_.blocksNaked;
    out.push_back({ActionKind::Send, lat, Status(config_.nakStatus)});
    return;
  }
  const std::uint32_t block = BlockOf(r.address);
  auto chosen = [&](const std::set<std::uint32_t>& blocks) { return Chosen(blocks, block); };
  const bool nak =
      config_.refuseBlocks.count(block) != 0 || chosen(config_.nakBlocks) || Chance(config_.ackNakRate);
  if (nak) {
    faultedBlocks_.insert(block);
    ++stats_.blocksNaked;
    log_.back().result = 'N';
    out.push_back({ActionKind::Send, lat, Status(config_.nakStatus)});
    return;
  }
  log_.back().result = 'S';
  // Flash programming only clears bits: a block written over unerased flash reads back wrong.
  for (std::uint32_t i = 0; i < r.count; ++i) flash_[r.address + i] &= data[i];
  ++stats_.blocksStored;

  if (config_.vanishAfterBlock >= 0 && static_cast<long>(block) >= config_.vanishAfterBlock) {
    silent_ = true;
    out.push_back({ActionKind::Vanish, 0, {}});
    return;
  }
  if (config_.silentAfterBlock >= 0 && static_cast<long>(block) >= config_.silentAfterBlock) {
    silent_ = true;
    return;
  }
  if (chosen(config_.dropBlocks) || Chance(config_.ackDropRate)) {
    faultedBlocks_.insert(block);
    ++stats_.acksDropped;
    log_.back().result = 'D';
    return;
  }
  int delay = lat;
  if (chosen(config_.strayIdentityBlocks) || Chance(config_.strayIdentityRate)) {
    faultedBlocks_.insert(block);
    ++stats_.strayIdentityReplies;
    out.push_back({ActionKind::Send, lat, IdentityReply()});
    lagLeft_ = config_.strayLagRequests + 1;  // counting this request
  }
  if (chosen(config_.delayBlocks) || Chance(config_.ackDelayRate)) {
    faultedBlocks_.insert(block);
    ++stats_.acksDelayed;
    log_.back().result = 'L';
    delay = config_.ackDelayMs;
  }
  if (Chance(config_.ackShortRate)) {
    out.push_back({ActionKind::Send, delay, {0xF0, 0x52, 0x00, 0x00, 0x00}});  // cut before its status
    return;
  }
  out.push_back({ActionKind::Send, delay, Status(0)});
  if (chosen(config_.duplicateBlocks) || Chance(config_.ackDuplicateRate)) {
    faultedBlocks_.insert(block);
    ++stats_.acksDuplicated;
    log_.back().result = 'U';
    out.push_back({ActionKind::Send, delay, Status(0)});
  }
  if (chosen(config_.lateRepeatBlocks) || Chance(config_.ackLateRepeatRate)) {
    faultedBlocks_.insert(block);
    ++stats_.acksRepeatedLate;
    log_.back().result = 'R';
    lateRepeat_ = {{ActionKind::Send, 0, Status(0)}};
    lateRepeatBlock_ = block;
  }
}

std::vector<Action> CDeviceModel::HandleRequest(const std::uint8_t* data, std::size_t length) {
  const HostRequest r = ParseHostRequest(data, length);
  log_.push_back({r.kind, r.malformed, r.address, r.count, r.value});
  if (!silent_ && r.kind == HostRequestKind::WriteBlock && !r.malformed) {
    const std::uint32_t block = BlockOf(r.address);
    if (Chosen(config_.lostRequestBlocks, block) || Chance(config_.lostRequestRate)) {
      // Lost on the way: the device never saw it, so a held repeat keeps waiting for a request
      // that does arrive.
      faultedBlocks_.insert(block);
      ++stats_.requestsLost;
      log_.back().result = 'X';
      return {};
    }
  }
  std::vector<Action> repeat;
  if (!lateRepeat_.empty()) {
    repeat = std::move(lateRepeat_);
    lateRepeat_.clear();
    log_.back().lateRepeatOfBlock = lateRepeatBlock_;
  }
  std::vector<Action> out = Answer(r);
  out.insert(out.begin(), std::make_move_iterator(repeat.begin()), std::make_move_iterator(repeat.end()));
  return out;
}

std::vector<Action> CDeviceModel::Answer(const HostRequest& r) {
  std::vector<Action> out = Respond(r);
  if (lagLeft_ == 0) return out;
  // Answers one request behind: this request's answers wait for the next request; the stray
  // Identity Reply of the request that started it goes out now.
  std::vector<Action> now;
  std::vector<Action> later;
  const bool starting = held_.empty() && lagLeft_ == config_.strayLagRequests + 1;
  for (auto& a : out) {
    const bool stray = starting && now.empty() && a.kind == ActionKind::Send;
    (stray || a.kind != ActionKind::Send ? now : later).push_back(std::move(a));
  }
  for (auto& a : held_) now.push_back(std::move(a));
  held_ = std::move(later);
  if (--lagLeft_ == 0) {
    for (auto& a : held_) now.push_back(std::move(a));
    held_.clear();
  }
  return now;
}

std::vector<Action> CDeviceModel::Respond(const HostRequest& r) {
  std::vector<Action> out;
  if (silent_) return out;
  if (r.kind == HostRequestKind::Unknown || r.kind == HostRequestKind::Acknowledge ||
      r.kind == HostRequestKind::HostIdentityReply) {
    return out;  // nothing to answer
  }
  if (config_.ignoreRequests.count(r.kind) != 0) return out;
  if (r.kind == HostRequestKind::IdentityRequest && !r.malformed && updateMode_ &&
      config_.noIdentityInUpdateMode) {
    ++stats_.identityUnanswered;
    log_.back().result = 'I';
    return out;
  }
  const int lat = config_.latencyMs;
  if (config_.unsolicitedEvery > 0 && ++answers_ % config_.unsolicitedEvery == 0) {
    out.push_back({ActionKind::Send, lat, {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7}});  // Device Notification
    out.push_back({ActionKind::Send, lat, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}});  // Identity Request
  }
  if (r.malformed) {
    ++stats_.malformedRequests;
    // A request the device recognises but cannot read is refused; the host then re-sends or fails.
    out.push_back({ActionKind::Send, lat, Status(kStatusRefused)});
    return out;
  }
  switch (r.kind) {
    case HostRequestKind::IdentityRequest:
      out.push_back({ActionKind::Send, lat, IdentityReply()});
      break;
    case HostRequestKind::CompatibilityCheck:
      out.push_back({ActionKind::Send, lat, Status(config_.compatibilityAnswer)});
      break;
    case HostRequestKind::UpdateMode:
      if (restartsLeft_ > 0) {
        --restartsLeft_;
        out.push_back({ActionKind::Send, lat, Status(11)});
        out.push_back({ActionKind::Restart, lat + config_.restartDelayMs, {}});
      } else {
        updateMode_ = true;
        out.push_back({ActionKind::Send, lat, Status(0)});
      }
      break;
    case HostRequestKind::EraseRange: {
      if (!updateMode_ || r.address >= kFlashBytes || r.count > kFlashBytes - r.address) {
        out.push_back({ActionKind::Send, lat, Status(kStatusRefused)});
        break;
      }
      std::fill(flash_.begin() + r.address, flash_.begin() + r.address + r.count, 0xFF);
      const int eraseMs =
          static_cast<int>(static_cast<long long>(config_.eraseMsPerMiB) * r.count / (1 << 20));
      const int busyMs = config_.busyEraseReplies * config_.busyEraseIntervalMs;
      for (int i = 0; i < config_.busyEraseReplies; ++i) {
        out.push_back(
            {ActionKind::Send, lat + config_.busyEraseIntervalMs * i, Status(config_.busyEraseStatus)});
      }
      out.push_back({ActionKind::Send, lat + std::max(eraseMs, busyMs), Status(0)});
      break;
    }
    case HostRequestKind::WriteBlock:
      WriteBlock(r, out);
      break;
    case HostRequestKind::ReadMemory:
      if (r.count > kMaxBlockDataBytes || r.address >= kFlashBytes || r.count > kFlashBytes - r.address) {
        out.push_back({ActionKind::Send, lat, Status(kStatusRefused)});
      } else {
        out.push_back({ActionKind::Send, lat, MemoryDataReply(r.address, r.count)});
      }
      break;
    case HostRequestKind::FinishUpdate:
      updateMode_ = false;
      out.push_back({ActionKind::Send, lat, Status(0)});
      break;
    default:
      break;
  }
  return out;
}

}  // namespace orva::sim
