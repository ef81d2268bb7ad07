/*
 * Simulates the device by turning each host message into a list of actions with delays, which the
 * caller carries out. HandleRequest logs the message, applies losses and passes it through Answer,
 * Respond and Serve to the handler for its kind. Fates are written to the newest log entry, so
 * logging has to come first. Erases and writes are refused until an update mode request has been
 * accepted; finishing the update or OnRestarted ends that mode. The caller must report a completed
 * restart through OnRestarted, since the model only announces it.
 */
#include "sim/device_model.h"

#include <algorithm>

#include "protocol/sysex_codec.h"

namespace orva::sim {
namespace {
constexpr std::uint8_t kStatusRefused = 2;  // a request the device cannot carry out now
}

// Flash starts erased, all 0xFF, and the two tags are then laid over it. restartsLeft_ reads
// settings_, which is declared before it and so is ready.
CDeviceModel::CDeviceModel(DeviceSettings settings, DeviceFaults faults)
    : settings_(std::move(settings)),
      faults_(std::move(faults)),
      flash_(kFlashBytes, 0xFF),
      restartsLeft_(settings_.restartsRequired) {
  SetTag(kBootTagAddress, settings_.bootTag);
  SetTag(kMainTagAddress, settings_.mainTag);
}

// Stores exactly 4 bytes: a longer tag is cut and a shorter one filled with 0xFF, so "01" becomes
// '0', '1', 0xFF, 0xFF. It overwrites directly, without the bit-clearing rule that WriteBlock
// follows.
void CDeviceModel::SetTag(std::uint32_t address, const std::string& tag) {
  for (std::size_t i = 0; i < 4; ++i)
    flash_[address + i] = i < tag.size() ? static_cast<std::uint8_t>(tag[i]) : 0xFF;
}

std::string CDeviceModel::Tag(std::uint32_t address) const {
  return std::string(flash_.begin() + address, flash_.begin() + address + 4);
}

// Address 0xC0250 lies 592 bytes into the main region and gives block 2.
std::uint32_t CDeviceModel::BlockOf(std::uint32_t address) {
  return address >= kMainRegionAddress ? (address - kMainRegionAddress) / kBlockBytes : 0;
}

void CDeviceModel::OnRestarted() {
  updateMode_ = false;
  lateRepeat_.clear();  // whatever was on its way died with the link
  ++stats_.restarts;
}

// The mask keeps the status a valid MIDI data byte: inside a System Exclusive message the top bit
// must be clear.
std::vector<std::uint8_t> CDeviceModel::Status(std::uint8_t status) const {
  return {0xF0, 0x52, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(status & 0x7F), 0xF7};
}

std::vector<std::uint8_t> CDeviceModel::IdentityReply() const {
  std::vector<std::uint8_t> m = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0, 0, 0, 0, '0', '1', '1', '0', 0xF7};
  EncodeSeptets14(settings_.family, &m[6]);
  EncodeSeptets14(settings_.model, &m[8]);
  return m;
}

// Does no range check of its own; Serve refuses bad ranges before calling it. The message is 11
// header bytes, the packed data, 5 bytes of checksum and the closing 0xF7.
std::vector<std::uint8_t> CDeviceModel::MemoryDataReply(std::uint32_t address, std::uint32_t count) const {
  const std::uint8_t* data = flash_.data() + address;
  std::vector<std::uint8_t> m = {0xF0, 0x52, 0x00, 0x00, 0x60, 0x04, 0x30, 0x00, 0x00, 0, 0};
  EncodeSeptets14(count, &m[9]);
  const std::size_t at = m.size();
  m.resize(at + PackedLength(count) + 5);
  PackSeptets(&m[at], data, count);
  std::uint32_t crc = ComputeCrc32(data, count);
  // Spoils the checksum and leaves the data right, so the host's comparison of the two must fail.
  if (faults_.Faults().corruptMemoryCrc) crc ^= 0x1;
  EncodeSeptets32(crc, &m[at + PackedLength(count)]);
  m.push_back(0xF7);
  return m;
}

