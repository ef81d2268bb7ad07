// The whole update, through the controller's run loop, over a link that misbehaves on a script:
// every placement of up to two faults over a small image in every phase (identify, compatibility
// check, update mode, restart and resume, erase, write, tag read, read-back, finish), on images that
// repeat themselves and one that does not, against devices that answer Identity Requests in update
// mode, never do, or miss one; and, when asked for (scripts/explore), every placement of three faults
// over a short image and seeded random schedules of up to eight faults over the full image. Every run
// must end, never claim a success over a main region that differs from the image (without the
// read-back, unless its faults form the known class), and never send anything to another device on
// the host.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "resources/texts.h"
#include "sim/scripted_link.h"
#include "tests/support/rig.h"

namespace orva {
namespace {

using sim::FiredFault;
using sim::LinkedRequest;
using sim::LinkFault;
using Kind = sim::LinkFaultKind;
using test::CTestCatalogue;
using test::ImageFill;
using test::Rig;

// Longest a run may take on the rig's clock before it counts as one that does not end.
constexpr double kClockBoundSeconds = 4 * 3600;
constexpr std::uint32_t kBlockBytes = 256;
// Every placement of two faults: one run of 8 blocks and one stretch of the read-back. A shift by
// one needs two blocks, not sixteen; 16 blocks cost 2.4 times as much (scripts/explore --schedule
// runs one schedule over any size).
constexpr std::uint32_t kSmallImageBlocks = 8;
// Every placement of three faults: a window of two blocks, so that an answer can shift by one in it.
constexpr std::uint32_t kShortImageBlocks = 2;
constexpr std::uint32_t kFullImageBlocks = 12288;
// Faulty runs send more requests than a clean one: a later fault's index goes this far past the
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

// --- what a run is made of -----------------------------------------------------------------------

// How the device treats Identity Requests in update mode, the updater's sync.
enum class Device : std::uint8_t {
  kAnswers,    // answers every one
  kSilent,     // answers none
  kMissesOne,  // leaves the first one unanswered, answers the others
};
constexpr Device kAllDevices[] = {Device::kAnswers, Device::kSilent, Device::kMissesOne};
constexpr ImageFill kAllFills[] = {ImageFill::kRandom, ImageFill::kRuns, ImageFill::kRepeats};

const char* FillName(ImageFill fill) {
  switch (fill) {
    case ImageFill::kRandom:
      return "Random";
    case ImageFill::kRuns:
      return "Runs";
    case ImageFill::kRepeats:
      return "Repeats";
  }
  return "?";
}

const char* DeviceName(Device device) {
  switch (device) {
    case Device::kAnswers:
      return "Answers";
    case Device::kSilent:
      return "Silent";
    case Device::kMissesOne:
      return "MissesOne";
  }
  return "?";
}

struct Scenario {
  ImageFill fill;
  Device device;
  bool verify;  // the read-back, set on every run rather than left to the updater's default
  int restartsRequired;

