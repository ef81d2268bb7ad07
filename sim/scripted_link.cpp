/*
 * Numbers each host request that expects an answer and, when a scripted fault names that number,
 * loses, refuses, delays or repeats messages, or adds ones the device never sent. FromHost fires
 * request faults and strays at once and arms the answer faults; FromDevice spends the armed ones
 * on the device's next answer. Answers held back wait in held_ until another request enters. One
 * mutex guards the changing state and is released while the device handles a request, so an answer
 * given on the same thread can come back through FromDevice; passing_ collects it and FromHost
 * delivers it last.
 */
#include "sim/scripted_link.h"

#include <utility>

#include "protocol/sysex_codec.h"

namespace orva::sim {
namespace {

// What the link says in the device's place: F0 52 00 00 00 ss F7.
std::vector<std::uint8_t> StatusReply(std::uint8_t status) {
  return {0xF0, 0x52, 0x00, 0x00, 0x00, status, 0xF7};
}
constexpr std::uint8_t kRefusedStatus = 1;
constexpr std::uint8_t kDoneStatus = 0;

// The device's Identity Reply, as another program that asked who it is gets it: F0 7E 00 06 02 52,
// family and model in two septets each, its version "0110", F7.
constexpr std::uint32_t kFamily = 116;
constexpr std::uint32_t kModel = 2;
std::vector<std::uint8_t> IdentityReply() {
  std::vector<std::uint8_t> m = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0, 0, 0, 0, '0', '1', '1', '0', 0xF7};
  EncodeSeptets14(kFamily, &m[6]);
  EncodeSeptets14(kModel, &m[8]);
  return m;
}

// The device's Memory Data Reply to a read of its 4-byte boot tag: F0 52 00 00 60 04 30 00 00, the
// count in two septets, the bytes packed in septets, their CRC-32 in five septets, F7.
constexpr std::size_t kTagBytes = 4;
std::vector<std::uint8_t> BootTagReply(std::string_view tag) {
  // A tag shorter than 4 bytes keeps 0xFF in the rest, and a longer one is cut: "01" gives 30 31
  // FF FF. The CRC covers these padded bytes, not their septets.
  std::uint8_t data[kTagBytes] = {0xFF, 0xFF, 0xFF, 0xFF};
  for (std::size_t i = 0; i < kTagBytes && i < tag.size(); ++i) data[i] = static_cast<std::uint8_t>(tag[i]);
  std::vector<std::uint8_t> m = {0xF0, 0x52, 0x00, 0x00, 0x60, 0x04, 0x30, 0x00, 0x00, 0, 0};
  EncodeSeptets14(kTagBytes, &m[9]);
  // The data starts at index 11, behind the count. The resize comes before pointers into m are
  // taken, since growing a vector can move its storage.
  const std::size_t at = m.size();
  m.resize(at + PackedLength(kTagBytes) + 5);
  PackSeptets(&m[at], data, kTagBytes);
  EncodeSeptets32(ComputeCrc32(data, kTagBytes), &m[at + PackedLength(kTagBytes)]);
  m.push_back(0xF7);
  return m;
}

// The strays in the order they follow one request, whatever the order of the script.
constexpr LinkFaultKind kStrayKinds[] = {LinkFaultKind::kStrayStatus, LinkFaultKind::kStrayIdentity,
                                         LinkFaultKind::kStrayMemoryData};

}  // namespace

// LinkFaultKindNamed finds a kind by comparing these names, so each must be distinct, and free of
// the commas and '@' at which ParseFaults splits.
const char* LinkFaultName(LinkFaultKind kind) {
  switch (kind) {
    case LinkFaultKind::kRequestLost:
      return "request-lost";
    case LinkFaultKind::kAnswerLost:
      return "answer-lost";
    case LinkFaultKind::kAnswerRepeated:
      return "answer-repeated";
    case LinkFaultKind::kAnswerRepeatedLate:
      return "answer-repeated-late";
    case LinkFaultKind::kAnswerLate:
      return "answer-late";
    case LinkFaultKind::kRefused:
      return "refused";
    case LinkFaultKind::kStrayStatus:
      return "stray-status";
    case LinkFaultKind::kStrayIdentity:
      return "stray-identity";
    case LinkFaultKind::kStrayMemoryData:
      return "stray-memory-data";
  }
  return "?";
}

