// Placed faults of the link (sim/scripted_link.h), each a case that once broke the promise of
// "Version update completed." or ended an update that asking again would have saved: what the
// device's flash holds at the end, what was sent again, and that the run ends. Each fault is placed
// by what it strikes (tests/support/placed_faults.h), on a device whose main region holds older
// firmware (a block written without an erase before reads back wrong), on images that repeat
// themselves as real firmware does.
#include <gtest/gtest.h>

#include "resources/texts.h"
#include "sim/scripted_link.h"
#include "tests/support/case_name.h"
#include "tests/support/placed_faults.h"
#include "tests/support/rig.h"

namespace orva {
namespace {

using sim::LinkFault;
using Kind = sim::LinkFaultKind;
using K = HostRequestKind;
using test::CTestCatalogue;
using test::ImageFill;
using test::PlacedFault;
using test::Rig;

constexpr std::uint32_t BlockAddress(std::uint32_t block) { return kMainRegionAddress + block * 256; }

struct UpdateRun {
  bool ended = false;
  ProcedureOutcome outcome;
  std::string status;
  std::vector<std::uint32_t> differing;  // blocks of the image that the main region does not hold
  std::vector<sim::LoggedRequest> log;
  std::vector<sim::FiredFault> fired;
  CUpdaterContext::LinkRecord link;
};

// An update of catalogue's main image with the faults, by the run loop orva-t9 uses, on a device
// whose main region holds an older firmware (a block written without an erase before reads back
// wrong). verify: nullopt leaves the controller's default.
UpdateRun Update(const CTestCatalogue& catalogue, const std::vector<LinkFault>& faults,
                 std::optional<bool> verify) {
  sim::SimConfig config;
  config.latencyMs = 1;
  Rig rig(config, catalogue);
  auto link = std::make_shared<sim::CScriptedLink>(faults);
  rig.device->SetLink(link);
  rig.device->Runner().WithModel([](sim::CDeviceModel& m) {
    std::fill(m.MutableFlash().begin() + kMainRegionAddress, m.MutableFlash().begin() + kMainTagAddress,
              std::uint8_t{0x5A});
  });
  if (verify) rig.controller->SetVerify(*verify);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  UpdateRun run;
  run.ended = rig.RunUntilIdle();
  run.outcome = rig.controller->LastOutcome();
  run.status = rig.fb.State("status");
  run.log = rig.device->LogCopy();
  run.fired = link->Fired();
  run.link = rig.controller->Context().Link();
  const auto flash = rig.device->FlashCopy();
  const std::vector<std::uint8_t>& image = catalogue.Main();
  for (std::uint32_t b = 0; b * 256 < image.size(); ++b) {
    const std::size_t end = std::min<std::size_t>(image.size(), (b + 1) * 256);
    if (!std::equal(image.begin() + b * 256, image.begin() + end, flash.begin() + BlockAddress(b)))
      run.differing.push_back(b);
  }
  return run;
}

std::vector<LinkFault> Place(const CTestCatalogue& catalogue, const std::vector<PlacedFault>& placed,
                             std::optional<bool> verify) {
  std::string missing;
  const auto schedule = test::PlaceFaults(
      placed,
      [&](const std::vector<LinkFault>& faults) {
        const UpdateRun run = Update(catalogue, faults, verify);
        return test::PlacementRun{run.log, run.fired};
      },
      &missing);
  EXPECT_TRUE(schedule.has_value()) << "no request for: " << missing;
  return schedule.value_or(std::vector<LinkFault>{});
}

// The promise: an update that says it completed leaves the image in the main region.
void ExpectCompletedWithTheImage(const UpdateRun& run, const std::vector<LinkFault>& schedule) {
  ASSERT_TRUE(run.ended) << sim::Describe(schedule);
  EXPECT_EQ(run.fired.size(), schedule.size()) << "a fault never fired: " << sim::Describe(schedule);
  EXPECT_EQ(run.outcome.kind, ProcedureOutcome::kCompleted)
      << sim::Describe(schedule) << ": text " << run.outcome.textId;
  EXPECT_EQ(run.differing, std::vector<std::uint32_t>{})
      << sim::Describe(schedule) << ", status " << run.status;
}

struct ScriptedCase {
  const char* name;
  std::vector<PlacedFault> faults;
};

PlacedFault OnBlock(Kind kind, std::uint32_t block, int send = 0) {
  return {kind, test::NthRequest(K::kWriteBlock, send, BlockAddress(block)),
          "block " + std::to_string(block)};
}

// Each of these was once taken for an answer in step.
const ScriptedCase kSeen[] = {
    // A late repeat of block 4's acknowledgement completes block 5's wait; block 5's own refusal
    // comes after it.
    {"a late repeat, then the next block refused",
     {OnBlock(Kind::kAnswerRepeatedLate, 4), OnBlock(Kind::kRefused, 5)}},
    // The same inside a stretch already under watch after a slip.
    {"a slip, a late repeat, then the next block refused",
     {OnBlock(Kind::kAnswerRepeated, 1), OnBlock(Kind::kAnswerRepeatedLate, 4), OnBlock(Kind::kRefused, 5)}},
    // A repeat of the first erase pass's answer ends the second pass's wait; the second pass is
    // refused.
    {"the first erase answer repeated late, the second pass refused",
     {{Kind::kAnswerRepeatedLate, test::NthRequest(K::kEraseRange, 0), "first pass"},
      {Kind::kRefused, test::NthRequest(K::kEraseRange, 1), "second pass"}}},
    // Once the one pair of faults the erase could not see: the second pass took the first's answer
    // and the region stayed unerased. Each pass is proven by a sync of its own.
    {"the first erase answer repeated late, the second pass lost",
     {{Kind::kAnswerRepeatedLate, test::NthRequest(K::kEraseRange, 0), "first pass"},
      {Kind::kRequestLost, test::NthRequest(K::kEraseRange, 1), "second pass"}}},
    // A repeat in one window, a block lost in the next (after the window in doubt and its sync, the
    // first block sent again): the counts over the write balance, those of each window do not.
    {"a repeat at block 2, the first block of the next window lost",
     {OnBlock(Kind::kAnswerRepeatedLate, 2), OnBlock(Kind::kRequestLost, 0, 1)}},
    // The first read after the write has its wait met by a stray; its own reply comes after.
    {"a stray answer in the first read's wait after the write",
     {{Kind::kStrayStatus, test::FirstAfter(K::kReadMemory, K::kWriteBlock), "first read after the write"}}},
};

class ScriptedFaults : public ::testing::TestWithParam<ScriptedCase> {};

TEST_P(ScriptedFaults, AreSeenAndTheFlashEndsEqualToTheImage) {
  const CTestCatalogue catalogue(16 * 256);
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "with the read-back" : "without the read-back");
    const auto schedule = Place(catalogue, GetParam().faults, verify);
    ExpectCompletedWithTheImage(Update(catalogue, schedule, verify), schedule);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptedFaults, ::testing::ValuesIn(kSeen), test::CaseName<ScriptedCase>);

// The one class of two faults no count of answers can see: an answer nobody asked for in one
// block's wait, and a block lost later in the same window. Each block from the first to the lost one
// takes the answer of the block before it; the lost block's own never comes, and the counts balance.
struct HiddenCase {
  const char* name;
  std::vector<PlacedFault> faults;
  std::uint32_t lostBlock;
};

const HiddenCase kHidden[] = {
    {"block 5 lost, a copy of block 4's answer in its wait",
     {OnBlock(Kind::kAnswerRepeatedLate, 4), OnBlock(Kind::kRequestLost, 5)},
     5},
    {"a copy of block 2's answer, block 12 lost",
     {OnBlock(Kind::kAnswerRepeatedLate, 2), OnBlock(Kind::kRequestLost, 12)},
     12},
    {"a stray at block 7, block 9 lost", {OnBlock(Kind::kStrayStatus, 7), OnBlock(Kind::kRequestLost, 9)}, 9},
};

class HiddenFaults : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(HiddenFaults, AreTheResidualRiskWithoutTheReadBackAndFoundWithIt) {
  const CTestCatalogue catalogue(16 * 256);
  const auto plainSchedule = Place(catalogue, GetParam().faults, false);
  const UpdateRun plain = Update(catalogue, plainSchedule, false);
  ASSERT_TRUE(plain.ended);
  EXPECT_EQ(plain.outcome.kind, ProcedureOutcome::kCompleted);
  EXPECT_FALSE(plain.outcome.verified);
  EXPECT_EQ(plain.differing, std::vector<std::uint32_t>{GetParam().lostBlock});  // the residual risk