  // "Random_Answers_Verified", "Runs_Silent_OneRestart_Unverified": a test name's part, and what a
  // replay names.
  std::string Name() const {
    return std::string(FillName(fill)) + "_" + DeviceName(device) +
           (restartsRequired > 0 ? "_OneRestart" : "") + (verify ? "_Verified" : "_Unverified");
  }
};

// Every scenario a replay can name: each image, device, read-back and restart.
std::vector<Scenario> EveryScenario() {
  std::vector<Scenario> all;
  for (ImageFill fill : kAllFills) {
    for (Device device : kAllDevices) {
      for (int restarts = 0; restarts <= 1; ++restarts) {
        for (bool verify : {true, false}) all.push_back({fill, device, verify, restarts});
      }
    }
  }
  return all;
}

std::optional<Scenario> ScenarioNamed(std::string_view name) {
  for (const Scenario& s : EveryScenario()) {
    if (s.Name() == name) return s;
  }
  return std::nullopt;
}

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

// The images of one size, one per fill, made once: the full image takes a while.
const CTestCatalogue& Catalogue(ImageFill fill, std::uint32_t blocks) {
  static std::mutex mutex;
  static std::map<std::pair<ImageFill, std::uint32_t>, std::unique_ptr<CTestCatalogue>> made;
  std::lock_guard lock(mutex);
  auto& c = made[{fill, blocks}];
  if (!c) c = std::make_unique<CTestCatalogue>(CTestCatalogue::Filled(blocks * kBlockBytes, fill));
  return *c;
}

// What the main region holds before the update: an older firmware, no byte of it 0x00 or 0xFF, so
// that a block never written differs from every image, erased or not, and one written over flash
// never erased (which holds the AND of both) differs wherever the image has a bit this one lacks.
std::uint8_t OlderFirmwareByte(std::size_t i) { return static_cast<std::uint8_t>(0x5A + i % 64); }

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
  bool claimsSuccess = false;  // the outcome or the status line says the update completed
  bool flashMatches = false;   // the main region holds the image (looked at only after a success)
  std::vector<std::uint32_t> differingBlocks;  // of the image, after a success that is false
  std::vector<LinkedRequest> requests;         // that entered the link, in order
  std::vector<FiredFault> fired;
  std::size_t bystanderMessages = 0;
};

sim::SimConfig DeviceConfig(const Scenario& scenario) {
  sim::SimConfig config;
  config.restartsRequired = scenario.restartsRequired;
  // A device that takes a moment to answer: an answer held back on the link then reaches the host
  // after the next request left and before that request's own answer, the order that lets a copy
  // be taken for the next request's answer.
  config.latencyMs = 1;
  config.noIdentityInUpdateMode = scenario.device == Device::kSilent;
  config.identityUnansweredInUpdateMode = scenario.device == Device::kMissesOne ? 1 : 0;
  return config;
}

RunResult RunSchedule(const Scenario& scenario, const CTestCatalogue& catalogue,
                      const std::vector<LinkFault>& faults) {
  KeepFreedMemory();
  const sim::SimConfig config = DeviceConfig(scenario);
  Rig rig(config, catalogue);
  // The receiver's wait for a message is no step of the clock: a run's steps are then those of the
  // update's own waits, the device's answers and its restart. It changes no run but one that does
  // not end, which is then seen as soon as nothing is left to happen.
  rig.controller->Context().inPort.WaitWithoutLimitOnManualClock();
  const std::vector<std::uint8_t>& image = catalogue.Main();
  rig.device->Runner().WithModel([&](sim::CDeviceModel& m) {
    const auto region = m.MutableFlash().begin() + sim::kMainRegionAddress;
    for (std::size_t i = 0; i < image.size(); ++i)
      region[static_cast<std::ptrdiff_t>(i)] = OlderFirmwareByte(i);
  });
  CBystander bystander(*rig.system);
  auto link = std::make_shared<sim::CScriptedLink>(faults, config.bootTag);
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
  if (r.claimsSuccess) {
    rig.device->Runner().WithModel([&](sim::CDeviceModel& m) {
      const auto region = m.Flash().begin() + sim::kMainRegionAddress;
      r.flashMatches = std::equal(image.begin(), image.end(), region);
      for (std::size_t at = 0; !r.flashMatches && at < image.size(); at += kBlockBytes) {
        const auto from = static_cast<std::ptrdiff_t>(at);
        const auto to = static_cast<std::ptrdiff_t>(std::min<std::size_t>(at + kBlockBytes, image.size()));
        if (!std::equal(image.begin() + from, image.begin() + to, region + from))
          r.differingBlocks.push_back(static_cast<std::uint32_t>(at / kBlockBytes));
      }
    });
  }
  r.requests = link->RequestLog();
  r.fired = link->Fired();
  r.bystanderMessages = bystander.Heard();
  return r;
}

// --- what a false success without the read-back may come from ----------------------------------

// The classes of answer: each request waits for one of them, and only an answer of its class can
// be taken for its own.
enum class AnswerKind : std::uint8_t { kStatus, kIdentity, kMemoryData, kNone };

AnswerKind AnswerOf(HostRequestKind kind) {
  switch (kind) {
    case HostRequestKind::kIdentityRequest:
      return AnswerKind::kIdentity;
    case HostRequestKind::kReadMemory:
      return AnswerKind::kMemoryData;
    default:
      return AnswerKind::kStatus;
  }
}

AnswerKind ClassOf(DeviceMessageKind kind) {
  switch (kind) {
    case DeviceMessageKind::kStatusReply:
    case DeviceMessageKind::kSuccessReply:
    case DeviceMessageKind::kInfoReply:
      return AnswerKind::kStatus;
    case DeviceMessageKind::kIdentityReply:
      return AnswerKind::kIdentity;
    case DeviceMessageKind::kMemoryDataReply:
      return AnswerKind::kMemoryData;
    default:
      return AnswerKind::kNone;
  }
}

// A request that closes a stretch: an Identity Request, or the read of the device's boot tag that
// stands in for it at a device silent to Identity Requests.
bool IsSync(const LinkedRequest& r) {
  return r.kind == HostRequestKind::kIdentityRequest ||
         (r.kind == HostRequestKind::kReadMemory && r.address == sim::kBootTagAddress && r.count == 4);
}

// Requests j and k (j at or before k) are in the same stretch: no sync closes one between them.
bool SameStretch(const std::vector<LinkedRequest>& requests, long j, long k) {
  if (j < 0 || j > k) return false;
  for (long i = j; i < k; ++i) {
    if (static_cast<std::size_t>(i) < requests.size() && IsSync(requests[static_cast<std::size_t>(i)]))
      return false;
  }
  return true;
}

// A request that never reached the device, and at or before it in the same stretch an answer of its
// own class that answers nothing on this link: a stray, or the held copy of an earlier answer. From
// there to the lost request each request takes the answer of the one before; the lost one's own never
// comes, and every count balances. Only a read-back of every block tells.
bool LostRequestMetByAnUnaskedAnswerOfItsClass(const std::vector<FiredFault>& fired,
                                               const std::vector<LinkedRequest>& requests) {
  for (const FiredFault& lost : fired) {
    if (lost.fault.kind != Kind::kRequestLost || lost.fault.request >= requests.size()) continue;
    const long k = static_cast<long>(lost.fault.request);
    const AnswerKind wanted = AnswerOf(requests[lost.fault.request].kind);
    for (const FiredFault& f : fired) {
      if (ClassOf(f.answer) != wanted) continue;
      if (sim::IsStray(f.fault.kind) && SameStretch(requests, static_cast<long>(f.fault.request), k))
        return true;
      if (f.fault.kind == Kind::kAnswerRepeatedLate && SameStretch(requests, f.deliveredAfterRequest, k))
        return true;
    }
  }
  return false;
}

struct KnownClass {
  const char* name;
  bool (*matches)(const std::vector<FiredFault>&, const std::vector<LinkedRequest>&);
};
const KnownClass kKnownFalseSuccesses[] = {
    {"request lost + an answer of its class nobody asked for at or before it in its stretch",
     LostRequestMetByAnUnaskedAnswerOfItsClass},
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
std::string Layout(const std::vector<LinkedRequest>& requests) {
  std::string text;
  for (std::size_t i = 0; i < requests.size();) {
    std::size_t j = i;
    while (j + 1 < requests.size() && requests[j + 1].kind == requests[i].kind) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(i) + (j > i ? "-" + std::to_string(j) : "") + " " + RequestName(requests[i].kind);
    i = j + 1;
  }
  return text;
}

// What names one schedule for a replay (scripts/explore --schedule): "Random_Answers_Verified/16:
// answer-repeated-late@7, request-lost@9".
std::string ScheduleName(const Scenario& scenario, std::uint32_t blocks,
                         const std::vector<LinkFault>& faults) {
  return scenario.Name() + "/" + std::to_string(blocks) + ": " + sim::Describe(faults);
}

// --- the figures of a set of runs -------------------------------------------------------------------

struct Tally {
  std::size_t tried = 0, pruned = 0, completed = 0, failed = 0, otherOutcome = 0, notEnded = 0;
  std::size_t falseSuccesses = 0;                          // known or not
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
    std::string fired;
    for (const FiredFault& f : r.fired) {
      fired += (fired.empty() ? "" : ", ") + sim::Describe({f.fault});
      // Where an answer held on the link went: "(after 31)", or "(held)" when no request followed.
      if (f.fault.kind == Kind::kAnswerLate || f.fault.kind == Kind::kAnswerRepeatedLate)
        fired += f.deliveredAfterRequest >= 0 ? " (after " + std::to_string(f.deliveredAfterRequest) + ")"
                                              : " (held)";
    }
    std::string blocks;
    for (std::uint32_t b : r.differingBlocks) blocks += " " + std::to_string(b);
    listed.push_back(what + ": " + schedule + line + (fired.empty() ? "none" : fired) +
                     (blocks.empty() ? "" : "; blocks that differ:" + blocks));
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
      Finding("did not end", schedule, r);
    }
    if (r.bystanderMessages != 0) Finding("sent to the bystander device", schedule, r);
    if (r.claimsSuccess) {
      ++completed;
    } else if (r.outcome.kind == ProcedureOutcome::kFailed) {
      ++failed;
      if (faults.size() == 1)
        oneFaultFailures[sim::LinkFaultName(faults[0].kind)] +=
            " " + std::to_string(faults[0].request) + ":" + std::to_string(r.outcome.textId);
    } else {
      ++otherOutcome;
    }
    if (listEveryRun) List("run", schedule, r);
    if (!r.claimsSuccess || r.flashMatches) return;
    ++falseSuccesses;
    if (scenario.verify) return Finding("false success with the read-back", schedule, r);
    for (const KnownClass& c : kKnownFalseSuccesses) {
      if (c.matches(r.fired, r.requests)) {
        if (knownFalseSuccesses[c.name]++ < kListedPerFinding) List("known false success", schedule, r);
        return;
      }
    }
    Finding("false success outside the known class", schedule, r);
  }

