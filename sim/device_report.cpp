/*
 * Turns a device model and its MIDI counters into one JSON report. DeviceReport tallies the
 * model's request log, adds the model's own statistics and digests the flash in two parts;
 * AddWhereFaultsStruck then walks the same log again to place the faults by block. The model is
 * read by reference and no lock is taken here, so the caller must keep it from changing until the
 * report is built.
 */
#include "sim/device_report.h"

#include <cstdio>
#include <map>

#include "midi/counters_json.h"
#include "protocol/sha256.h"

namespace orva::sim {
namespace {

using Json = nlohmann::json;

// These names become keys of "requests" and values of "ahead_of", so changing one changes the
// report's format. Kinds without a case share "unknown", and their counts merge.
const char* KindName(HostRequestKind k) {
  switch (k) {
    case HostRequestKind::kIdentityRequest:
      return "identity_request";
    case HostRequestKind::kHostIdentityReply:
      return "host_identity_reply";
    case HostRequestKind::kAcknowledge:
      return "acknowledge";
    case HostRequestKind::kUpdateMode:
      return "update_mode";
    case HostRequestKind::kWriteBlock:
      return "write_block";
    case HostRequestKind::kFinishUpdate:
      return "finish_update";
    case HostRequestKind::kEraseRange:
      return "erase_range";
    case HostRequestKind::kCompatibilityCheck:
      return "compatibility_check";
    case HostRequestKind::kReadMemory:
      return "read_memory";
    default:
      return "unknown";
  }
}

// The key of "fault_blocks" that lists the Write Blocks a fault struck; null for the fates that are
// no fault's.
const char* FaultBlocksKey(RequestFate fate) {
  switch (fate) {
    case RequestFate::kRefused:
      return "naked";
    case RequestFate::kAckDropped:
      return "acks_dropped";
    case RequestFate::kAckDoubled:
      return "acks_duplicated";
    case RequestFate::kAckLate:
      return "acks_late";
    case RequestFate::kAckRepeatedLate:
      return "acks_repeated_late";
    case RequestFate::kLost:
      return "requests_lost";
    default:
      return nullptr;
  }
}

std::string Printable(const std::string& tag) {
  std::string out;
  // Unsigned, so that a byte such as 0xFF prints as \xFF and not as a sign-extended negative
  // number. Escaping it also keeps invalid UTF-8 out of the JSON, which the library refuses to
  // write by default.
  for (unsigned char c : tag) {
    char buf[8];
    if (c >= 0x20 && c < 0x7F)
      out += static_cast<char>(c);
    else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Blocks count from the start of the main region, and the division rounds down: kMainRegionAddress
// + kBlockBytes + 5 is block 1. The comparison comes first because the unsigned subtraction would
// wrap for a lower address.
long BlockOf(std::uint32_t address) {
  return address >= kMainRegionAddress ? static_cast<long>((address - kMainRegionAddress) / kBlockBytes)
                                       : -1L;
}

// Which blocks each fault struck, so a report can say what happened where; a late repeat also
// names the request it went out ahead of.
void AddWhereFaultsStruck(const std::vector<LoggedRequest>& log, Json& report) {
  Json faultBlocks = Json::object();
  // Made up front so that a fault which never struck shows as an empty list instead of a missing
  // key. A new key in FaultBlocksKey belongs here too.
  for (const char* key :
       {"acks_dropped", "naked", "acks_duplicated", "acks_late", "requests_lost", "acks_repeated_late"})
    faultBlocks[key] = Json::array();
  Json lateRepeats = Json::array();
  for (const auto& r : log) {
    const char* key = FaultBlocksKey(r.fate);
    if (r.kind == HostRequestKind::kWriteBlock && key != nullptr)
      faultBlocks[key].push_back(BlockOf(r.address));
    // Independent of the test above, so one request can enter both lists. If block 7's repeat went
    // out ahead of Write Block 8, the entry has block 7, ahead_of "write_block" and ahead_of_block
    // 8.
    if (r.lateRepeatOfBlock >= 0) {
      Json ahead = {{"block", r.lateRepeatOfBlock}, {"ahead_of", KindName(r.kind)}};
      if (r.kind == HostRequestKind::kWriteBlock) ahead["ahead_of_block"] = BlockOf(r.address);
      lateRepeats.push_back(ahead);
    }
  }
  report["fault_blocks"] = faultBlocks;
  report["late_repeats"] = lateRepeats;
}

Json BlockCounts(const SimStats& s) {
  return {{"stored", s.blocksStored},        {"naked", s.blocksNaked},
          {"acks_dropped", s.acksDropped},   {"acks_duplicated", s.acksDuplicated},
          {"acks_late", s.acksDelayed},      {"acks_repeated_late", s.acksRepeatedLate},
          {"requests_lost", s.requestsLost}, {"stray_identity_replies", s.strayIdentityReplies},
          {"crc_errors", s.crcErrors}};
}

}  // namespace

Json DeviceReport(const std::string& name, const CDeviceModel& model, const MidiLinkCounters& midi) {
  const auto& flash = model.Flash();
  std::map<std::string, long> requests;
  long malformed = 0;
  for (const auto& r : model.Log()) {
    ++requests[KindName(r.kind)];
    // A malformed request is also counted under its kind, so this number is part of
    // requests_total, not an addition to it.
    malformed += r.malformed ? 1 : 0;
  }
  const SimStats& s = model.Stats();
  Json report = {
      {"name", name},
      {"requests", requests},
      {"requests_total", model.Log().size()},
      {"malformed_requests", malformed},
      {"midi", CountersJson(midi)},
      {"blocks", BlockCounts(s)},
      {"identity_requests_unanswered", s.identityUnanswered},
      {"messages_lost", {{"to_device", s.messagesLostIn}, {"to_host", s.messagesLostOut}}},
      {"restarts", s.restarts},
      {"boot_sha256", Sha256Hex(flash.data(), kMainRegionAddress)},
      {"main_sha256", Sha256Hex(flash.data() + kMainRegionAddress, kFlashBytes - kMainRegionAddress)},
      {"boot_tag", Printable(model.Tag(kBootTagAddress))},
      {"main_tag", Printable(model.Tag(kMainTagAddress))},
  };
  AddWhereFaultsStruck(model.Log(), report);
  return report;
}

}  // namespace orva::sim
