// The update against a device and a link that misbehave, on a clock that moves only when every
// thread waits: what the device's flash holds at the end, whether the update ends, and on which
// device it writes.
#include <gtest/gtest.h>

#include <set>

#include "resources/texts.h"
#include "sim/scripted_link.h"
#include "tests/support/case_name.h"
#include "tests/support/placed_faults.h"
#include "tests/support/rig.h"

namespace orva {
namespace {

using test::CTestCatalogue;
using test::Rig;
using K = HostRequestKind;
using Kind = sim::LinkFaultKind;

constexpr std::uint32_t kBlocks = 512;  // a 128 KiB image
constexpr std::uint32_t kLastBlock = kBlocks - 1;

std::vector<std::uint32_t> DifferingBlocks(sim::CInProcessDevice& device,
                                           const std::vector<std::uint8_t>& image) {
  const auto flash = device.FlashCopy();
  std::vector<std::uint32_t> blocks;
  for (std::uint32_t b = 0; b * 256 < image.size(); ++b) {
    const auto n = std::min<std::size_t>(256, image.size() - b * 256);
    if (!std::equal(image.begin() + b * 256, image.begin() + b * 256 + n,
                    flash.begin() + kMainRegionAddress + b * 256))
      blocks.push_back(b);
  }
  return blocks;
}

int WriteBlocksSent(Rig& rig, std::uint32_t block) {
  int n = 0;
  for (const auto& r : rig.device->LogCopy())
    if (r.kind == K::kWriteBlock && r.address == kMainRegionAddress + block * 256) ++n;
  return n;
}

struct RunResult {
  ProcedureOutcome outcome;
  double seconds;  // on the rig's clock
  bool ended;
};

RunResult Update(Rig& rig, bool verify = false) {
  rig.controller->SetVerify(verify);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  const bool ended = rig.RunUntilIdle();
  return {rig.controller->LastOutcome(), rig.Seconds(), ended};
}

// How long a clean update of the same image takes on the same clock, with the same latency.
double CleanSeconds(const CTestCatalogue& catalogue, int latencyMs) {
  sim::SimConfig config;
  config.latencyMs = latencyMs;
  Rig rig(config, catalogue, CClock::Manual());
  const RunResult run = Update(rig);
  EXPECT_EQ(run.outcome.kind, ProcedureOutcome::kCompleted);
  return run.seconds;
}

struct FaultCase {
  const char* name;
  void (*configure)(sim::SimConfig&);
  bool verify;
  ProcedureOutcome::Kind outcome;  // kNone: completed, or failed with textId
  unsigned textId;
  // Within three clean updates' time; not where 1 s waits for lost answers dominate.
  bool quick = true;
};

// Completed always means the main region equals the image; every run ends.
const FaultCase kCases[] = {
    {"repeat after the next block left, then a lost block, verified",
     [](sim::SimConfig& c) {
       c.lateRepeatBlocks = {40};
       c.lostRequestBlocks = {300};
     },
     true, ProcedureOutcome::kCompleted, 0},
    // Without --verify only the tag's block is read back; a lost last block is caught.
    {"repeat after the next block left, then the last block lost",
     [](sim::SimConfig& c) {
       c.lateRepeatBlocks = {kLastBlock - 3};
       c.lostRequestBlocks = {kLastBlock};
     },
     false, ProcedureOutcome::kCompleted, 0},
    {"last block lost", [](sim::SimConfig& c) { c.lostRequestBlocks = {kLastBlock}; }, false,
     ProcedureOutcome::kCompleted, 0},
    {"last block refused at every try", [](sim::SimConfig& c) { c.refuseBlocks = {kLastBlock}; }, false,
     ProcedureOutcome::kFailed, IDS_TRANSFER_ERROR},
    {"repeat after the next block left, then the last block refused",
     [](sim::SimConfig& c) {
       c.lateRepeatBlocks = {kLastBlock - 3};
       c.refuseBlocks = {kLastBlock};
     },
     true, ProcedureOutcome::kFailed, IDS_TRANSFER_ERROR},
    // Every answer comes twice: no window can be proven (each has a surplus answer), so the update
    // gives up within its budget rather than guess which answer was whose.
    {"every acknowledgement repeated after the next block left",
     [](sim::SimConfig& c) { c.ackLateRepeatRate = 1.0; }, false, ProcedureOutcome::kFailed,
     IDS_TRANSFER_ERROR},
    {"every acknowledgement doubled at once", [](sim::SimConfig& c) { c.ackDuplicateRate = 1.0; }, false,
     ProcedureOutcome::kFailed, IDS_TRANSFER_ERROR},
    {"no identity in update mode, lost acknowledgements",
     [](sim::SimConfig& c) {
       c.noIdentityInUpdateMode = true;
       c.ackDropRate = 0.02;
     },
     false, ProcedureOutcome::kCompleted, 0, false},
    {"no identity in update mode, lost and repeated acknowledgements, verified",
     [](sim::SimConfig& c) {
       c.noIdentityInUpdateMode = true;
       c.ackDropRate = 0.01;
       c.ackLateRepeatRate = 0.005;
     },
     true, ProcedureOutcome::kCompleted, 0, false},
    // The link slips again and again, and the device cannot be asked who it is: a read of its tag
    // puts the answers back in order, and windows small enough to pass go through.
    {"no identity in update mode, every fifth acknowledgement repeated late",
     [](sim::SimConfig& c) {
       c.noIdentityInUpdateMode = true;
       c.ackLateRepeatRate = 0.2;
     },
     false, ProcedureOutcome::kCompleted, 0, false},
    // A device that stores every block but loses every acknowledgement, and cannot be asked who it
    // is: each block goes 32 times at most, whatever the path.
    {"no identity in update mode, every acknowledgement lost",
     [](sim::SimConfig& c) {
       c.noIdentityInUpdateMode = true;
       c.ackDropRate = 1.0;
     },
     false, ProcedureOutcome::kFailed, IDS_TIMEOUT_4},
    {"stray Identity Replies, late repeats and refusals, verified",
     [](sim::SimConfig& c) {
       c.strayIdentityRate = 0.02;
       c.ackLateRepeatRate = 0.02;
       c.ackNakRate = 0.02;
       c.lostRequestRate = 0.005;
     },
     true, ProcedureOutcome::kNone, IDS_TRANSFER_ERROR, false},
};

class LinkFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LinkFaults, EndsAndNeverCompletesOverADifferingFlash) {
  const FaultCase& c = GetParam();
  CTestCatalogue catalogue(kBlocks * 256);
  const double clean = CleanSeconds(catalogue, 3);
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    sim::SimConfig config;
    config.seed = seed;
    config.latencyMs = 3;  // a slow device: an answer can arrive after the next request left
    c.configure(config);
    Rig rig(config, catalogue, CClock::Manual());
    const RunResult run = Update(rig, c.verify);
    ASSERT_TRUE(run.ended) << "seed " << seed << ": no end after " << run.seconds << " s";
    const auto expected =
        c.outcome == ProcedureOutcome::kNone && run.outcome.kind == ProcedureOutcome::kCompleted
            ? ProcedureOutcome::kCompleted
            : (c.outcome == ProcedureOutcome::kNone ? ProcedureOutcome::kFailed : c.outcome);
    EXPECT_EQ(run.outcome.kind, expected) << "seed " << seed << " text " << run.outcome.textId;
    if (run.outcome.kind == ProcedureOutcome::kFailed) {
      EXPECT_EQ(run.outcome.textId, c.textId) << "seed " << seed;
    }
    if (run.outcome.kind == ProcedureOutcome::kCompleted) {
      EXPECT_EQ(rig.fb.State("status"), "Version update completed.");
      EXPECT_EQ(DifferingBlocks(*rig.device, catalogue.Main()), std::vector<std::uint32_t>{})
          << "seed " << seed;
    }
    // A link that slips costs time, within bounds: at most three clean updates, or the time the
    // give-up rules allow.
    if (c.outcome == ProcedureOutcome::kCompleted && c.quick) {
      EXPECT_LT(run.seconds, 3 * clean) << "seed " << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LinkFaults, ::testing::ValuesIn(kCases), test::CaseName<FaultCase>);

// A working but noisy link completes a full-size update: the budget of windows in doubt is renewed
// by progress, so it runs out only on a link that stops making it.
struct NoisyLinkCase {
  const char* name;
  void (*configure)(sim::SimConfig&);
};

const NoisyLinkCase kNoisyLinks[] = {
    {"2% of acknowledgements doubled", [](sim::SimConfig& c) { c.ackDuplicateRate = 0.02; }},
    {"2% of acknowledgements repeated after the next block left",
     [](sim::SimConfig& c) { c.ackLateRepeatRate = 0.02; }},
    {"0.5% of acknowledgements late past the wait", [](sim::SimConfig& c) { c.ackDelayRate = 0.005; }},
    {"1% of acknowledgements lost", [](sim::SimConfig& c) { c.ackDropRate = 0.01; }},
    // Every request and every answer, of every kind: the single requests around the write (the tag
    // reads, the compatibility check, each erase pass, Finish Update) are asked again, and the syncs
    // fall back or go again. (The Update Mode Request is asked once: this seed loses none of it.)
    {"0.5% of every message lost, both ways", [](sim::SimConfig& c) { c.messageLossRate = 0.005; }},
};

class NoisyLink : public ::testing::TestWithParam<NoisyLinkCase> {};

TEST_P(NoisyLink, CompletesAFullUpdateWithTheFlashEqualToTheImage) {
  CTestCatalogue catalogue(kMainRegionBytes);
  sim::SimConfig config;
  config.latencyMs = 1;
  GetParam().configure(config);
  Rig rig(config, catalogue, CClock::Manual());
  const RunResult run = Update(rig, true);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.outcome.kind, ProcedureOutcome::kCompleted) << "text " << run.outcome.textId;
  EXPECT_TRUE(run.outcome.verified);
  EXPECT_EQ(DifferingBlocks(*rig.device, catalogue.Main()), std::vector<std::uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(Table, NoisyLink, ::testing::ValuesIn(kNoisyLinks), test::CaseName<NoisyLinkCase>);

TEST(LinkFaults, VerifyHalvesItsSpansUntilTheMidiSystemCarriesTheReplies) {
  // A MIDI system that carries at most 1 KiB in one message: the replies to reads of 4 KiB, 2 KiB
  // and 1 KiB are lost on the way; reads of 512 bytes pass, and every byte is still compared.
  CTestCatalogue catalogue(kBlocks * 256);
  Rig rig({}, catalogue, CClock::Manual(), 1024);
  const RunResult run = Update(rig, true);
  ASSERT_TRUE(run.ended);
  ASSERT_EQ(run.outcome.kind, ProcedureOutcome::kCompleted) << run.outcome.textId;
  EXPECT_TRUE(run.outcome.verified);
  EXPECT_EQ(DifferingBlocks(*rig.device, catalogue.Main()), std::vector<std::uint32_t>{});
  std::uint32_t readBytes = 0;
  std::set<std::uint32_t> tooLarge;
  for (const auto& r : rig.device->LogCopy()) {
    // The read-back's reads: not the tag reads of 4 bytes.
    if (r.kind != K::kReadMemory || r.address < kMainRegionAddress || r.count == 4) continue;
    if (r.count > 512)
      tooLarge.insert(r.count);
    else
      readBytes += r.count;
  }
  // Each size the path does not carry is tried, and 1 KiB now and then again, ever more rarely.
  EXPECT_EQ(tooLarge, (std::set<std::uint32_t>{1024, 2048, 4096}));
  EXPECT_EQ(readBytes, kBlocks * 256);  // every byte once
  EXPECT_LE(rig.controller->Context().Link().timeouts, 3u + 4u);
}

// A path that carries 2 KiB and not 4 KiB pays its time-outs a few times over the whole image, not
// every few spans: the span it has carried is kept, and larger ones are tried ever more rarely.
TEST(LinkFaults, TheReadBackKeepsTheSpanThePathCarries) {
  CTestCatalogue catalogue(kMainRegionBytes);
  Rig rig({}, catalogue, CClock::Manual(), 3000);
  const RunResult run = Update(rig, true);
  ASSERT_TRUE(run.ended);
  ASSERT_EQ(run.outcome.kind, ProcedureOutcome::kCompleted) << run.outcome.textId;
  EXPECT_EQ(DifferingBlocks(*rig.device, catalogue.Main()), std::vector<std::uint32_t>{});
  // 3 MiB in stretches of about 16 KiB: about 190 of them. The probes of 4 KiB follow 4, 8, 16,
  // 32, 64 and 128 proven stretches.
  EXPECT_LE(rig.controller->Context().Link().timeouts, 7u);
}

// The read-back has a budget on the clock: a minute, and a second for every KiB proven read. A
// device that reads its flash slowly completes within it; one that answers each read just before its
// wait runs out would take hours, and ends with a clear error instead.
TEST(LinkFaults, TheReadBackEndsWithinItsBudget) {
  struct Case {
    int readLatencyMs;  // before every Memory Data Reply
    ProcedureOutcome::Kind kind;
  };
  constexpr std::uint32_t kImageBytes = 512 * 1024;
  for (const Case& c : {Case{2000, ProcedureOutcome::kCompleted}, Case{4900, ProcedureOutcome::kFailed}}) {
    SCOPED_TRACE(c.readLatencyMs);
    CTestCatalogue catalogue(kImageBytes);
    sim::SimConfig config;
    config.readLatencyMs = c.readLatencyMs;
    Rig rig(config, catalogue, CClock::Manual());
    const RunResult run = Update(rig, true);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.outcome.kind, c.kind) << run.outcome.textId;
    if (c.kind == ProcedureOutcome::kFailed) {
      EXPECT_EQ(run.outcome.textId, IDS_READ_BACK_TOO_SLOW);
      // Every read took 4.9 s for about 4 KiB, 0.9 s over the budget's pace: the allowance of a
      // minute is spent after about 70 reads, well before the 128 the image takes.
      EXPECT_LT(rig.controller->Context().Link().readBacks, 100u);
      for (const auto& r : rig.device->LogCopy()) EXPECT_NE(r.kind, K::kFinishUpdate);
    } else {
      EXPECT_EQ(DifferingBlocks(*rig.device, catalogue.Main()), std::vector<std::uint32_t>{});
    }
  }
}

TEST(LinkFaults, ALinkThatLosesHalfTheAnswersEndsWithinTheBudget) {
  // Every block would get through within its 32 sends, but a window in doubt for every two blocks
  // proven is more than the budget allows: the update ends instead of taking hours.
  CTestCatalogue catalogue(kBlocks * 256);
  sim::SimConfig config;
  config.ackDropRate = 0.5;
  Rig rig(config, catalogue, CClock::Manual());
  const RunResult run = Update(rig);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.outcome.kind, ProcedureOutcome::kFailed);
  EXPECT_EQ(run.outcome.textId, IDS_TIMEOUT_4);
  const auto link = rig.controller->Context().Link();
  const std::uint64_t proven = link.bytesWritten / 256;
  EXPECT_LT(proven, kBlocks);
  // Each window in doubt here is a wait that ran out; one more than the budget ends the write.
  EXPECT_EQ(link.timeouts, CWriteLoop::kFailureBudget + proven / CWriteLoop::kProvenBlocksPerRenewal + 1);
}

TEST(LinkFaults, ARepeatAndALaterLossDoNotCancelOut) {
  // Answers carry no request id: a repeat puts them one behind, a later loss puts them back in
  // step, and no count over the whole write shows it. Each window proves its own answers, so the
  // repeat fails its window and the loss fails another; both are written again.
  CTestCatalogue catalogue(kBlocks * 256);
  sim::SimConfig config;
  config.latencyMs = 3;
  config.lateRepeatBlocks = {40};
  config.lostRequestBlocks = {300};
  for (bool verify : {false, true}) {
    Rig rig(config, catalogue, CClock::Manual());
    const RunResult run = Update(rig, verify);
    ASSERT_TRUE(run.ended);
    ASSERT_EQ(run.outcome.kind, ProcedureOutcome::kCompleted);
    EXPECT_EQ(DifferingBlocks(*rig.device, catalogue.Main()), std::vector<std::uint32_t>{}) << verify;
    EXPECT_EQ(WriteBlocksSent(rig, 300), 2) << verify;
    const auto link = rig.controller->Context().Link();
    if (verify) {
      // Every byte read back: 4 stretches of 8 reads of 4,096 down to 4,068 bytes (32,736 bytes),
      // and one read of the 128 bytes left.
      EXPECT_EQ(link.readBacks, 4u * 8u + 1u);
      EXPECT_EQ(rig.fb.Calls().end() != std::find_if(rig.fb.Calls().begin(), rig.fb.Calls().end(),
                                                     [](const std::string& s) {
                                                       return s.rfind("SetStatusText(Verifying", 0) == 0;
                                                     }),
                true);
    } else {
      EXPECT_EQ(link.readBacks, 1u);  // the tag
    }
  }
}

TEST(LinkFaults, TheLastBlockRefusedGoesExactly32Times) {
  CTestCatalogue catalogue(kBlocks * 256);
  sim::SimConfig config;
  config.refuseBlocks = {kLastBlock};
  Rig rig(config, catalogue, CClock::Manual());
  const RunResult run = Update(rig);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(rig.fb.CallsFrom("ShowError(107)"),
            (std::vector<std::string>{"ShowError(107)", "Execute(1)", "Rescan(1)"}));
  EXPECT_EQ(WriteBlocksSent(rig, kLastBlock), 32);
  // Nothing is read back over a write that did not end.
  const auto log = rig.device->LogCopy();
  const auto write =
      std::find_if(log.begin(), log.end(), [](const auto& r) { return r.kind == K::kWriteBlock; });
  for (auto it = write; it != log.end(); ++it) EXPECT_NE(it->kind, K::kReadMemory);
}

TEST(LinkFaults, EveryAcknowledgementLostWithoutIdentityEndsAfter32SendsOfTheFirstBlock) {
  CTestCatalogue catalogue(kBlocks * 256);
  sim::SimConfig config;
  config.noIdentityInUpdateMode = true;
  config.ackDropRate = 1.0;
  Rig rig(config, catalogue, CClock::Manual());
  const RunResult run = Update(rig);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.outcome.textId, IDS_TIMEOUT_4);
  EXPECT_EQ(WriteBlocksSent(rig, 0), 32);
  EXPECT_EQ(WriteBlocksSent(rig, 1), 0);
}