  void Merge(const Tally& other) {
    tried += other.tried;
    pruned += other.pruned;
    completed += other.completed;
    failed += other.failed;
    otherOutcome += other.otherOutcome;
    notEnded += other.notEnded;
    falseSuccesses += other.falseSuccesses;
    for (const auto& [what, n] : other.knownFalseSuccesses) knownFalseSuccesses[what] += n;
    for (const auto& [what, n] : other.findings) findings[what] += n;
  }

  std::size_t KnownCount() const {
    std::size_t n = 0;
    for (const auto& [what, count] : knownFalseSuccesses) n += count;
    return n;
  }
  std::size_t FindingCount() const {
    std::size_t n = 0;
    for (const auto& [what, count] : findings) n += count;
    return n;
  }

  // One line for the CI log (scripts/explore --figures sums them over the shards), then each listed
  // finding.
  void Print(const std::string& title) const {
    std::string known;
    for (const auto& [name, count] : knownFalseSuccesses)
      known += " [" + name + ": " + std::to_string(count) + "]";
    std::string found;
    for (const auto& [what, count] : findings) found += " [" + what + ": " + std::to_string(count) + "]";
    std::printf(
        "explorer %s: %zu schedules run (and %zu more whose last fault lies past the end of the run without "
        "it): %zu completed, %zu failed, %zu other, %zu not ended; false successes %zu, %zu of the known "
        "class; known false successes:%s; findings:%s; longest %.1f s of clock (%s)\n",
        title.c_str(), tried, pruned, completed, failed, otherOutcome, notEnded, falseSuccesses, KnownCount(),
        known.empty() ? " none" : known.c_str(), found.empty() ? " none" : found.c_str(), longestSeconds,
        longestSchedule.c_str());
    for (const auto& [kind, which] : oneFaultFailures)
      std::printf("explorer %s: fails the update alone: %s at%s\n", title.c_str(), kind.c_str(),
                  which.c_str());
    for (const std::string& line : listed) std::printf("explorer %s: %s\n", title.c_str(), line.c_str());
    std::fflush(stdout);
  }
};

