// The whole update, through the controller's run loop, over a link that misbehaves on a script:
// every placement of one fault and of two faults over a small image in every phase (identify,
// compatibility check, update mode, restart and resume, erase, write, tag read, verify, finish), and,
// when asked for (scripts/explore), seeded random schedules of up to eight faults over the full
// image. Every run must end, never claim a success over a main region that differs from the image
// unless its faults form a known class (and never with --verify), and never send anything to another
// device on the host.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "resources/texts.h"
#include "sim/scripted_link.h"
#include "tests/support/rig.h"

namespace orva {
namespace {

using sim::FiredFault;
using sim::LinkFault;
using Kind = sim::LinkFaultKind;
using test::CTestCatalogue;
using test::Rig;

// Longest a run may take on the rig's clock before it counts as one that does not end.
constexpr double kClockBoundSeconds = 4 * 3600;
constexpr std::uint32_t kSmallImageBytes = 16 * 256;
constexpr std::uint32_t kFullImageBytes = 3145728;
// Faulty runs send more requests than a clean one: the second fault's index goes this far past the
// clean run's last request.
constexpr std::uint32_t kIndicesPastTheEnd = 8;
constexpr int kMaxRandomFaults = 8;
// A random exploration of at most this many schedules (a replay) lists each run.
constexpr std::uint64_t kListedRuns = 10;
// Discovery takes any port whose name holds the expected "ORVA T9", so another instance's device
// ("ORVA T9 (2)") beside ours makes the update refuse as "several devices" before it sends
// anything. The bystander that must never hear a request is another kind of device.
constexpr const char* kBystanderName = "Studio Synth";
// Failing schedules printed in full per shard and per finding; the rest are counted.
constexpr std::size_t kListedPerFinding = 200;

struct Scenario {
  const char* name;
  int restartsRequired;
  bool verify;
  // For the exhaustive set, in proportion to its cost: small enough that the last shard to finish
  // leaves the other core idle for a short while only.
  int shards;
};
const Scenario kScenarios[] = {
    {"InUpdateMode", 0, false, 4},
    {"InUpdateModeVerified", 0, true, 6},
    {"OneRestart", 1, false, 5},
    {"OneRestartVerified", 1, true, 7},
};

// Each run's simulated device has 3.75 MiB of flash. glibc hands memory of that size back to the
// system when it is freed, so that every run faulted in fresh pages again, which took about a third
// of the explorer's time. Its process keeps freed memory instead.
void KeepFreedMemory() {
  static const bool kKept = [] {
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
  }();
  (void)kKept;
}

// Another device's ports on the same host, which count what reaches them. Bare ports rather than a
// second simulated device: the manual clock wakes every thread that waits on it at each of its
// steps, and a second simulator would add one such thread, and 3.75 MiB of flash, to every run.
class CBystander {
 public:
  explicit CBystander(CLoopbackMidiSystem& system)
      : ports_(system.AddDevice(std::string(kBystanderName) + ":in", std::string(kBystanderName) + ":out")) {
    ports_->SetReceiver([this](const std::uint8_t*, std::size_t, bool) { ++heard_; });
  }
  ~CBystander() { ports_->SetReceiver(nullptr); }
  CBystander(const CBystander&) = delete;
  CBystander& operator=(const CBystander&) = delete;
  std::size_t Heard() const { return heard_; }