std::optional<LinkFaultKind> LinkFaultKindNamed(std::string_view name) {
  for (LinkFaultKind kind : kAllLinkFaultKinds) {
    if (name == LinkFaultName(kind)) return kind;
  }
  return std::nullopt;
}

bool IsStray(LinkFaultKind kind) {
  return kind == LinkFaultKind::kStrayStatus || kind == LinkFaultKind::kStrayIdentity ||
         kind == LinkFaultKind::kStrayMemoryData;
}

// FromHost arms only the kinds listed here; a new one also needs its case in ApplyToAnswer's
// switch, or it would be recorded as fired without any effect.
bool ActsOnAnswer(LinkFaultKind kind) {
  return kind == LinkFaultKind::kAnswerLost || kind == LinkFaultKind::kAnswerRepeated ||
         kind == LinkFaultKind::kAnswerRepeatedLate || kind == LinkFaultKind::kAnswerLate;
}

std::string Describe(const std::vector<LinkFault>& faults) {
  std::string text;
  for (const LinkFault& f : faults) {
    if (!text.empty()) text += ", ";
    text += LinkFaultName(f.kind);
    text += "@" + std::to_string(f.request);
  }
  return text.empty() ? "no fault" : text;
}

// Splits at commas and trims spaces around each part, but not around the '@'. Empty text gives an
// empty list, as "no fault" does. For example, "refused@2, request-lost@10" gives {kRefused, 2}
// and {kRequestLost, 10}.
std::optional<std::vector<LinkFault>> ParseFaults(std::string_view text) {
  std::vector<LinkFault> faults;
  const auto trim = [](std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return t;
  };
  if (trim(text) == "no fault") return faults;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t at = part.find('@');
    if (at == std::string_view::npos || at + 1 == part.size()) return std::nullopt;
    const auto kind = LinkFaultKindNamed(part.substr(0, at));
    std::uint32_t request = 0;
    for (const char c : part.substr(at + 1)) {
      // The bound is tested before the multiplication, so the largest result is 100000000 * 10 + 9
      // = 1000000009, which fits in 32 bits; one more digit is then refused.
      if (c < '0' || c > '9' || request > 100000000) return std::nullopt;
      request = request * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!kind) return std::nullopt;
    faults.push_back({*kind, request});
  }
  return faults;
}

CScriptedLink::CScriptedLink(const std::vector<LinkFault>& faults, std::string_view bootTag)
    : strayIdentity_(IdentityReply()), strayMemoryData_(BootTagReply(bootTag)) {
  for (const LinkFault& f : faults) script_.push_back({f});
}

bool CScriptedLink::IsRequest(HostRequestKind kind) {
  switch (kind) {
    case HostRequestKind::kUnknown:
    case HostRequestKind::kAcknowledge:
    case HostRequestKind::kHostIdentityReply:
      return false;  // the host's own answers, and what is no request: nothing comes back for them
    // Any other kind takes a number, so moving a kind between these groups renumbers the requests
    // after it and shifts what existing schedules strike.
    default:
      return true;
  }
}

bool CScriptedLink::IsAnswer(const std::vector<std::uint8_t>& message) {
  switch (ParseDeviceMessage(message.data(), message.size()).kind) {
    case DeviceMessageKind::kStatusReply:
    case DeviceMessageKind::kSuccessReply:
    case DeviceMessageKind::kInfoReply:
    case DeviceMessageKind::kMemoryDataReply:
    case DeviceMessageKind::kIdentityReply:
      return true;
    default:
      return false;  // notifications and the device's own Identity Request answer nothing
  }
}