  const auto schedule = Place(catalogue, GetParam().faults, true);
  const UpdateRun verified = Update(catalogue, schedule, true);
  ExpectCompletedWithTheImage(verified, schedule);
  EXPECT_TRUE(verified.outcome.verified);
  // The lost block read back wrong and was written again; its bytes count once.
  EXPECT_EQ(verified.link.bytesWritten, 16u * 256u);
  EXPECT_EQ(verified.link.blocksResent, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, HiddenFaults, ::testing::ValuesIn(kHidden), test::CaseName<HiddenCase>);

// One Identity sync's answer lost, a write pair that no count of acknowledgements sees (block 19's
// acknowledgement repeated into block 20's wait, block 20 lost), and one read reply of the
// read-back repeated into the next read's wait, over an image of zeros. When the sync by reading
// the boot tag stayed for the rest of the update, that sync was a read like the read-back's: the
// repeated reply shifted the window's replies by one, each span was compared with the bytes of the
// span before it (all zeros), and the sync took the last span's reply.
TEST(PlacedFaults, ARepeatedReadReplyCannotShiftTheReadBackOverAnImageThatRepeatsItself) {
  const CTestCatalogue catalogue = CTestCatalogue::Filled(64 * 256, ImageFill::kRuns);
  const std::vector<PlacedFault> placed = {
      {Kind::kAnswerLost, test::FirstAfter(K::kIdentityRequest, K::kUpdateMode), "first sync in update mode"},
      {Kind::kAnswerRepeatedLate, test::NthRequest(K::kWriteBlock, 0, BlockAddress(19)), "block 19"},
      {Kind::kRequestLost, test::NthRequest(K::kWriteBlock, 0, BlockAddress(20)), "block 20"},
      {Kind::kAnswerRepeatedLate, test::FirstSpanRead(BlockAddress(0)), "the read-back's first read"},
  };
  const auto schedule = Place(catalogue, placed, true);
  ExpectCompletedWithTheImage(Update(catalogue, schedule, true), schedule);
}

// A write pair that no count of acknowledgements sees (block 19's acknowledgement repeated into
// block 20's wait, block 20 lost), and the same pair among the reads of the read-back: the first
// span's reply repeated into the second span's wait, the second span's read lost. Were the second
// span to take the first's reply, it would compare bytes of the first span with the image's second,
// which this image repeats: block 20's old firmware would pass unseen. A reply answers only the
// read of its own byte count, and no two reads of a stretch ask for the same.
TEST(PlacedFaults, ACopyAndALossAmongTheReadsCannotHideAWrongSpan) {
  const CTestCatalogue catalogue = CTestCatalogue::Filled(64 * 256, ImageFill::kRuns);
  const std::vector<PlacedFault> placed = {
      {Kind::kAnswerRepeatedLate, test::NthRequest(K::kWriteBlock, 0, BlockAddress(19)), "block 19"},
      {Kind::kRequestLost, test::NthRequest(K::kWriteBlock, 0, BlockAddress(20)), "block 20"},
      {Kind::kAnswerRepeatedLate, test::FirstSpanRead(BlockAddress(0)), "the read-back's first read"},
      {Kind::kRequestLost, test::FirstSpanRead(BlockAddress(16)), "the read-back's second read"},
  };
  const auto schedule = Place(catalogue, placed, true);
  ExpectCompletedWithTheImage(Update(catalogue, schedule, true), schedule);
}

// The sync that closes the first run of blocks, and the requests around it: the pick is the first
// Identity Request after the first Write Block, and offset counts requests from there.
test::PickRequest AroundTheFirstRunsSync(int offset) {
  return [offset](const test::EnteredRequests& entered) -> std::optional<std::size_t> {
    const auto sync = test::FirstAfter(K::kIdentityRequest, K::kWriteBlock)(entered);
    if (!sync) return std::nullopt;
    return static_cast<std::size_t>(static_cast<long>(*sync) + offset);
  };
}

// Another program on the port asks the device who it is just as the first run's sync leaves, and the
// sync itself is lost: the stray Identity Reply closes the run while its last block's own answer is
// still on its way (the block took a copy of the answer before it). That answer then arrives in the
// next run's first wait, where that block was lost: every count balances in both runs. Without the
// read-back this is a residual of four faults (docs/safety.md); with it, the missing block is found
// and written again.
TEST(PlacedFaults, AStrayIdentityReplyAtASyncCannotHideABlockFromTheReadBack) {
  const CTestCatalogue catalogue(128 * 256);
  const std::vector<PlacedFault> placed = {
      {Kind::kAnswerRepeatedLate, AroundTheFirstRunsSync(-2), "the run's last block but one"},
      {Kind::kStrayIdentity, AroundTheFirstRunsSync(0), "the run's sync"},
      {Kind::kRequestLost, AroundTheFirstRunsSync(0), "the run's sync"},
      {Kind::kRequestLost, AroundTheFirstRunsSync(1), "the next run's first block"},
  };
  const auto schedule = Place(catalogue, placed, std::nullopt);
  ExpectCompletedWithTheImage(Update(catalogue, schedule, std::nullopt), schedule);

  const auto plainSchedule = Place(catalogue, placed, false);
  const UpdateRun plain = Update(catalogue, plainSchedule, false);
  ASSERT_TRUE(plain.ended);
  EXPECT_EQ(plain.outcome.kind, ProcedureOutcome::kCompleted) << sim::Describe(plainSchedule);
  EXPECT_EQ(plain.differing.size(), 1u)
      << "the residual without the read-back no longer hides: " << sim::Describe(plainSchedule);
}

// A copy of the Update Mode Request's answer in the first erase pass's wait, and the second pass
// lost: each pass took an answer, and the second pass's was the first's. The main region was never
// erased but for its last 4 KiB, which hold the image's tag, so a tag read passed over blocks
// written onto old firmware.
TEST(PlacedFaults, TheEraseStartsInStepWithTheDevice) {
  const std::uint32_t imageBytes = 32 * 256;
  const CTestCatalogue catalogue(imageBytes, {{{kPartErase, kMainRegionAddress, imageBytes, 0},
                                               {kPartWrite, kMainRegionAddress, 0, kMainImageId}}});
  const std::vector<PlacedFault> placed = {
      {Kind::kAnswerRepeatedLate, test::NthRequest(K::kUpdateMode, 0), "the update mode request"},
      {Kind::kRequestLost, test::NthRequest(K::kEraseRange, 1), "the second erase pass"},
  };
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "with the read-back" : "without the read-back");
    const auto schedule = Place(catalogue, placed, verify);
    ExpectCompletedWithTheImage(Update(catalogue, schedule, verify), schedule);
  }
}