void CDeviceModel::WriteBlock(const HostRequest& r, std::vector<Action>& out) {
  const int lat = settings_.latencyMs;
  const DeviceFaults& f = faults_.Faults();
  // The address is tested first so that the subtraction cannot wrap, and address + count is never
  // formed, as it could overflow. At address 0x3BFF00 a count of 256 still fits and 257 is
  // refused.
  if (!updateMode_ || r.address >= kFlashBytes || r.count > kFlashBytes - r.address) {
    out.push_back({ActionKind::kSend, lat, Status(kStatusRefused)});
    return;
  }
  std::vector<std::uint8_t> data(r.count);
  UnpackSeptets(data.data(), r.packed, PackedLength(r.count));
  if (ComputeCrc32(data.data(), data.size()) != r.crc) {
    ++stats_.crcErrors;
    ++stats_.blocksNaked;
    out.push_back({ActionKind::kSend, lat, Status(f.nakStatus)});
    return;
  }
  const std::uint32_t block = BlockOf(r.address);
  if (faults_.Strikes(BlockFault::kRefused, block)) {
    ++stats_.blocksNaked;
    SetFate(RequestFate::kRefused);
    out.push_back({ActionKind::kSend, lat, Status(f.nakStatus)});
    return;
  }
  // Provisional: Acknowledge replaces this fate if a fault strikes the acknowledgement.
  SetFate(RequestFate::kStored);
  // Flash programming only clears bits: a block written over unerased flash reads back wrong.
  for (std::uint32_t i = 0; i < r.count; ++i) flash_[r.address + i] &= data[i];
  ++stats_.blocksStored;

  // The block is already in flash when the device vanishes, though the host gets no
  // acknowledgement for it. Comparing with >= also triggers on a later block if the exact one is
  // skipped. Nothing clears silent_ again.
  if (f.vanishAfterBlock >= 0 && static_cast<long>(block) >= f.vanishAfterBlock) {
    silent_ = true;
    out.push_back({ActionKind::kVanish, 0, {}});
    return;
  }
  if (f.silentAfterBlock >= 0 && static_cast<long>(block) >= f.silentAfterBlock) {
    silent_ = true;
    return;
  }
  Acknowledge(block, out);
}

// The order of these tests matters, because a strike spends the block: one listed in both
// delayBlocks and duplicateBlocks is only late. Faults struck by rate can still combine, for
// instance two copies that are both late, and the last fate set is the one logged.
void CDeviceModel::Acknowledge(std::uint32_t block, std::vector<Action>& out) {
  const DeviceFaults& f = faults_.Faults();
  if (faults_.Strikes(BlockFault::kAckDropped, block)) {
    ++stats_.acksDropped;
    SetFate(RequestFate::kAckDropped);
    return;
  }
  int delay = settings_.latencyMs;
  if (faults_.Strikes(BlockFault::kStrayIdentity, block)) {
    ++stats_.strayIdentityReplies;
    out.push_back({ActionKind::kSend, settings_.latencyMs, IdentityReply()});
    lagLeft_ = f.strayLagRequests + 1;  // counting this request
  }
  if (faults_.Strikes(BlockFault::kAckLate, block)) {
    ++stats_.acksDelayed;
    SetFate(RequestFate::kAckLate);
    // Replaces the usual latency rather than adding to it.
    delay = f.ackDelayMs;
  }
  if (faults_.Strikes(BlockFault::kAckShort, block)) {
    out.push_back({ActionKind::kSend, delay, {0xF0, 0x52, 0x00, 0x00, 0x00}});  // cut before its status
    return;
  }
  out.push_back({ActionKind::kSend, delay, Status(0)});
  if (faults_.Strikes(BlockFault::kAckDoubled, block)) {
    ++stats_.acksDuplicated;
    SetFate(RequestFate::kAckDoubled);
    out.push_back({ActionKind::kSend, delay, Status(0)});
  }
  if (faults_.Strikes(BlockFault::kAckRepeatedLate, block)) {
    ++stats_.acksRepeatedLate;
    SetFate(RequestFate::kAckRepeatedLate);
    // Kept back instead of sent; HandleRequest releases it with the next request that arrives. The
    // delay of 0 then counts from that request.
    lateRepeat_ = {{ActionKind::kSend, 0, Status(0)}};
    lateRepeatBlock_ = block;
  }
}