// Marking the fault spent keeps it from striking twice. The returned index stays valid because
// fired_ only grows, so a held message can use it to complete its record later.
std::size_t CScriptedLink::Fire(std::size_t i, DeviceMessageKind answer) {
  script_[i].spent = true;
  script_[i].armed = false;
  fired_.push_back({script_[i].fault, answer});
  return fired_.size() - 1;
}

void CScriptedLink::FromHost(const std::uint8_t* data, std::size_t length,
                             const std::function<void(const std::uint8_t*, std::size_t)>& toDevice,
                             const Deliver& toHost) {
  const HostRequest request = ParseHostRequest(data, length);
  const HostRequestKind kind = request.kind;
  if (!IsRequest(kind)) {
    toDevice(data, length);
    return;
  }
  const auto self = std::this_thread::get_id();
  Batch added;  // for the host right after this request, ahead of the device's answer to it
  bool pass = true;
  {
    std::lock_guard lock(mutex_);
    const auto k = static_cast<std::uint32_t>(requests_.size());
    requests_.push_back({kind, request.address, request.count});
    // Held answers are released even when this request is itself lost or refused. With
    // answer-late@0 and stray-status@1, request 1 brings the host the answer to request 0, then
    // the stray, then the device's own answer if that comes on this thread.
    for (Held& h : held_) {
      fired_[h.fired].deliveredAfterRequest = static_cast<long>(k);
      added.push_back(std::move(h.message));
    }
    held_.clear();
    for (std::size_t i = 0; i < script_.size(); ++i) {
      const LinkFault f = script_[i].fault;
      // The loop goes on after a match: a request both lost and refused fires both faults and
      // still gets its Status Reply 1.
      if (f.request != k || script_[i].spent) continue;
      if (f.kind == LinkFaultKind::kRequestLost) {
        pass = false;
        (void)Fire(i, DeviceMessageKind::kIgnored);
      } else if (f.kind == LinkFaultKind::kRefused) {
        pass = false;
        (void)Fire(i, DeviceMessageKind::kStatusReply);
        added.push_back(StatusReply(kRefusedStatus));
      }
    }
    AddStrays(k, added);
    // A fault on the answer waits for an answer only from a device that got the request.
    for (Scripted& s : script_) {
      if (pass && s.fault.request == k && !s.spent && ActsOnAnswer(s.fault.kind)) s.armed = true;
    }
    if (pass) passing_.emplace(self, Batch{});
  }
  // Called without the mutex: a device that answers on this thread enters FromDevice, which locks
  // it, and std::mutex is not recursive. The entry in passing_ must already exist by then.
  if (pass) toDevice(data, length);
  std::lock_guard lock(mutex_);
  if (pass) {
    auto it = passing_.find(self);
    for (auto& m : it->second) added.push_back(std::move(m));
    passing_.erase(it);
  }
  // Runs under the mutex, so deliveries from different threads cannot overlap; toHost must
  // therefore not call back into the link.
  if (!added.empty()) toHost(added);
}

void CScriptedLink::AddStrays(std::uint32_t k, Batch& added) {
  for (const LinkFaultKind kind : kStrayKinds) {
    const bool identity = kind == LinkFaultKind::kStrayIdentity;
    const bool memory = kind == LinkFaultKind::kStrayMemoryData;
    const DeviceMessageKind answer = identity ? DeviceMessageKind::kIdentityReply
                                     : memory ? DeviceMessageKind::kMemoryDataReply
                                              : DeviceMessageKind::kStatusReply;
    // Several strays of one kind on one request are one message: they name one fault's place.
    bool fired = false;
    for (std::size_t i = 0; i < script_.size(); ++i) {
      if (script_[i].fault.request != k || script_[i].fault.kind != kind || script_[i].spent) continue;
      (void)Fire(i, answer);
      fired = true;
    }
    if (fired)
      added.push_back(identity ? strayIdentity_ : memory ? strayMemoryData_ : StatusReply(kDoneStatus));
  }
}