// "Version update completed." means every byte was read back, unless the person said otherwise.
TEST(PlacedFaults, TheReadBackIsOnByDefault) {
  const CTestCatalogue catalogue = CTestCatalogue::Filled(32 * 256, ImageFill::kRuns);
  // The pair no count of acknowledgements sees: without the read-back, block 5 stays old firmware.
  const std::vector<PlacedFault> placed = {
      {Kind::kAnswerRepeatedLate, test::NthRequest(K::kWriteBlock, 0, BlockAddress(4)), "block 4"},
      {Kind::kRequestLost, test::NthRequest(K::kWriteBlock, 0, BlockAddress(5)), "block 5"},
  };
  const auto schedule = Place(catalogue, placed, std::nullopt);
  ExpectCompletedWithTheImage(Update(catalogue, schedule, std::nullopt), schedule);
  const UpdateRun plain = Update(catalogue, schedule, false);
  EXPECT_EQ(plain.differing, std::vector<std::uint32_t>{5})
      << "the pair no longer hides without the read-back";
}

struct LostAnswerCase {
  const char* name;
  test::PickRequest pick;
  std::optional<bool> onlyVerify;  // a request sent only with (or only without) the read-back
};

// One lost answer of a request that is harmless to ask again does not end the update. (The Update
// Mode Request is not one: asked twice, it could restart the device twice.)
class LostAnswer : public ::testing::TestWithParam<LostAnswerCase> {};