std::vector<Action> CDeviceModel::HandleRequest(const std::uint8_t* data, std::size_t length) {
  const HostRequest r = ParseHostRequest(data, length);
  log_.push_back({r.kind, r.malformed, r.address, r.count, r.value});
  if (!silent_ && r.kind == HostRequestKind::kWriteBlock && !r.malformed) {
    if (faults_.Strikes(BlockFault::kLost, BlockOf(r.address))) {
      // Lost on the way: the device never saw it, so a held repeat keeps waiting for a request
      // that does arrive.
      ++stats_.requestsLost;
      SetFate(RequestFate::kLost);
      return {};
    }
  }
  if (!silent_ && r.kind != HostRequestKind::kUnknown && faults_.LinkLoses()) {
    ++stats_.messagesLostIn;
    SetFate(RequestFate::kLost);
    return {};
  }
  std::vector<Action> repeat;
  // Taken out before Answer runs, because Answer may store a new repeat for the present block,
  // which has to wait for the following request.
  if (!lateRepeat_.empty()) {
    repeat = std::move(lateRepeat_);
    lateRepeat_.clear();
    log_.back().lateRepeatOfBlock = lateRepeatBlock_;
  }
  std::vector<Action> out = Answer(r);
  out.insert(out.begin(), std::make_move_iterator(repeat.begin()), std::make_move_iterator(repeat.end()));
  if (faults_.Faults().messageLossRate > 0) {
    // Only messages can be lost; restart and vanish actions always stay. Answers held back by the
    // lag are put to this test when they leave, not when they were made.
    std::erase_if(out, [this](const Action& a) {
      if (a.kind != ActionKind::kSend || !faults_.LinkLoses()) return false;
      ++stats_.messagesLostOut;
      return true;
    });
  }
  return out;
}

// With strayLagRequests 2, the striking request A sets lagLeft_ to 3: the stray reply leaves and
// A's answer is held. Request B releases A's answer and holds its own. Request C releases B's, and
// as lagLeft_ reaches 0, its own too. Respond must run before lagLeft_ is read, since it may start
// the lag.
std::vector<Action> CDeviceModel::Answer(const HostRequest& r) {
  std::vector<Action> out = Respond(r);
  if (lagLeft_ == 0) return out;
  // Answers one request behind: this request's answers wait for the next request; the stray
  // Identity Reply of the request that started it goes out now.
  std::vector<Action> now;
  std::vector<Action> later;
  const bool starting = held_.empty() && lagLeft_ == faults_.Faults().strayLagRequests + 1;
  for (auto& a : out) {
    const bool stray = starting && now.empty() && a.kind == ActionKind::kSend;
    (stray || a.kind != ActionKind::kSend ? now : later).push_back(std::move(a));
  }
  for (auto& a : held_) now.push_back(std::move(a));
  held_ = std::move(later);
  if (--lagLeft_ == 0) {
    for (auto& a : held_) now.push_back(std::move(a));
    held_.clear();
  }
  return now;
}

bool CDeviceModel::IdentityUnanswered(const DeviceFaults& f) {
  // The count before this request decides: with a limit of 2, counts 0 and 1 go unanswered and
  // count 2 is answered.
  const int before = identityInUpdateMode_++;
  return f.noIdentityInUpdateMode || before < f.identityUnansweredInUpdateMode;
}

std::vector<Action> CDeviceModel::Respond(const HostRequest& r) {
  std::vector<Action> out;
  if (silent_) return out;
  if (r.kind == HostRequestKind::kUnknown || r.kind == HostRequestKind::kAcknowledge ||
      r.kind == HostRequestKind::kHostIdentityReply) {
    return out;  // nothing to answer
  }
  const DeviceFaults& f = faults_.Faults();
  if (f.ignoreRequests.count(r.kind) != 0) return out;
  // IdentityUnanswered stands last because calling it counts the request; the tests before it keep
  // other requests out of that count.
  if (r.kind == HostRequestKind::kIdentityRequest && !r.malformed && updateMode_ && IdentityUnanswered(f)) {
    ++stats_.identityUnanswered;
    SetFate(RequestFate::kUnanswered);
    return out;
  }
  const int lat = settings_.latencyMs;
  // The test for a positive value also guards the remainder against division by zero. With 3, the
  // extra messages precede the answers to the 3rd, 6th and 9th requests that get this far.
  if (f.unsolicitedEvery > 0 && ++answers_ % f.unsolicitedEvery == 0) {
    out.push_back({ActionKind::kSend, lat, {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7}});  // Device Notification
    out.push_back({ActionKind::kSend, lat, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}});  // Identity Request
  }
  if (r.malformed) {
    ++stats_.malformedRequests;
    // A request the device recognises but cannot read is refused; the host then re-sends or fails.
    out.push_back({ActionKind::kSend, lat, Status(kStatusRefused)});
    return out;
  }
  Serve(r, out);
  return out;
}

