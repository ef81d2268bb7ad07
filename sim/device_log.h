// What the simulated device saw and did: each request with its fate, and the counts of what the
// faults struck. The model keeps them; the reports and the tests read them.
#pragma once

#include <cstdint>

#include "protocol/messages.h"
#include "sim/device_faults.h"

namespace orva::sim {

struct LoggedRequest {
  HostRequestKind kind;
  bool malformed;
  std::uint32_t address;
  std::uint32_t count;
  std::uint32_t value;
  RequestFate fate = RequestFate::kNone;
  // The held repeat of this block's acknowledgement went out ahead of this request's answer.
  std::int64_t lateRepeatOfBlock = -1;
};

struct SimStats {
  long blocksStored = 0;
  long blocksNaked = 0;
  long acksDropped = 0;
  long acksDuplicated = 0;
  long acksDelayed = 0;
  long acksRepeatedLate = 0;
  long requestsLost = 0;
  long messagesLostIn = 0;   // any request lost on the link (messageLossRate)
  long messagesLostOut = 0;  // any answer lost on the link
  long identityUnanswered = 0;
  long strayIdentityReplies = 0;
  long crcErrors = 0;
  long restarts = 0;
  long malformedRequests = 0;
};

}  // namespace orva::sim