// The table of what this process ran, a row per scenario and number of faults, printed as it ends:
// schedules run, how they ended, and the false successes with and without the read-back.
class CFigures {
 public:
  static CFigures& Of() {
    static CFigures figures;
    return figures;
  }
  void Add(const std::string& row, const Tally& tally) {
    std::lock_guard lock(mutex_);
    rows_[row].Merge(tally);
  }
  void Print() const {
    std::lock_guard lock(mutex_);
    if (rows_.empty()) return;
    std::printf("explorer table: %-64s %9s %9s %7s %9s %15s %6s\n", "image, device, read-back, faults", "run",
                "completed", "failed", "not ended", "false successes", "known");
    for (const auto& [row, t] : rows_) {
      std::printf("explorer table: %-64s %9zu %9zu %7zu %9zu %15zu %6zu\n", row.c_str(), t.tried, t.completed,
                  t.failed, t.notEnded, t.falseSuccesses, t.KnownCount());
    }
    std::fflush(stdout);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Tally> rows_;
};

class CPrintFigures : public ::testing::Environment {
 public:
  void TearDown() override { CFigures::Of().Print(); }
};
const auto* const kFiguresAtTheEnd = ::testing::AddGlobalTestEnvironment(new CPrintFigures);

std::string Row(const Scenario& scenario, std::uint32_t blocks, std::size_t faults) {
  return scenario.Name() + ", " + std::to_string(blocks) + " blocks, " + std::to_string(faults) + " faults";
}

// --- every placement of a few faults --------------------------------------------------------------

// Two faults on the same request where both can take effect: a lost or refused request has no
// answer to lose, repeat or hold back, and a lost answer none to repeat or hold back. A stray goes
// with anything.
bool MeaningfulOnOneRequest(Kind a, Kind b) {
  if (a == b) return false;
  if (sim::IsStray(a) || sim::IsStray(b)) return true;
  const auto keepsRequest = [](Kind k) { return k == Kind::kRequestLost || k == Kind::kRefused; };
  if (keepsRequest(a) || keepsRequest(b)) return false;
  return a != Kind::kAnswerLost && b != Kind::kAnswerLost;
}

// A set explored in shards: every placement of up to `faults` faults in one scenario over an image
// of `blocks` blocks.
struct ExploredSet {
  Scenario scenario;
  std::uint32_t blocks;
  int faults;
  // In CI, in proportion to its cost: small enough that the last shard to finish leaves the other
  // core idle for a short while only. On demand, the caller's.
  int shards;
};

struct Shard {
  const ExploredSet* set;
  int index;
};

// Places the faults after `placed` (each at or after the last of them, ordered by kind on one
// request), runs each schedule, and goes deeper until the set's number of faults.
class CPlacements {
 public:
  CPlacements(const ExploredSet& set, std::uint32_t cleanRequests, Tally& tally)
      : set_(set),
        catalogue_(Catalogue(set.scenario.fill, set.blocks)),
        cleanRequests_(cleanRequests),
        tally_(tally) {}