void CDeviceModel::Serve(const HostRequest& r, std::vector<Action>& out) {
  const int lat = settings_.latencyMs;
  switch (r.kind) {
    case HostRequestKind::kIdentityRequest:
      out.push_back({ActionKind::kSend, lat, IdentityReply()});
      break;
    case HostRequestKind::kCompatibilityCheck:
      out.push_back({ActionKind::kSend, lat, Status(settings_.compatibilityAnswer)});
      break;
    case HostRequestKind::kUpdateMode:
      // With one restart required, the first request gets 11 and a restart, and the second gets 0
      // and enters update mode. The restart delay is added to the latency so the 11 goes out
      // before the ports vanish.
      if (restartsLeft_ > 0) {
        --restartsLeft_;
        out.push_back({ActionKind::kSend, lat, Status(11)});
        out.push_back({ActionKind::kRestart, lat + settings_.restartDelayMs, {}});
      } else {
        updateMode_ = true;
        out.push_back({ActionKind::kSend, lat, Status(0)});
      }
      break;
    case HostRequestKind::kEraseRange:
      Erase(r, out);
      break;
    case HostRequestKind::kWriteBlock:
      WriteBlock(r, out);
      break;
    case HostRequestKind::kReadMemory:
      // Reads do not depend on update mode, so tags can be read before and after an update.
      if (r.count > kMaxBlockDataBytes || r.address >= kFlashBytes || r.count > kFlashBytes - r.address ||
          (faults_.Faults().readsTagsOnly &&
           !(r.count == 4 && (r.address == kBootTagAddress || r.address == kMainTagAddress)))) {
        out.push_back({ActionKind::kSend, lat, Status(kStatusRefused)});
      } else {
        out.push_back(
            {ActionKind::kSend, lat + settings_.readLatencyMs, MemoryDataReply(r.address, r.count)});
      }
      break;
    case HostRequestKind::kFinishUpdate:
      updateMode_ = false;
      out.push_back({ActionKind::kSend, lat, Status(0)});
      break;
    default:
      break;
  }
}

void CDeviceModel::Erase(const HostRequest& r, std::vector<Action>& out) {
  const int lat = settings_.latencyMs;
  if (!updateMode_ || r.address >= kFlashBytes || r.count > kFlashBytes - r.address) {
    out.push_back({ActionKind::kSend, lat, Status(kStatusRefused)});
    return;
  }
  // Flash is cleared at once, even though the completing status may be due much later.
  std::fill(flash_.begin() + r.address, flash_.begin() + r.address + r.count, 0xFF);
  // Widened before multiplying: 1000 ms per MiB over 3 MiB makes a product of 3145728000, beyond a
  // 32-bit int, before the division brings it to 3000 ms.
  const int eraseMs = static_cast<int>(static_cast<long long>(settings_.eraseMsPerMiB) * r.count / (1 << 20));
  const int busyMs = settings_.busyEraseReplies * settings_.busyEraseIntervalMs;
  for (int i = 0; i < settings_.busyEraseReplies; ++i) {
    out.push_back(
        {ActionKind::kSend, lat + settings_.busyEraseIntervalMs * i, Status(settings_.busyEraseStatus)});
  }
  // Taking the longer time keeps completion behind the busy replies: three at 150 ms intervals
  // leave at 0, 150 and 300 ms after the latency, and completion no earlier than 450.
  out.push_back({ActionKind::kSend, lat + std::max(eraseMs, busyMs), Status(0)});
}

}  // namespace orva::sim