 private:
  std::shared_ptr<CLoopbackDevice> ports_;
  std::atomic<std::size_t> heard_{0};
};

// --- one run -------------------------------------------------------------------------------------

struct RunResult {
  bool ended = false;
  double seconds = 0;  // on the rig's clock
  ProcedureOutcome outcome;
  bool claimsSuccess = false;             // the outcome or the status line says the update completed
  bool flashMatches = false;              // the main region holds the image (looked at only after a success)
  std::vector<HostRequestKind> requests;  // that entered the link, in order
  std::vector<FiredFault> fired;
  std::size_t bystanderMessages = 0;
};

bool MainRegionHoldsImage(sim::CInProcessDevice& device, const std::vector<std::uint8_t>& image) {
  return device.Runner().WithModel([&](sim::CDeviceModel& m) {
    return std::equal(image.begin(), image.end(), m.Flash().begin() + sim::kMainRegionAddress);
  });
}

RunResult RunSchedule(const Scenario& scenario, const CTestCatalogue& catalogue,
                      const std::vector<LinkFault>& faults) {
  KeepFreedMemory();
  sim::SimConfig config;
  config.restartsRequired = scenario.restartsRequired;
  // A device that takes a moment to answer: an answer held back on the link then reaches the host
  // after the next request left and before that request's own answer, the order that lets a copy
  // be taken for the next request's answer.
  config.latencyMs = 1;
  Rig rig(config, catalogue);
  CBystander bystander(*rig.system);
  auto link = std::make_shared<sim::CScriptedLink>(faults);
  rig.device->SetLink(link);
  rig.controller->SetVerify(scenario.verify);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  std::optional<CUpdaterController::RunEnd> end;
  const bool returned =
      rig.OnWindowThread([&] { end = rig.controller->RunCommand(); }, {}, kClockBoundSeconds);

  RunResult r;
  r.ended = returned && end == CUpdaterController::RunEnd::kEnded;
  r.seconds = rig.Seconds();
  r.outcome = rig.controller->LastOutcome();
  r.claimsSuccess = r.outcome.kind == ProcedureOutcome::kCompleted ||
                    rig.fb.State("status") == LoadText(IDS_UPDATE_COMPLETED);
  if (r.claimsSuccess) r.flashMatches = MainRegionHoldsImage(*rig.device, catalogue.Main());
  r.requests = link->RequestKinds();
  r.fired = link->Fired();
  r.bystanderMessages = bystander.Heard();
  return r;
}

// --- what a false success without --verify may come from -----------------------------------------

bool StatusClass(DeviceMessageKind kind) {
  return kind == DeviceMessageKind::kStatusReply || kind == DeviceMessageKind::kSuccessReply ||
         kind == DeviceMessageKind::kInfoReply;
}

// A request that never reached the device, and at or before it in the same stretch (no sync between
// them) an answer of the status class that answers nothing: a stray, or the held copy of an earlier
// answer. From there to the lost request each request takes the answer of the one before; the lost
// one's own never comes, and every count balances. Only a read-back of every block tells.
bool LostRequestMetByAnUnaskedStatus(const std::vector<FiredFault>& fired,
                                     const std::vector<HostRequestKind>& requests) {
  const auto sameStretch = [&](long from, long to) {
    for (long i = from; i < to; ++i) {
      if (i >= 0 && static_cast<std::size_t>(i) < requests.size() &&
          (requests[static_cast<std::size_t>(i)] == HostRequestKind::kIdentityRequest ||
           requests[static_cast<std::size_t>(i)] == HostRequestKind::kReadMemory))
        return false;
    }
    return from <= to;
  };
  for (const FiredFault& lost : fired) {
    if (lost.fault.kind != Kind::kRequestLost) continue;
    const long k = static_cast<long>(lost.fault.request);
    for (const FiredFault& f : fired) {
      if (f.fault.kind == Kind::kStrayStatus && sameStretch(static_cast<long>(f.fault.request), k))
        return true;
      if (f.fault.kind == Kind::kAnswerRepeatedLate && StatusClass(f.answer) &&
          f.deliveredAfterRequest >= 0 && sameStretch(f.deliveredAfterRequest, k))
        return true;
    }
  }
  return false;
}

struct KnownClass {
  const char* name;
  bool (*matches)(const std::vector<FiredFault>&, const std::vector<HostRequestKind>&);
};
const KnownClass kKnownFalseSuccesses[] = {
    {"request lost + a status-class answer nobody asked for at or before it in its window",
     LostRequestMetByAnUnaskedStatus},
};

const char* RequestName(HostRequestKind kind) {
  switch (kind) {
    case HostRequestKind::kIdentityRequest:
      return "identify";
    case HostRequestKind::kCompatibilityCheck:
      return "compatibility";
    case HostRequestKind::kUpdateMode:
      return "update mode";
    case HostRequestKind::kEraseRange:
      return "erase";
    case HostRequestKind::kWriteBlock:
      return "write";
    case HostRequestKind::kReadMemory:
      return "read";
    case HostRequestKind::kFinishUpdate:
      return "finish";
    default:
      return "other";
  }
}

// Which request index is which, in runs of the same kind: "0 identify, 1 compatibility, 3-4 erase".
std::string Layout(const std::vector<HostRequestKind>& kinds) {
  std::string text;
  for (std::size_t i = 0; i < kinds.size();) {
    std::size_t j = i;
    while (j + 1 < kinds.size() && kinds[j + 1] == kinds[i]) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(i) + (j > i ? "-" + std::to_string(j) : "") + " " + RequestName(kinds[i]);
    i = j + 1;
  }
  return text;
}

// --- the figures of a set of runs -------------------------------------------------------------------

struct Tally {
  std::size_t tried = 0, sameAsFirstAlone = 0, completed = 0, failed = 0, otherOutcome = 0, notEnded = 0;
  std::map<std::string, std::size_t> knownFalseSuccesses;  // by class
  std::map<std::string, std::size_t> findings;             // what the test fails on, by finding
  std::vector<std::string> listed;
  double longestSeconds = 0;
  std::string longestSchedule;
  bool listEveryRun = false;
  // The single faults that make the update fail, by kind: "request index:text shown".
  std::map<std::string, std::string> oneFaultFailures;