  // The first faults whose turn it is in share `index` of `shards`, each with everything placed
  // after it.
  void Explore(int index, int shards) {
    std::size_t nth = 0;
    for (std::uint32_t i = 0; i < cleanRequests_; ++i) {
      for (Kind a : sim::kAllLinkFaultKinds) {
        if (nth++ % static_cast<std::size_t>(shards) != static_cast<std::size_t>(index)) continue;
        Run({{a, i}});
      }
    }
  }

 private:
  void Run(const std::vector<LinkFault>& faults) {
    const RunResult r = RunSchedule(set_.scenario, catalogue_, faults);
    tally_.Add(set_.scenario, faults, ScheduleName(set_.scenario, set_.blocks, faults), r);
    if (static_cast<int>(faults.size()) == set_.faults) return;
    const LinkFault last = faults.back();
    std::vector<LinkFault> next = faults;
    next.emplace_back();
    for (std::uint32_t j = last.request; j < cleanRequests_ + kIndicesPastTheEnd; ++j) {
      for (Kind b : sim::kAllLinkFaultKinds) {
        if (!Fits(faults, {b, j})) continue;
        // Past the last request of the run without it, a fault never fires: the run would be that
        // one again. (Not every run repeats exactly: the worker may act on an answer before the
        // receiver has evaluated what arrived with it. That one run decides.)
        if (j >= r.requests.size()) {
          ++tally_.pruned;
          continue;
        }
        next.back() = {b, j};
        Run(next);
      }
    }
  }

  // A fault on a request that already has some: after them in the order of kinds, and meaningful
  // with each.
  static bool Fits(const std::vector<LinkFault>& placed, LinkFault f) {
    for (const LinkFault& p : placed) {
      if (p.request == f.request && (f.kind <= p.kind || !MeaningfulOnOneRequest(p.kind, f.kind)))
        return false;
    }
    return true;
  }

