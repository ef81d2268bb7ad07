// Faults of the scripted link (sim/scripted_link.h) placed by what they strike rather than by the
// request's index: "the second erase pass", "the Write Block of block 20", "the first Read Memory of
// the main region". A link counts requests as they pass it, and every change to the procedures
// moves those indices; a schedule written by meaning keeps its meaning. Each fault is placed on the
// run with the faults before it, so a fault that adds requests moves the later ones as it should.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/device_log.h"
#include "sim/scripted_link.h"

namespace orva::test {

// The requests that entered the link, in order, as the device logged them; a request the link kept
// from the device (lost, or refused in its place) is put back at its index as it was logged in the
// run before (its address and count are those of the request there).
using EnteredRequests = std::vector<sim::LoggedRequest>;

// The index of the request a fault strikes, chosen from the requests of the run with the faults
// placed before it; nullopt when the run has no such request.
using PickRequest = std::function<std::optional<std::size_t>(const EnteredRequests&)>;

struct PlacedFault {
  sim::LinkFaultKind kind;
  PickRequest pick;
  std::string what;  // for the failure message
};

// The nth request (from 0) of kind, optionally only those at address.
inline PickRequest NthRequest(HostRequestKind kind, int nth, std::optional<std::uint32_t> address = {}) {
  return [=](const EnteredRequests& entered) -> std::optional<std::size_t> {
    int seen = 0;
    for (std::size_t i = 0; i < entered.size(); ++i) {
      if (entered[i].kind != kind || (address && entered[i].address != *address)) continue;
      if (seen++ == nth) return i;
    }
    return std::nullopt;
  };
}

// The first request of kind after the first request of kind `after`.
inline PickRequest FirstAfter(HostRequestKind kind, HostRequestKind after) {
  return [=](const EnteredRequests& entered) -> std::optional<std::size_t> {
    bool past = false;
    for (std::size_t i = 0; i < entered.size(); ++i) {
      if (past && entered[i].kind == kind) return i;
      past = past || entered[i].kind == after;
    }
    return std::nullopt;
  };
}

// The first Read Memory at address asking for more than the 4 bytes of a version tag: a read of
// the content check, not a tag read nor a sync by reading.
inline PickRequest FirstSpanRead(std::uint32_t address) {
  return [=](const EnteredRequests& entered) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < entered.size(); ++i) {
      if (entered[i].kind == HostRequestKind::kReadMemory && entered[i].address == address &&
          entered[i].count > 4)
        return i;
    }
    return std::nullopt;
  };
}

// What a run gives the placement: the device's log and the faults that fired.
struct PlacementRun {
  std::vector<sim::LoggedRequest> deviceLog;
  std::vector<sim::FiredFault> fired;
};

// The requests that entered the link in a run: the device's log without the host's own answers,
// with the kept requests put back (as keptAs gives them, from the run before).
inline EnteredRequests Entered(const PlacementRun& run,
                               const std::map<std::uint32_t, sim::LoggedRequest>& keptAs) {
  std::map<std::uint32_t, bool> kept;
  for (const sim::FiredFault& f : run.fired) {
    if (f.fault.kind == sim::LinkFaultKind::kRequestLost || f.fault.kind == sim::LinkFaultKind::kRefused)
      kept[f.fault.request] = true;
  }
  EnteredRequests entered;
  std::size_t logged = 0;
  for (;;) {
    const auto index = static_cast<std::uint32_t>(entered.size());
    if (kept.count(index) != 0) {
      auto it = keptAs.find(index);
      entered.push_back(it != keptAs.end() ? it->second
                                           : sim::LoggedRequest{HostRequestKind::kUnknown, false, 0, 0, 0});
      continue;
    }
    while (logged < run.deviceLog.size() &&
           (run.deviceLog[logged].kind == HostRequestKind::kAcknowledge ||
            run.deviceLog[logged].kind == HostRequestKind::kHostIdentityReply ||
            run.deviceLog[logged].kind == HostRequestKind::kUnknown))
      ++logged;
    if (logged == run.deviceLog.size()) break;
    entered.push_back(run.deviceLog[logged++]);
  }
  return entered;
}

// Places each fault on the run with the faults before it: runOnce runs the update with a schedule
// and returns its log and fired faults. The schedule, or nullopt with *missing set to the fault
// whose request the run did not have.
inline std::optional<std::vector<sim::LinkFault>> PlaceFaults(
    const std::vector<PlacedFault>& placed,
    const std::function<PlacementRun(const std::vector<sim::LinkFault>&)>& runOnce, std::string* missing) {
  std::vector<sim::LinkFault> schedule;
  std::map<std::uint32_t, sim::LoggedRequest> keptAs;
  for (const PlacedFault& p : placed) {
    const EnteredRequests entered = Entered(runOnce(schedule), keptAs);
    const std::optional<std::size_t> at = p.pick(entered);
    if (!at) {
      *missing = p.what;
      return std::nullopt;
    }
    const auto index = static_cast<std::uint32_t>(*at);
    if (p.kind == sim::LinkFaultKind::kRequestLost || p.kind == sim::LinkFaultKind::kRefused)
      keptAs[index] = entered[*at];
    schedule.push_back({p.kind, index});
  }
  return schedule;
}

}  // namespace orva::test