  void List(const std::string& what, const std::string& schedule, const RunResult& r) {
    char line[160];
    std::snprintf(line, sizeof line,
                  " -> outcome %d, text %u, %.1f s, %zu requests, fired: ", static_cast<int>(r.outcome.kind),
                  r.outcome.textId, r.seconds, r.requests.size());
    std::vector<LinkFault> fired;
    for (const FiredFault& f : r.fired) fired.push_back(f.fault);
    listed.push_back(what + ": " + schedule + line + sim::Describe(fired));
  }
  void Finding(const std::string& what, const std::string& schedule, const RunResult& r) {
    if (findings[what]++ < kListedPerFinding) List(what, schedule, r);
  }

  void Add(const Scenario& scenario, const std::vector<LinkFault>& faults, const std::string& schedule,
           const RunResult& r) {
    ++tried;
    if (r.seconds > longestSeconds) {
      longestSeconds = r.seconds;
      longestSchedule = schedule;
    }
    if (!r.ended) {
      ++notEnded;
      Finding("did not end within the clock bound", schedule, r);
    }
    if (r.bystanderMessages != 0) Finding("sent to the bystander device", schedule, r);
    if (r.claimsSuccess) {
      ++completed;
    } else if (r.outcome.kind == ProcedureOutcome::kFailed) {
      ++failed;
      if (faults.size() == 1)
        oneFaultFailures[sim::LinkFaultName(faults[0].kind)] +=
            " " + std::to_string(faults[0].request) + ":" + std::to_string(r.outcome.textId);
    } else
      ++otherOutcome;
    if (listEveryRun) List("run", schedule, r);
    if (!r.claimsSuccess || r.flashMatches) return;
    if (scenario.verify) return Finding("false success with verify", schedule, r);
    for (const KnownClass& c : kKnownFalseSuccesses) {
      if (c.matches(r.fired, r.requests)) {
        if (knownFalseSuccesses[c.name]++ < kListedPerFinding) List("known false success", schedule, r);
        return;
      }
    }
    Finding("false success outside the known classes", schedule, r);
  }

  std::size_t FindingCount() const {
    std::size_t n = 0;
    for (const auto& [what, count] : findings) n += count;
    return n;
  }