  const ExploredSet& set_;
  const CTestCatalogue& catalogue_;
  const std::uint32_t cleanRequests_;
  Tally& tally_;
};

// With the read-back, no false success at all: every image on every device. Without it, the known
// class only: the image whose blocks all differ, on every device. And a device that asks for one
// restart. CI runs the sets of kPairs, each image on the device that syncs by reading (its syncs are
// of the reads' class, where a repeating image could matter most) and every device on the random
// image; scripts/explore --pairs runs these and kMorePairs, the rest of the product.
const ExploredSet kPairs[] = {
    {{ImageFill::kRandom, Device::kAnswers, true, 0}, kSmallImageBlocks, 2, 6},
    {{ImageFill::kRandom, Device::kSilent, true, 0}, kSmallImageBlocks, 2, 6},
    {{ImageFill::kRuns, Device::kSilent, true, 0}, kSmallImageBlocks, 2, 6},
    {{ImageFill::kRepeats, Device::kSilent, true, 0}, kSmallImageBlocks, 2, 6},
    {{ImageFill::kRandom, Device::kMissesOne, true, 0}, kSmallImageBlocks, 2, 6},
    {{ImageFill::kRandom, Device::kAnswers, false, 0}, kSmallImageBlocks, 2, 6},
    {{ImageFill::kRandom, Device::kAnswers, true, 1}, kSmallImageBlocks, 2, 6},
};
const ExploredSet kMorePairs[] = {
    {{ImageFill::kRuns, Device::kAnswers, true, 0}, kSmallImageBlocks, 2, 6},
    {{ImageFill::kRepeats, Device::kAnswers, true, 0}, kSmallImageBlocks, 2, 6},
    {{ImageFill::kRuns, Device::kMissesOne, true, 0}, kSmallImageBlocks, 2, 6},
    {{ImageFill::kRepeats, Device::kMissesOne, true, 0}, kSmallImageBlocks, 2, 6},
    {{ImageFill::kRandom, Device::kSilent, false, 0}, kSmallImageBlocks, 2, 6},
    {{ImageFill::kRandom, Device::kMissesOne, false, 0}, kSmallImageBlocks, 2, 6},
};

// Every placement of three faults, on demand (scripts/explore --triples): far too many runs for CI.
// An image of two blocks, so that an answer can still shift by one in a window and in a read-back
// of two spans once they halve.
const ExploredSet kTriples[] = {
    {{ImageFill::kRepeats, Device::kAnswers, true, 0}, kShortImageBlocks, 3, 1},
    {{ImageFill::kRepeats, Device::kSilent, true, 0}, kShortImageBlocks, 3, 1},
    {{ImageFill::kRepeats, Device::kMissesOne, true, 0}, kShortImageBlocks, 3, 1},
    {{ImageFill::kRandom, Device::kAnswers, false, 0}, kShortImageBlocks, 3, 1},
};

std::string ShardName(const ExploredSet& set, int index, int shards) {
  return set.scenario.Name() + (set.faults == 2 ? "" : "_" + std::to_string(set.faults) + "faults") + "_" +
         std::to_string(index + 1) + "of" + std::to_string(shards);
}
std::string ShardName(const Shard& shard) { return ShardName(*shard.set, shard.index, shard.set->shards); }

void PrintTo(const Shard& shard, std::ostream* os) { *os << ShardName(shard); }

std::string ShardParamName(const ::testing::TestParamInfo<Shard>& shard) { return ShardName(shard.param); }

// The share `index` of `shards` of a set: the first faults in turn, each with everything after it.
void ExploreShard(const ExploredSet& set, int index, int shards) {
  const RunResult clean = RunSchedule(set.scenario, Catalogue(set.scenario.fill, set.blocks), {});
  ASSERT_TRUE(clean.ended);
  ASSERT_TRUE(clean.claimsSuccess && clean.flashMatches);
  ASSERT_EQ(clean.bystanderMessages, 0u);
  Tally tally;
  CPlacements(set, static_cast<std::uint32_t>(clean.requests.size()), tally).Explore(index, shards);
  const std::string title = ShardName(set, index, shards);
  std::printf("explorer %s: clean run %.1f s of clock, requests %s\n", title.c_str(), clean.seconds,
              Layout(clean.requests).c_str());
  tally.Print(title);
  CFigures::Of().Add(Row(set.scenario, set.blocks, static_cast<std::size_t>(set.faults)), tally);
  EXPECT_EQ(tally.FindingCount(), 0u) << "see the lines starting with \"explorer\" above";
}

template <std::size_t N>
std::vector<Shard> ShardsOf(const ExploredSet (&sets)[N]) {
  std::vector<Shard> shards;
  for (const ExploredSet& s : sets) {
    for (int i = 0; i < s.shards; ++i) shards.push_back({&s, i});
  }
  return shards;
}

class Explorer : public ::testing::TestWithParam<Shard> {};

TEST_P(Explorer, UpToTwoFaultsEndAndClaimNoFalseSuccess) {
  ExploreShard(*GetParam().set, GetParam().index, GetParam().set->shards);
}

INSTANTIATE_TEST_SUITE_P(Shards, Explorer, ::testing::ValuesIn(ShardsOf(kPairs)), ShardParamName);

// The rest of the pairs, on demand (scripts/explore --pairs).
class ExplorerMore : public ::testing::TestWithParam<Shard> {};

TEST_P(ExplorerMore, DISABLED_UpToTwoFaultsEndAndClaimNoFalseSuccess) {
  ExploreShard(*GetParam().set, GetParam().index, GetParam().set->shards);
}

INSTANTIATE_TEST_SUITE_P(Shards, ExplorerMore, ::testing::ValuesIn(ShardsOf(kMorePairs)), ShardParamName);

std::string EnvText(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? text : "";
}

double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : fallback;
}

// Run by scripts/explore --triples: of each set (or of the one ORVA_EXPLORE_SET names), the share
// ORVA_EXPLORE_SHARD ("2/8": the second of eight; all of it by default).
TEST(ExplorerTriples, DISABLED_UpToThreeFaultsEndAndClaimNoFalseSuccess) {
  const std::string named = EnvText("ORVA_EXPLORE_SET");
  const std::string shardText = EnvText("ORVA_EXPLORE_SHARD");
  int index = 1;
  int shards = 1;
  if (!shardText.empty()) {
    ASSERT_EQ(std::sscanf(shardText.c_str(), "%d/%d", &index, &shards), 2) << shardText;
  }
  ASSERT_TRUE(index >= 1 && index <= shards) << "ORVA_EXPLORE_SHARD " << shardText;
  bool any = false;
  for (const ExploredSet& set : kTriples) {
    if (!named.empty() && set.scenario.Name() != named) continue;
    any = true;
    ExploreShard(set, index - 1, shards);
  }
  EXPECT_TRUE(any) << "no set of three faults is named " << named;
}