TEST(LinkFaults, TagReadBackFailuresEndWithTransferError) {
  // The image's tag read after the write refused by the device, or unanswered each time it is read:
  // no success is claimed, and Finish Update is never sent.
  constexpr std::uint32_t kTagAddress = kMainRegionAddress + 4096 - 4;
  for (const auto& [kind, times] : {std::pair{Kind::kRefused, 1}, std::pair{Kind::kAnswerLost, 3}}) {
    SCOPED_TRACE(sim::LinkFaultName(kind));
    const CTestCatalogue catalogue(4096);
    std::vector<test::PlacedFault> placed;
    placed.reserve(times);
    for (int n = 0; n < times; ++n)
      placed.push_back({kind, test::NthRequest(K::kReadMemory, n, kTagAddress), "tag read"});
    std::vector<sim::LoggedRequest> log;
    std::vector<std::string> calls;
    const auto update = [&](const std::vector<sim::LinkFault>& faults) {
      Rig rig({}, catalogue, CClock::Manual());
      auto link = std::make_shared<sim::CScriptedLink>(faults);
      rig.device->SetLink(link);
      (void)Update(rig);
      log = rig.device->LogCopy();
      calls = rig.fb.CallsFrom("ShowError(107)");
      return test::PlacementRun{log, link->Fired()};
    };
    std::string missing;
    const auto schedule = test::PlaceFaults(placed, update, &missing);
    ASSERT_TRUE(schedule) << missing;
    (void)update(*schedule);
    EXPECT_EQ(calls, (std::vector<std::string>{"ShowError(107)", "Execute(1)", "Rescan(1)"}));
    for (const auto& r : log) EXPECT_NE(r.kind, K::kFinishUpdate);
  }
}