TEST_P(LostAnswer, IsAskedAgainAndTheUpdateCompletes) {
  const CTestCatalogue catalogue = CTestCatalogue::Filled(32 * 256, ImageFill::kRepeats);
  for (bool verify : {false, true}) {
    if (GetParam().onlyVerify && *GetParam().onlyVerify != verify) continue;
    SCOPED_TRACE(verify ? "with the read-back" : "without the read-back");
    const auto schedule = Place(catalogue, {{Kind::kAnswerLost, GetParam().pick, GetParam().name}}, verify);
    ExpectCompletedWithTheImage(Update(catalogue, schedule, verify), schedule);
  }
}

const LostAnswerCase kLostAnswers[] = {
    {"compatibility check", test::NthRequest(K::kCompatibilityCheck, 0), std::nullopt},
    {"first erase pass", test::NthRequest(K::kEraseRange, 0), std::nullopt},
    {"second erase pass", test::NthRequest(K::kEraseRange, 1), std::nullopt},
    {"finish update", test::NthRequest(K::kFinishUpdate, 0), std::nullopt},
    {"main tag read before the update", test::NthRequest(K::kReadMemory, 0, kMainTagAddress), std::nullopt},
    {"boot tag read before the update", test::NthRequest(K::kReadMemory, 0, kBootTagAddress), std::nullopt},
    // Without the read-back, the image's tag is read back after the write.
    {"tag read after the write", test::NthRequest(K::kReadMemory, 0, BlockAddress(32) - 4), false},
};
INSTANTIATE_TEST_SUITE_P(Table, LostAnswer, ::testing::ValuesIn(kLostAnswers),
                         test::CaseName<LostAnswerCase>);

}  // namespace
}  // namespace orva