// --- seeded random schedules over the full image, and replays (scripts/explore) ---------------------

// The requests of each scenario's clean run over the full image, made when a schedule first needs them.
class CCleanRuns {
 public:
  const std::vector<LinkedRequest>& Requests(const Scenario& scenario) {
    auto it = requests_.find(scenario.Name());
    if (it != requests_.end()) return it->second;
    const RunResult clean = RunSchedule(scenario, Catalogue(scenario.fill, kFullImageBlocks), {});
    EXPECT_TRUE(clean.ended && clean.claimsSuccess && clean.flashMatches) << scenario.Name();
    std::printf("explorer random: %s clean run: %.1f s of clock, requests %s\n", scenario.Name().c_str(),
                clean.seconds, Layout(clean.requests).c_str());
    std::fflush(stdout);
    return requests_[scenario.Name()] = clean.requests;
  }

 private:
  std::map<std::string, std::vector<LinkedRequest>> requests_;
};

// Faults that hide each other lie close together: in one stretch, or in the write of some blocks and
// the read-back of the same blocks. Spread over the 13,000 requests of the full image they almost
// never meet, so a seed places them in one of three ways: anywhere, near one place of the clean run,
// or near the write of a block and near the read that covers it.
enum class Placement : std::uint8_t { kAnywhere, kNearOnePlace, kNearAWriteAndItsRead };
// Requests either side of a place: more than a window of blocks or of reads and its sync.
constexpr std::uint32_t kNearRequests = 24;

std::uint32_t Near(std::mt19937_64& rng, std::uint32_t place, std::uint32_t indices) {
  const std::uint32_t from = place > kNearRequests ? place - kNearRequests : 0;
  const std::uint32_t to = std::min(indices, place + kNearRequests + 1);
  return from + static_cast<std::uint32_t>(rng() % (to - from));
}

// The clean run's first request of this kind whose bytes hold address; nullopt when none does.
std::optional<std::uint32_t> RequestHolding(const std::vector<LinkedRequest>& requests, HostRequestKind kind,
                                            std::uint32_t address) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const LinkedRequest& r = requests[i];
    if (r.kind == kind && r.address <= address && address - r.address < r.count)
      return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// The places a seed's faults go near: none (anywhere), one, or a block's write and its read.
std::vector<std::uint32_t> Places(std::mt19937_64& rng, Placement placement,
                                  const std::vector<LinkedRequest>& requests) {
  const auto size = static_cast<std::uint32_t>(requests.size());
  if (placement == Placement::kAnywhere) return {};
  if (placement == Placement::kNearOnePlace) return {static_cast<std::uint32_t>(rng() % size)};
  const auto address =
      sim::kMainRegionAddress + kBlockBytes * static_cast<std::uint32_t>(rng() % kFullImageBlocks);
  const auto write = RequestHolding(requests, HostRequestKind::kWriteBlock, address);
  const auto read = RequestHolding(requests, HostRequestKind::kReadMemory, address);
  std::vector<std::uint32_t> places;
  places.push_back(write.value_or(static_cast<std::uint32_t>(rng() % size)));
  places.push_back(read.value_or(static_cast<std::uint32_t>(rng() % size)));
  return places;
}

// The schedule of one seed: a scenario (image, device, read-back, restart), and one to eight faults
// up to a little past the end of that scenario's clean run, placed as Placement says.
std::pair<Scenario, std::vector<LinkFault>> RandomSchedule(std::uint64_t seed, CCleanRuns& clean) {
  std::mt19937_64 rng(seed);
  const std::vector<Scenario> all = EveryScenario();
  const Scenario scenario = all[rng() % all.size()];
  const int count = 1 + static_cast<int>(rng() % kMaxRandomFaults);
  const std::vector<LinkedRequest>& requests = clean.Requests(scenario);
  const auto indices = static_cast<std::uint32_t>(requests.size()) + kIndicesPastTheEnd;
  const auto placement = static_cast<Placement>(rng() % 3);
  const std::vector<std::uint32_t> places = Places(rng, placement, requests);
  std::vector<LinkFault> faults;
  for (int i = 0; i < count; ++i) {
    const Kind kind = sim::kAllLinkFaultKinds[rng() % std::size(sim::kAllLinkFaultKinds)];
    const std::uint32_t at = places.empty()
                                 ? static_cast<std::uint32_t>(rng() % indices)
                                 : Near(rng, places[static_cast<std::size_t>(i) % places.size()], indices);
    faults.push_back({kind, at});
  }
  std::sort(faults.begin(), faults.end(),
            [](const LinkFault& a, const LinkFault& b) { return a.request < b.request; });
  return {scenario, faults};
}