  // One line for the CI log, then each listed finding.
  void Print(const std::string& title) const {
    std::string known;
    for (const auto& [name, count] : knownFalseSuccesses)
      known += " [" + name + ": " + std::to_string(count) + "]";
    std::string found;
    for (const auto& [what, count] : findings) found += " [" + what + ": " + std::to_string(count) + "]";
    const std::string pruned =
        sameAsFirstAlone == 0 ? ""
                              : " (and " + std::to_string(sameAsFirstAlone) +
                                    " more whose second fault lies past the end of their first fault's run)";
    std::printf(
        "explorer %s: %zu schedules run%s: %zu completed, %zu failed, %zu other, %zu not ended; known false "
        "successes:%s; findings:%s; longest %.1f s of clock (%s)\n",
        title.c_str(), tried, pruned.c_str(), completed, failed, otherOutcome, notEnded,
        known.empty() ? " none" : known.c_str(), found.empty() ? " none" : found.c_str(), longestSeconds,
        longestSchedule.c_str());
    for (const auto& [kind, which] : oneFaultFailures)
      std::printf("explorer %s: fails the update alone: %s at%s\n", title.c_str(), kind.c_str(),
                  which.c_str());
    for (const std::string& line : listed) std::printf("explorer %s: %s\n", title.c_str(), line.c_str());
    std::fflush(stdout);
  }
};

// --- every placement of one and of two faults ------------------------------------------------------

// Two faults on the same request where both can take effect: a lost or refused request has no
// answer to lose, repeat or hold back, and a lost answer none to repeat or hold back.
bool MeaningfulOnOneRequest(Kind a, Kind b) {
  if (a == b) return false;
  if (a == Kind::kStrayStatus || b == Kind::kStrayStatus) return true;
  const auto keepsRequest = [](Kind k) { return k == Kind::kRequestLost || k == Kind::kRefused; };
  if (keepsRequest(a) || keepsRequest(b)) return false;
  return a != Kind::kAnswerLost && b != Kind::kAnswerLost;
}

// The faults that go with a first fault on request i: on i itself where both can take effect, and
// on every later request up to a little past the end of the clean run.
std::vector<LinkFault> SecondFaults(LinkFault first, std::uint32_t cleanRequests) {
  std::vector<LinkFault> seconds;
  for (std::uint32_t j = first.request; j < cleanRequests + kIndicesPastTheEnd; ++j) {
    for (Kind b : sim::kAllLinkFaultKinds) {
      if (j == first.request && (b <= first.kind || !MeaningfulOnOneRequest(first.kind, b))) continue;
      seconds.push_back({b, j});
    }
  }
  return seconds;
}

struct Shard {
  const Scenario* scenario;
  int index;
};

std::vector<Shard> AllShards() {
  std::vector<Shard> shards;
  for (const Scenario& s : kScenarios) {
    for (int i = 0; i < s.shards; ++i) shards.push_back({&s, i});
  }
  return shards;
}

void PrintTo(const Shard& shard, std::ostream* os) {
  *os << shard.scenario->name << " shard " << shard.index + 1 << " of " << shard.scenario->shards;
}

std::string ShardName(const ::testing::TestParamInfo<Shard>& info) {
  return std::string(info.param.scenario->name) + "_" + std::to_string(info.param.index + 1) + "of" +
         std::to_string(info.param.scenario->shards);
}

class Explorer : public ::testing::TestWithParam<Shard> {};

TEST_P(Explorer, UpToTwoFaultsEndAndClaimNoFalseSuccess) {
  const Scenario& scenario = *GetParam().scenario;
  const CTestCatalogue catalogue(kSmallImageBytes);
  const RunResult clean = RunSchedule(scenario, catalogue, {});
  ASSERT_TRUE(clean.ended);
  ASSERT_TRUE(clean.claimsSuccess && clean.flashMatches);
  ASSERT_EQ(clean.bystanderMessages, 0u);

  // The shards take the first faults in turn; each first fault's run alone, then with each second.
  Tally tally;
  std::size_t nth = 0;
  const auto cleanRequests = static_cast<std::uint32_t>(clean.requests.size());
  for (std::uint32_t i = 0; i < cleanRequests; ++i) {
    for (Kind a : sim::kAllLinkFaultKinds) {
      if (nth++ % static_cast<std::size_t>(scenario.shards) != static_cast<std::size_t>(GetParam().index))
        continue;
      const LinkFault first{a, i};
      const RunResult alone = RunSchedule(scenario, catalogue, {first});
      tally.Add(scenario, {first}, sim::Describe({first}), alone);
      for (const LinkFault& second : SecondFaults(first, cleanRequests)) {
        // Past the last request of the run with the first fault alone, the second never fires: the
        // run would be that one again. (Not every run repeats exactly: the worker may act on an
        // answer before the receiver has evaluated what arrived with it. That one run decides.)
        if (second.request >= alone.requests.size()) {
          ++tally.sameAsFirstAlone;
          continue;
        }
        tally.Add(scenario, {first, second}, sim::Describe({first, second}),
                  RunSchedule(scenario, catalogue, {first, second}));
      }
    }
  }
  std::printf("explorer %s: clean run %.1f s of clock, requests %s\n", ShardName({GetParam(), 0}).c_str(),
              clean.seconds, Layout(clean.requests).c_str());
  tally.Print(ShardName({GetParam(), 0}));
  EXPECT_EQ(tally.FindingCount(), 0u) << "see the lines starting with \"explorer\" above";
}

INSTANTIATE_TEST_SUITE_P(Shards, Explorer, ::testing::ValuesIn(AllShards()), ShardName);

// --- seeded random schedules over the full image (scripts/explore) -----------------------------------

double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : fallback;
}

// The schedule of one seed: a scenario, and one to eight faults anywhere up to a little past the
// end of that scenario's clean run.
using CleanRequests = std::array<std::uint32_t, std::size(kScenarios)>;
std::pair<const Scenario*, std::vector<LinkFault>> RandomSchedule(std::uint64_t seed,
                                                                  const CleanRequests& cleanRequests) {
  std::mt19937_64 rng(seed);
  const std::size_t s = rng() % std::size(kScenarios);
  const int count = 1 + static_cast<int>(rng() % kMaxRandomFaults);
  std::vector<LinkFault> faults;
  for (int i = 0; i < count; ++i) {
    const Kind kind = sim::kAllLinkFaultKinds[rng() % std::size(sim::kAllLinkFaultKinds)];
    faults.push_back({kind, static_cast<std::uint32_t>(rng() % (cleanRequests[s] + kIndicesPastTheEnd))});
  }
  std::sort(faults.begin(), faults.end(),
            [](const LinkFault& a, const LinkFault& b) { return a.request < b.request; });
  return {&kScenarios[s], faults};
}

// Run by scripts/explore: ORVA_EXPLORE_MINUTES of schedules, seeds from ORVA_EXPLORE_SEED on (or
// from the time), at most ORVA_EXPLORE_RUNS of them (1 with a failing seed replays it).
TEST(ExplorerRandom, DISABLED_SeededSchedulesOverTheFullImage) {
  const double minutes = EnvNumber("ORVA_EXPLORE_MINUTES", 1);
  const auto firstSeed = static_cast<std::uint64_t>(EnvNumber(
      "ORVA_EXPLORE_SEED",
      static_cast<double>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000000)));
  const auto maxRuns = static_cast<std::uint64_t>(EnvNumber("ORVA_EXPLORE_RUNS", 1e18));
  const CTestCatalogue catalogue(kFullImageBytes);
  CleanRequests cleanRequests{};
  for (std::size_t s = 0; s < std::size(kScenarios); ++s) {
    const RunResult clean = RunSchedule(kScenarios[s], catalogue, {});
    ASSERT_TRUE(clean.ended && clean.claimsSuccess && clean.flashMatches) << kScenarios[s].name;
    cleanRequests[s] = static_cast<std::uint32_t>(clean.requests.size());
    std::printf("explorer random: %s clean run: %.1f s of clock, requests %s\n", kScenarios[s].name,
                clean.seconds, Layout(clean.requests).c_str());
  }
  std::printf("explorer random: seeds from %llu, %.1f minutes\n", static_cast<unsigned long long>(firstSeed),
              minutes);
  std::fflush(stdout);

  std::map<std::string, Tally> tallies;
  std::vector<std::uint64_t> failingSeeds;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(minutes * 60);
  for (std::uint64_t seed = firstSeed; seed - firstSeed < maxRuns && std::chrono::steady_clock::now() < end;
       ++seed) {
    const auto [scenario, faults] = RandomSchedule(seed, cleanRequests);
    Tally& tally = tallies[scenario->name];
    tally.listEveryRun = maxRuns <= kListedRuns;
    const std::size_t before = tally.FindingCount();
    tally.Add(*scenario, faults, "seed " + std::to_string(seed) + ": " + sim::Describe(faults),
              RunSchedule(*scenario, catalogue, faults));
    if (tally.FindingCount() != before) failingSeeds.push_back(seed);
  }
  std::size_t findings = 0;
  for (auto& [name, tally] : tallies) {
    tally.Print("random " + name);
    findings += tally.FindingCount();
  }
  std::string seeds;
  for (std::uint64_t s : failingSeeds) seeds += " " + std::to_string(s);
  std::printf("explorer random: failing seeds:%s\n", seeds.empty() ? " none" : seeds.c_str());
  EXPECT_EQ(findings, 0u) << "replay one with scripts/explore --replay SEED";
}

}  // namespace
}  // namespace orva
