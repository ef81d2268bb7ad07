// Placed faults of the link (sim/scripted_link.h) against a 16-block update of a device already in
// update mode, each a case that once broke the promise of "Version update completed.": what the
// device's flash holds at the end, what was sent again, and that the run ends.
#include <gtest/gtest.h>

#include "resources/texts.h"
#include "sim/scripted_link.h"
#include "tests/support/case_name.h"
#include "tests/support/rig.h"

namespace orva {
namespace {

using sim::LinkFault;
using Kind = sim::LinkFaultKind;
using test::CTestCatalogue;
using test::Rig;

constexpr std::uint32_t kBlocks = 16;
// The requests of a clean run, as they pass the link: identify, compatibility check, update mode,
// the two erase passes and their sync, then the blocks.
constexpr std::uint32_t kFirstBlock = 6;
constexpr std::uint32_t Block(std::uint32_t b) { return kFirstBlock + b; }

struct Outcome {
  ProcedureOutcome outcome;
  bool ended;
  std::vector<std::uint32_t> differing;  // blocks of the main region that differ from the image
  CUpdaterContext::LinkRecord link;
  std::vector<sim::FiredFault> fired;
};

Outcome Update(const std::vector<LinkFault>& faults, bool verify) {
  const CTestCatalogue catalogue(kBlocks * 256);
  sim::SimConfig config;
  config.latencyMs = 1;
  Rig rig(config, catalogue);
  auto link = std::make_shared<sim::CScriptedLink>(faults);
  rig.device->SetLink(link);
  // The main region holds an older firmware: a block written over it without an erase is wrong.
  rig.device->Runner().WithModel([](sim::CDeviceModel& m) {
    std::fill(m.MutableFlash().begin() + kMainRegionAddress, m.MutableFlash().end(), std::uint8_t{0x5A});
  });
  rig.controller->SetVerify(verify);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  Outcome run{};
  run.ended = rig.RunUntilIdle();
  run.outcome = rig.controller->LastOutcome();
  run.link = rig.controller->Context().Link();
  run.fired = link->Fired();
  const auto flash = rig.device->FlashCopy();
  for (std::uint32_t b = 0; b < kBlocks; ++b) {
    if (!std::equal(catalogue.Main().begin() + b * 256, catalogue.Main().begin() + (b + 1) * 256,
                    flash.begin() + kMainRegionAddress + b * 256))
      run.differing.push_back(b);
  }
  return run;
}

struct ScriptedCase {
  const char* name;
  std::vector<LinkFault> faults;
};

// Each of these was once taken for an answer in step.
const ScriptedCase kSeen[] = {
    // A late repeat of block 4's acknowledgement completes block 5's wait; block 5's own refusal
    // comes after it.
    {"a late repeat, then the next block refused",
     {{Kind::kAnswerRepeatedLate, Block(4)}, {Kind::kRefused, Block(5)}}},
    // The same inside a stretch already under watch after a slip.
    {"a slip, a late repeat, then the next block refused",
     {{Kind::kAnswerRepeated, Block(1)}, {Kind::kAnswerRepeatedLate, Block(4)}, {Kind::kRefused, Block(5)}}},
    // A repeat of the first erase pass's answer ends the second pass's wait; the second pass is
    // refused.
    {"the first erase answer repeated late, the second pass refused",
     {{Kind::kAnswerRepeatedLate, 3}, {Kind::kRefused, 4}}},
    // A repeat in one window, a block lost in the next (after the window in doubt and its sync, the
    // first block sent again): the counts over the write balance, those of each window do not.
    {"a repeat at block 2, the first block of the next window lost",
     {{Kind::kAnswerRepeatedLate, Block(2)}, {Kind::kRequestLost, Block(kBlocks) + 1}}},
    // The tag read's wait is met by a stray; its own reply comes after.
    {"a stray answer in the tag read's wait", {{Kind::kStrayStatus, Block(kBlocks) + 1}}},
};

class ScriptedFaults : public ::testing::TestWithParam<ScriptedCase> {};

TEST_P(ScriptedFaults, AreSeenAndTheFlashEndsEqualToTheImage) {
  for (bool verify : {false, true}) {
    const Outcome run = Update(GetParam().faults, verify);
    ASSERT_TRUE(run.ended) << verify;
    EXPECT_EQ(run.fired.size(), GetParam().faults.size()) << "a fault never fired; the layout moved";
    EXPECT_EQ(run.outcome.kind, ProcedureOutcome::kCompleted) << verify << " text " << run.outcome.textId;
    EXPECT_EQ(run.differing, std::vector<std::uint32_t>{}) << verify;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptedFaults, ::testing::ValuesIn(kSeen), test::CaseName<ScriptedCase>);

// The one class of two faults no count of answers can see: an answer nobody asked for in one
// block's wait, and a block lost later in the same window. Each block from the first to the lost one
// takes the answer of the block before it; the lost block's own never comes, and the counts balance.
const ScriptedCase kHidden[] = {
    {"block 5 lost, a copy of block 4's answer in its wait",
     {{Kind::kAnswerRepeatedLate, Block(4)}, {Kind::kRequestLost, Block(5)}}},
    {"a copy of block 2's answer, block 12 lost",
     {{Kind::kAnswerRepeatedLate, Block(2)}, {Kind::kRequestLost, Block(12)}}},
    {"a stray at block 7, block 9 lost", {{Kind::kStrayStatus, Block(7)}, {Kind::kRequestLost, Block(9)}}},
};

class HiddenFaults : public ::testing::TestWithParam<ScriptedCase> {};

TEST_P(HiddenFaults, AreTheResidualRiskWithoutVerifyAndFoundWithIt) {
  const Outcome plain = Update(GetParam().faults, false);
  ASSERT_TRUE(plain.ended);
  EXPECT_EQ(plain.outcome.kind, ProcedureOutcome::kCompleted);
  const std::uint32_t lost = GetParam().faults[1].request - kFirstBlock;
  EXPECT_EQ(plain.differing, std::vector<std::uint32_t>{lost});  // the residual risk of docs/safety.md

  const Outcome verified = Update(GetParam().faults, true);
  ASSERT_TRUE(verified.ended);
  EXPECT_EQ(verified.outcome.kind, ProcedureOutcome::kCompleted);
  EXPECT_EQ(verified.differing, std::vector<std::uint32_t>{});
  // The lost block read back wrong and was written again; its bytes count once.
  EXPECT_EQ(verified.link.bytesWritten, kBlocks * 256);
  EXPECT_EQ(verified.link.blocksResent, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, HiddenFaults, ::testing::ValuesIn(kHidden), test::CaseName<ScriptedCase>);

}  // namespace
}  // namespace orva