TEST(LinkFaults, OneSlipCostsOneWindowNotTheRestOfTheUpdate) {
  CTestCatalogue catalogue(kBlocks * 256);
  sim::SimConfig config;
  config.lateRepeatBlocks = {40};  // the repeat and the next block's answer arrive together: seen
  Rig rig(config, catalogue, CClock::Manual());
  const RunResult run = Update(rig);
  ASSERT_EQ(run.outcome.kind, ProcedureOutcome::kCompleted);
  EXPECT_EQ(DifferingBlocks(*rig.device, catalogue.Main()), std::vector<std::uint32_t>{});
  std::size_t identities = 0;
  for (const auto& r : rig.device->LogCopy()) identities += r.kind == K::kIdentityRequest ? 1 : 0;
  // One to identify, one sync per window of 16 and one more for the window in doubt; the halved
  // windows after it grow back after four proven ones.
  constexpr std::size_t kWindows = kBlocks / CWriteLoop::kMaxWindowBlocksUnverified;
  EXPECT_GE(identities, 1 + kWindows + 1);
  EXPECT_LE(identities, 1 + kWindows + 1 + 4 * 3);
  // Only the window in doubt went again.
  EXPECT_LE(rig.controller->Context().Link().blocksResent, CWriteLoop::kMaxWindowBlocksUnverified);
  EXPECT_GE(rig.controller->Context().Link().blocksResent, 1u);
}

}  // namespace
}  // namespace orva
