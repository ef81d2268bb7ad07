#include "sim/scripted_link.h"

#include <utility>

namespace orva::sim {
namespace {

// What the link says in the device's place: F0 52 00 00 00 ss F7.
std::vector<std::uint8_t> StatusReply(std::uint8_t status) {
  return {0xF0, 0x52, 0x00, 0x00, 0x00, status, 0xF7};
}
constexpr std::uint8_t kRefusedStatus = 1;
constexpr std::uint8_t kDoneStatus = 0;

}  // namespace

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
  }
  return "?";
}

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

CScriptedLink::CScriptedLink(const std::vector<LinkFault>& faults) {
  for (const LinkFault& f : faults) script_.push_back({f});
}

bool CScriptedLink::IsRequest(HostRequestKind kind) {
  switch (kind) {
    case HostRequestKind::kUnknown:
    case HostRequestKind::kAcknowledge:
    case HostRequestKind::kHostIdentityReply:
      return false;  // the host's own answers, and what is no request: nothing comes back for them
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

std::size_t CScriptedLink::Fire(std::size_t i, DeviceMessageKind answer) {
  script_[i].spent = true;
  script_[i].armed = false;
  fired_.push_back({script_[i].fault, answer});
  return fired_.size() - 1;
}

void CScriptedLink::FromHost(const std::uint8_t* data, std::size_t length,
                             const std::function<void(const std::uint8_t*, std::size_t)>& toDevice,
                             const Deliver& toHost) {
  const HostRequestKind kind = ParseHostRequest(data, length).kind;
  if (!IsRequest(kind)) {
    toDevice(data, length);
    return;
  }
  const auto self = std::this_thread::get_id();
  Batch added;  // for the host right after this request, ahead of the device's answer to it
  bool pass = true;
  {
    std::lock_guard lock(mutex_);
    const auto k = static_cast<std::uint32_t>(kinds_.size());
    kinds_.push_back(kind);
    for (Held& h : held_) {
      fired_[h.fired].deliveredAfterRequest = static_cast<long>(k);
      added.push_back(std::move(h.message));
    }
    held_.clear();
    bool strays = false;
    for (std::size_t i = 0; i < script_.size(); ++i) {
      const LinkFault f = script_[i].fault;
      if (f.request != k || script_[i].spent) continue;
      switch (f.kind) {
        case LinkFaultKind::kRequestLost:
          pass = false;
          (void)Fire(i, DeviceMessageKind::kIgnored);
          break;
        case LinkFaultKind::kRefused:
          pass = false;
          (void)Fire(i, DeviceMessageKind::kStatusReply);
          added.push_back(StatusReply(kRefusedStatus));
          break;
        case LinkFaultKind::kStrayStatus:
          strays = true;
          (void)Fire(i, DeviceMessageKind::kStatusReply);
          break;
        default:
          break;
      }
    }
    if (strays) added.push_back(StatusReply(kDoneStatus));
    // A fault on the answer waits for an answer only from a device that got the request.
    for (Scripted& s : script_) {
      if (pass && s.fault.request == k && !s.spent && ActsOnAnswer(s.fault.kind)) s.armed = true;
    }
    if (pass) passing_.emplace(self, Batch{});
  }
  if (pass) toDevice(data, length);
  std::lock_guard lock(mutex_);
  if (pass) {
    auto it = passing_.find(self);
    for (auto& m : it->second) added.push_back(std::move(m));
    passing_.erase(it);
  }
  if (!added.empty()) toHost(added);
}

void CScriptedLink::ApplyToAnswer(std::vector<std::uint8_t> message, Batch& out) {
  const DeviceMessageKind kind = ParseDeviceMessage(message.data(), message.size()).kind;
  std::vector<std::size_t> armed;
  bool lost = false;
  for (std::size_t i = 0; i < script_.size(); ++i) {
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
  for (int c = 0; c < copiesNow; ++c) {
    if (heldOriginal >= 0)
      held_.push_back({message, static_cast<std::size_t>(heldOriginal)});
    else
      out.push_back(message);
  }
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
  auto it = passing_.find(std::this_thread::get_id());
  if (it != passing_.end()) {
    for (auto& m : out) it->second.push_back(std::move(m));
    return;
  }
  toHost(out);
}

void CScriptedLink::DeviceGone() {
  std::lock_guard lock(mutex_);
  held_.clear();
}

std::uint32_t CScriptedLink::Requests() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(kinds_.size());
}

std::vector<HostRequestKind> CScriptedLink::RequestKinds() const {
  std::lock_guard lock(mutex_);
  return kinds_;
}

std::vector<FiredFault> CScriptedLink::Fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

}  // namespace orva::sim
