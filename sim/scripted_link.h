// A link between the host's ports and a simulated device that misbehaves on a script: each fault
// names the host request it strikes, counted as the requests pass the link, so that a schedule of
// faults replays exactly on a manual clock. The explorer tries every placement of a few faults
// with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/messages.h"

namespace orva::sim {

enum class LinkFaultKind : std::uint8_t {
  kRequestLost,         // the request never reaches the device
  kAnswerLost,          // its answer never reaches the host
  kAnswerRepeated,      // its answer reaches the host twice, back to back
  kAnswerRepeatedLate,  // its answer goes through, and a copy follows the host's next request
  kAnswerLate,          // its answer is held until the host's next request has passed, then follows it
  kRefused,             // the link keeps the request and answers it with Status Reply 1 itself
  kStrayStatus,         // a Status Reply 0 that nobody asked for follows the request
  // Answers of the other classes the device sends, asked for by another program on a shared port:
  kStrayIdentity,    // an Identity Reply (family 116, model 2) follows the request
  kStrayMemoryData,  // a Memory Data Reply of the boot tag's 4 bytes, its CRC right, follows the request
};
inline constexpr LinkFaultKind kAllLinkFaultKinds[] = {
    LinkFaultKind::kRequestLost,        LinkFaultKind::kAnswerLost,    LinkFaultKind::kAnswerRepeated,
    LinkFaultKind::kAnswerRepeatedLate, LinkFaultKind::kAnswerLate,    LinkFaultKind::kRefused,
    LinkFaultKind::kStrayStatus,        LinkFaultKind::kStrayIdentity, LinkFaultKind::kStrayMemoryData,
};

// A short name for reports and replays ("request-lost", "stray-status").
const char* LinkFaultName(LinkFaultKind kind);
// The kind a name from LinkFaultName stands for; nullopt for any other text.
std::optional<LinkFaultKind> LinkFaultKindNamed(std::string_view name);
// True for the kinds that add an answer nobody on this link asked for.
bool IsStray(LinkFaultKind kind);
// True for the kinds that act on an answer of the device rather than on the request.
bool ActsOnAnswer(LinkFaultKind kind);

struct LinkFault {
  LinkFaultKind kind;
  // The request it strikes: 0 is the first request that passes the link. Only messages that expect
  // an answer count; the host's Acknowledge and Host Identity Reply pass uncounted.
  std::uint32_t request;
  bool operator==(const LinkFault&) const = default;
};

// A fault that took effect, and on what.
struct FiredFault {
  LinkFault fault;
  // The answer it acted on (kind of the device's message), or the one it made up: a stray's is of
  // its kind's class, a refusal's a Status Reply. A lost request has none (Ignored).
  DeviceMessageKind answer = DeviceMessageKind::kIgnored;
  // The host request that the answer held back by kAnswerLate or kAnswerRepeatedLate followed;
  // -1 while held, and for the other kinds.
  long deliveredAfterRequest = -1;
};

// "answer-repeated-late@7, request-lost@9", or "no fault".
std::string Describe(const std::vector<LinkFault>& faults);
// The faults of a text Describe wrote; nullopt when a part of it is not "name@index".
std::optional<std::vector<LinkFault>> ParseFaults(std::string_view text);

// A request as it entered the link: its kind, and for a read, erase or block its address and count.
struct LinkedRequest {
  HostRequestKind kind = HostRequestKind::kUnknown;
  std::uint32_t address = 0;
  std::uint32_t count = 0;
};

class CScriptedLink {
 public:
  using Batch = std::vector<std::vector<std::uint8_t>>;
  using Deliver = std::function<void(const Batch&)>;

  // The boot tag's 4 bytes, which a stray Memory Data Reply carries (the device's own, as another
  // program reading the boot version would get them).
  static constexpr const char* kDefaultBootTag = "0100";

  explicit CScriptedLink(const std::vector<LinkFault>& faults, std::string_view bootTag = kDefaultBootTag);

  // A message from the host, on the host's sending thread. Passes it to the device (toDevice),
  // unless a fault keeps it; what the link itself adds goes to the host through toHost, ahead of
  // the device's own answer to this request.
  void FromHost(const std::uint8_t* data, std::size_t length,
                const std::function<void(const std::uint8_t*, std::size_t)>& toDevice, const Deliver& toHost);
  // Messages the device sends back to back, on whichever thread sends them.
  void FromDevice(Batch batch, const Deliver& toHost);
  // The device's ports went away: what the link held for the host goes with them.
  void DeviceGone();

  // Requests that entered the link so far, their kinds in order, and the requests themselves.
  std::uint32_t Requests() const;
  std::vector<HostRequestKind> RequestKinds() const;
  std::vector<LinkedRequest> RequestLog() const;
  // The faults that took effect, in the order they did.
  std::vector<FiredFault> Fired() const;

 private:
  struct Scripted {
    LinkFault fault;
    bool armed = false;  // its request reached the device; the next answer is its to act on
    bool spent = false;
  };
  struct Held {
    std::vector<std::uint8_t> message;
    std::size_t fired;  // index in fired_
  };

  static bool IsRequest(HostRequestKind kind);
  static bool IsAnswer(const std::vector<std::uint8_t>& message);
  // Under mutex_: applies the armed faults to one message from the device, appending what goes on.
  void ApplyToAnswer(std::vector<std::uint8_t> message, Batch& out);
  // Under mutex_: fires the fault at index i of script_ and records it.
  std::size_t Fire(std::size_t i, DeviceMessageKind answer);

  // Under mutex_: fires the strays placed on request k, appending what they send.
  void AddStrays(std::uint32_t k, Batch& added);

  const std::vector<std::uint8_t> strayIdentity_, strayMemoryData_;
  mutable std::mutex mutex_;
  std::vector<Scripted> script_;
  std::vector<FiredFault> fired_;
  std::vector<Held> held_;  // for the host, after its next request
  std::vector<LinkedRequest> requests_;
  // Threads now passing a request to the device, and the device's messages each of them brought
  // back meanwhile: they reach the host after what the link adds to that request.
  std::map<std::thread::id, Batch> passing_;
};

}  // namespace orva::sim