void CScriptedLink::ApplyToAnswer(std::vector<std::uint8_t> message, Batch& out) {
  const DeviceMessageKind kind = ParseDeviceMessage(message.data(), message.size()).kind;
  std::vector<std::size_t> armed;
  bool lost = false;
  for (std::size_t i = 0; i < script_.size(); ++i) {
    // Armed faults are not matched to a request here: the next answer takes them all, so a fault
    // whose request drew no answer acts on a later one.
    if (!script_[i].armed) continue;
    armed.push_back(i);
    lost = lost || script_[i].fault.kind == LinkFaultKind::kAnswerLost;
  }
  if (lost) {
    // Nothing is left of the answer to repeat or hold back: only the loss took effect.
    for (std::size_t i : armed) {
      if (script_[i].fault.kind == LinkFaultKind::kAnswerLost)
        (void)Fire(i, kind);
      else
        script_[i] = {script_[i].fault, false, true};
    }
    return;
  }
  int copiesNow = 1;
  std::vector<std::size_t> heldCopies;  // fired_ indices of the copies that follow the next request
  long heldOriginal = -1;
  for (std::size_t i : armed) {
    const std::size_t fired = Fire(i, kind);
    switch (script_[i].fault.kind) {
      case LinkFaultKind::kAnswerRepeated:
        ++copiesNow;
        break;
      case LinkFaultKind::kAnswerRepeatedLate:
        heldCopies.push_back(fired);
        break;
      case LinkFaultKind::kAnswerLate:
        heldOriginal = static_cast<long>(fired);
        break;
      default:
        break;
    }
  }
  // A late fault holds back every copy due now: with answer-repeated on the same answer, both
  // copies go to held_ under the late fault's record and out gets nothing.
  for (int c = 0; c < copiesNow; ++c) {
    if (heldOriginal >= 0)
      held_.push_back({message, static_cast<std::size_t>(heldOriginal)});
    else
      out.push_back(message);
  }
  // Queued behind the original, so when both are held the original still reaches the host first.
  for (std::size_t fired : heldCopies) held_.push_back({message, fired});
}

void CScriptedLink::FromDevice(Batch batch, const Deliver& toHost) {
  std::lock_guard lock(mutex_);
  Batch out;
  for (auto& m : batch) {
    if (IsAnswer(m))
      ApplyToAnswer(std::move(m), out);
    else
      out.push_back(std::move(m));
  }
  if (out.empty()) return;
  // On a thread that is inside FromHost, the messages wait for it to deliver them behind what the
  // link adds; on any other thread they go to the host at once.
  auto it = passing_.find(std::this_thread::get_id());
  if (it != passing_.end()) {
    for (auto& m : out) it->second.push_back(std::move(m));
    return;
  }
  toHost(out);
}

// Drops only the held messages: their records in fired_ keep deliveredAfterRequest at -1, while
// armed faults and the request numbering carry on unchanged.
void CScriptedLink::DeviceGone() {
  std::lock_guard lock(mutex_);
  held_.clear();
}

std::uint32_t CScriptedLink::Requests() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(requests_.size());
}

std::vector<HostRequestKind> CScriptedLink::RequestKinds() const {
  std::lock_guard lock(mutex_);
  std::vector<HostRequestKind> kinds;
  kinds.reserve(requests_.size());
  for (const LinkedRequest& r : requests_) kinds.push_back(r.kind);
  return kinds;
}

std::vector<LinkedRequest> CScriptedLink::RequestLog() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Returns a copy, so an answer still held at this moment shows -1 in it even after the link
// delivers that answer.
std::vector<FiredFault> CScriptedLink::Fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

}  // namespace orva::sim