// Run by scripts/explore: ORVA_EXPLORE_MINUTES of schedules, seeds from ORVA_EXPLORE_SEED on (or
// from the time), at most ORVA_EXPLORE_RUNS of them (1 with a failing seed replays it).
TEST(ExplorerRandom, DISABLED_SeededSchedulesOverTheFullImage) {
  const double minutes = EnvNumber("ORVA_EXPLORE_MINUTES", 1);
  const auto firstSeed = static_cast<std::uint64_t>(EnvNumber(
      "ORVA_EXPLORE_SEED",
      static_cast<double>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000000)));
  const auto maxRuns = static_cast<std::uint64_t>(EnvNumber("ORVA_EXPLORE_RUNS", 1e18));
  std::printf("explorer random: seeds from %llu, %.1f minutes\n", static_cast<unsigned long long>(firstSeed),
              minutes);
  std::fflush(stdout);

  CCleanRuns clean;
  std::map<std::string, Tally> tallies;
  std::vector<std::uint64_t> failingSeeds;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(minutes * 60);
  for (std::uint64_t seed = firstSeed; seed - firstSeed < maxRuns && std::chrono::steady_clock::now() < end;
       ++seed) {
    const auto [scenario, faults] = RandomSchedule(seed, clean);
    Tally& tally = tallies[scenario.Name()];
    tally.listEveryRun = maxRuns <= kListedRuns;
    const std::size_t before = tally.FindingCount();
    tally.Add(scenario, faults,
              "seed " + std::to_string(seed) + ": " + ScheduleName(scenario, kFullImageBlocks, faults),
              RunSchedule(scenario, Catalogue(scenario.fill, kFullImageBlocks), faults));
    if (tally.FindingCount() != before) failingSeeds.push_back(seed);
  }
  std::size_t findings = 0;
  for (auto& [name, tally] : tallies) {
    tally.Print("random " + name);
    CFigures::Of().Add(name + ", " + std::to_string(kFullImageBlocks) + " blocks, 1-8 random faults", tally);
    findings += tally.FindingCount();
  }
  std::string seeds;
  for (std::uint64_t s : failingSeeds) seeds += " " + std::to_string(s);
  std::printf("explorer random: failing seeds:%s\n", seeds.empty() ? " none" : seeds.c_str());
  EXPECT_EQ(findings, 0u) << "replay one with scripts/explore --replay SEED";
}

// Run by scripts/explore --schedule: the one schedule ORVA_EXPLORE_SCHEDULE names, as a listing
// prints it ("Repeats_Silent_Verified/16: answer-repeated-late@23, request-lost@24"), listed.
TEST(ExplorerReplay, DISABLED_OneNamedSchedule) {
  const std::string text = EnvText("ORVA_EXPLORE_SCHEDULE");
  ASSERT_FALSE(text.empty()) << "ORVA_EXPLORE_SCHEDULE names no schedule";
  const std::string_view named(text);
  const std::size_t slash = named.find('/');
  const std::size_t colon = named.find(':');
  ASSERT_TRUE(slash != std::string_view::npos && colon != std::string_view::npos && slash < colon) << named;
  const std::optional<Scenario> scenario = ScenarioNamed(named.substr(0, slash));
  ASSERT_TRUE(scenario) << "no scenario is named " << named.substr(0, slash);
  const auto blocks =
      static_cast<std::uint32_t>(std::strtoul(std::string(named.substr(slash + 1)).c_str(), nullptr, 10));
  ASSERT_TRUE(blocks > 0 && blocks <= kFullImageBlocks) << named;
  const auto faults = sim::ParseFaults(named.substr(colon + 1));
  ASSERT_TRUE(faults) << "not a schedule: " << named.substr(colon + 1);
  const RunResult clean = RunSchedule(*scenario, Catalogue(scenario->fill, blocks), {});
  std::printf("explorer replay: clean run %.1f s of clock, requests %s\n", clean.seconds,
              Layout(clean.requests).c_str());
  Tally tally;
  tally.listEveryRun = true;
  const RunResult r = RunSchedule(*scenario, Catalogue(scenario->fill, blocks), *faults);
  tally.Add(*scenario, *faults, ScheduleName(*scenario, blocks, *faults), r);
  std::printf("explorer replay: requests %s\n", Layout(r.requests).c_str());
  tally.Print("replay");
  EXPECT_EQ(tally.FindingCount(), 0u);
}

}  // namespace
}  // namespace orva
