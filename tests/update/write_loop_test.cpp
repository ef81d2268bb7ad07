// The block write called directly on a context and a simulated device, on a clock that moves only
// when every thread waits: which requests go out, what the flash holds, how each give-up reads, and
// that closing the window ends the write wherever it waits.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "resources/texts.h"
#include "tests/support/case_name.h"
#include "tests/support/procedure_rig.h"

namespace orva {
namespace {

using test::CProcedureRig;

constexpr std::uint32_t kImageBytes = 2048;  // 8 blocks

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::uint32_t BlockSends(const std::string& requests) {
  std::uint32_t n = 0;
  for (const std::string& w : Words(requests)) n += w[0] == 'W' ? 1 : 0;
  return n;
}

// The status line of a write that has reached offset.
std::string Transmitted(std::uint32_t offset, std::uint32_t total) {
  return FormatText(LoadText(IDS_DATA_TRANSMIT), static_cast<int>(offset), static_cast<int>(total));
}

// A rig over a device that the case's configure sets up, in update mode, with an image of ImageBytes.
template <class Case, std::uint32_t ImageBytes = kImageBytes>
struct RigInUpdateMode : ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    sim::SimConfig config;
    this->GetParam().configure(config);
    rig_.emplace(config, ImageBytes);
    ASSERT_TRUE(rig_->Opened());
    rig_->EnterUpdateMode();
  }
  std::optional<CProcedureRig> rig_;
};

struct PathCase {
  const char* name;
  void (*configure)(sim::SimConfig&);
  const char* requests;  // what the device receives, in order
  std::uint32_t timeouts;
};

const PathCase kPaths[] = {
    // A sync first (the write begins in step with the device), one window (at most 16 blocks), its
    // sync, then the tag read and its sync.
    {"clean", [](sim::SimConfig&) {}, "I W0 W1 W2 W3 W4 W5 W6 W7 I R I", 0},
    // A refusal fails the window: the sync shows every answer owed has arrived, and the whole window
    // goes again.
    {"block refused once", [](sim::SimConfig& c) { c.nakBlocks = {5}; },
     "I W0 W1 W2 W3 W4 W5 I W0 W1 W2 W3 W4 W5 W6 W7 I R I", 0},
    // The answer to the first send may still come: the sync's reply comes after it.
    {"acknowledgement lost", [](sim::SimConfig& c) { c.dropBlocks = {5}; },
     "I W0 W1 W2 W3 W4 W5 I W0 W1 W2 W3 W4 W5 W6 W7 I R I", 1},
    {"block lost on its way", [](sim::SimConfig& c) { c.lostRequestBlocks = {5}; },
     "I W0 W1 W2 W3 W4 W5 I W0 W1 W2 W3 W4 W5 W6 W7 I R I", 1},
    // Each Identity Request goes unanswered, and a read of the boot tag syncs in its place; after
    // the second in a row, the read alone syncs.
    {"acknowledgement lost, no identity in update mode",
     [](sim::SimConfig& c) {
       c.dropBlocks = {5};
       c.noIdentityInUpdateMode = true;
     },
     "I S W0 W1 W2 W3 W4 W5 I S W0 W1 W2 W3 W4 W5 W6 W7 S R S", 3},
    // One Identity Request unanswered: the read syncs in its place that once, and the next sync is
    // an Identity Request again.
    {"one identity request unanswered",
     [](sim::SimConfig& c) {
       c.dropBlocks = {5};
       c.identityUnansweredInUpdateMode = 1;
     },
     "I S W0 W1 W2 W3 W4 W5 I W0 W1 W2 W3 W4 W5 W6 W7 I R I", 2},
};

class WritePaths : public RigInUpdateMode<PathCase> {};

TEST_P(WritePaths, SendExactlyTheseRequestsAndLeaveTheImageInFlash) {
  const PathCase& c = GetParam();
  CProcedureRig& rig = *rig_;
  EXPECT_EQ(rig.WriteMainImage(), 0);
  EXPECT_EQ(rig.Requests(), c.requests);
  EXPECT_TRUE(rig.FlashHoldsImage());
  EXPECT_EQ(rig.ctx.Link().timeouts, c.timeouts);
  // Each block's bytes count once, every send beyond a block's first as a re-send.
  EXPECT_EQ(rig.ctx.Link().bytesWritten, kImageBytes);
  EXPECT_EQ(rig.ctx.Link().blocksResent, BlockSends(c.requests) - kImageBytes / 256);
  // The status line follows every send, goes back to the blocks proven stored after a window in
  // doubt (the next send is of an earlier block), and ends on the whole image.
  std::vector<std::string> calls;
  long last = -1;
  for (const std::string& w : Words(c.requests)) {
    if (w[0] != 'W') continue;
    const auto block = static_cast<long>(std::stoul(w.substr(1)));
    if (block <= last)
      calls.push_back("SetStatusText(" + Transmitted(static_cast<std::uint32_t>(block) * 256, kImageBytes) +
                      ")");
    calls.push_back("SetStatusText(" + Transmitted(static_cast<std::uint32_t>(block) * 256, kImageBytes) +
                    ")");
    last = block;
  }
  calls.push_back("SetStatusText(" + Transmitted(kImageBytes, kImageBytes) + ")");
  EXPECT_EQ(rig.fb.Calls(), calls);
  EXPECT_EQ(rig.fb.State("range"), "0..2048");
  EXPECT_EQ(rig.fb.State("pos"), "2048");
  EXPECT_EQ(rig.engine.Outcome().kind, ProcedureOutcome::kNone);
}

INSTANTIATE_TEST_SUITE_P(Table, WritePaths, ::testing::ValuesIn(kPaths), test::CaseName<PathCase>);

struct SlipCase {
  const char* name;
  void (*configure)(sim::SimConfig&);
};

// Two answers to one block: the window's count of answers is off by one, whether the second one
// comes at once or after the next block left. Nothing of the window counts; it goes again, whole.
const SlipCase kSlips[] = {
    {"acknowledgement doubled", [](sim::SimConfig& c) { c.duplicateBlocks = {5}; }},
    {"acknowledgement repeated after the next block left",
     [](sim::SimConfig& c) { c.lateRepeatBlocks = {5}; }},
};

class WriteSlips : public RigInUpdateMode<SlipCase> {};

TEST_P(WriteSlips, SendTheWholeWindowAgain) {
  CProcedureRig& rig = *rig_;
  EXPECT_EQ(rig.WriteMainImage(), 0);
  EXPECT_TRUE(rig.FlashHoldsImage());
  EXPECT_EQ(rig.Requests(), "I W0 W1 W2 W3 W4 W5 W6 W7 I W0 W1 W2 W3 W4 W5 W6 W7 I R I");
  // The blocks sent again are re-sends; their bytes were counted once.
  EXPECT_EQ(rig.ctx.Link().bytesWritten, kImageBytes);
  EXPECT_EQ(rig.ctx.Link().blocksResent, 8u);
  EXPECT_EQ(rig.ctx.Link().timeouts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteSlips, ::testing::ValuesIn(kSlips), test::CaseName<SlipCase>);

struct GiveUpCase {
  const char* name;
  void (*configure)(sim::SimConfig&);
  unsigned textId;
  const char* text;  // what the operator reads
  long block;        // the block sent 32 times, where the status line stays; -1: no single one
  double seconds;    // on the clock, from the start of the write; 0: not a fixed time
};

// Each failed window costs its block's wait or pause and the sync after it; the block at the
// failure goes once a window, until its 32nd send.
const GiveUpCase kGiveUps[] = {
    {"every answer to block 5 a refusal", [](sim::SimConfig& c) { c.refuseBlocks = {5}; }, IDS_TRANSFER_ERROR,
     "Transfer error occurred.", 5, 32 * 0.1},
    {"every acknowledgement lost", [](sim::SimConfig& c) { c.ackDropRate = 1.0; }, IDS_TIMEOUT_4,
     "Time out error(4)", 0, 32 * 1.1},
    // Silent to the syncs too: block 5's wait, the pause, the window's sync (an Identity Request and
    // the read of the boot tag, 1 s each), then the next window's three syncs before it (the second
    // Identity Request unanswered in a row: reads alone from then on). No window goes again to a
    // device that answers nothing.
    {"device silent from block 5 on", [](sim::SimConfig& c) { c.silentAfterBlock = 5; }, IDS_TIMEOUT_4,
     "Time out error(4)", -1, 1 + 0.1 + 2 + 2 + 1 + 1},
    // The sync after the refusal is still answered; block 5's second send is stored, and from then on
    // nothing is answered.
    {"block 5 refused once, then the device silent",
     [](sim::SimConfig& c) {
       c.nakBlocks = {5};
       c.silentAfterBlock = 5;
     },
     IDS_TIMEOUT_4, "Time out error(4)", -1, 0.1 + 1 + 0.1 + 2 + 2 + 1 + 1},
    // The first two Identity Requests go unanswered (the write's first sync, the first window's);
    // the read of the boot tag syncs from then on.
    {"every acknowledgement lost, no identity in update mode",
     [](sim::SimConfig& c) {
       c.ackDropRate = 1.0;
       c.noIdentityInUpdateMode = true;
     },
     IDS_TIMEOUT_4, "Time out error(4)", 0, 2 + 32 * 1.1},
    // Every answer comes twice, and nothing proves which is whose: the windows in doubt use up the
    // budget.
    {"every answer repeated, no identity in update mode",
     [](sim::SimConfig& c) {
       c.ackLateRepeatRate = 1.0;
       c.noIdentityInUpdateMode = true;
       c.latencyMs = 3;
     },
     IDS_TRANSFER_ERROR, "Transfer error occurred.", -1, 0},
};

constexpr std::uint32_t kGiveUpImageBytes = 128 * 256;

class WriteGiveUps : public RigInUpdateMode<GiveUpCase, kGiveUpImageBytes> {};

TEST_P(WriteGiveUps, ShowTheirTextReEnableTheCommandsAndReadNothingBack) {
  const GiveUpCase& c = GetParam();
  CProcedureRig& rig = *rig_;
  rig.ctx.busy = 1;
  const auto start = rig.clock.Now();
  EXPECT_EQ(rig.WriteMainImage(), -1);
  EXPECT_EQ(rig.engine.Outcome().kind, ProcedureOutcome::kFailed);
  EXPECT_EQ(rig.engine.Outcome().textId, c.textId);
  EXPECT_STREQ(LoadText(c.textId), c.text);
  const std::string error = "ShowError(" + std::to_string(c.textId) + ")";
  EXPECT_EQ(rig.fb.CallsFrom(error), (std::vector<std::string>{error, "Execute(1)", "Rescan(1)"}));
  EXPECT_EQ(rig.ctx.busy, 0);
  EXPECT_EQ(rig.Requests().find('R'), std::string::npos) << "read back over a write that did not end";
  if (c.block >= 0) {
    const auto block = static_cast<std::uint32_t>(c.block);
    EXPECT_EQ(rig.SendsOf(block), 32);
    EXPECT_EQ(rig.SendsOf(block + 1), 0);
    EXPECT_EQ(rig.fb.State("status"), Transmitted(block * 256, kGiveUpImageBytes));
  }
  if (c.seconds > 0) {
    EXPECT_NEAR(std::chrono::duration<double>(rig.clock.Now() - start).count(), c.seconds, 0.001);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WriteGiveUps, ::testing::ValuesIn(kGiveUps), test::CaseName<GiveUpCase>);

struct CloseCase {
  const char* name;
  void (*configure)(sim::SimConfig&);
  // Holds, once every thread waits, when the write waits where the window is to close.
  bool (*waiting)(CProcedureRig&);
};

const CloseCase kCloses[] = {
    {"waiting for an acknowledgement", [](sim::SimConfig& c) { c.silentAfterBlock = 3; },
     [](CProcedureRig& rig) { return rig.SendsOf(3) == 1; }},
    {"in the pause before a re-send", [](sim::SimConfig& c) { c.refuseBlocks = {3}; },
     [](CProcedureRig& rig) { return rig.ctx.Link().pausedMs == 100; }},
    {"waiting for the Identity Reply of a sync",
     [](sim::SimConfig& c) {
       c.dropBlocks = {3};
       c.noIdentityInUpdateMode = true;
     },
     [](CProcedureRig& rig) { return rig.Requests() == "I S W0 W1 W2 W3 I"; }},
    {"waiting for the boot tag read of a sync",
     [](sim::SimConfig& c) {
       c.dropBlocks = {3};
       c.silentAfterBlock = 3;
     },
     [](CProcedureRig& rig) { return rig.Requests() == "I W0 W1 W2 W3 I S"; }},
    {"in the pause after a window in doubt", [](sim::SimConfig& c) { c.duplicateBlocks = {3}; },
     [](CProcedureRig& rig) { return rig.ctx.Link().pausedMs == 100; }},
};

class WriteCloses : public RigInUpdateMode<CloseCase> {};

TEST_P(WriteCloses, EndTheWriteAtOnceAndShowNothing) {
  const CloseCase& c = GetParam();
  CProcedureRig& rig = *rig_;
  int result = -2;
  rig.Start([&] { result = rig.engine.WriteImage(kMainRegionAddress, 0, kMainImageId); });
  ASSERT_TRUE(rig.RunUntil([&] { return c.waiting(rig); }, 60)) << rig.Requests();
  const auto calls = rig.fb.Calls().size();
  const std::string requests = rig.Requests();
  rig.ctx.Abort();  // what closing the window does
  // The clock stands still: only a wait that the close ends lets the write return.
  ASSERT_TRUE(rig.EndsWithoutTimeMoving()) << "the write still waits after the close";
  EXPECT_EQ(result, -1);
  EXPECT_EQ(rig.engine.Outcome().kind, ProcedureOutcome::kClosed);
  EXPECT_EQ(rig.fb.Calls().size(), calls) << "something was shown after the close";
  EXPECT_EQ(rig.Requests(), requests) << "something was sent after the close";
}

INSTANTIATE_TEST_SUITE_P(Table, WriteCloses, ::testing::ValuesIn(kCloses), test::CaseName<CloseCase>);

// The read that syncs in an unanswered Identity Request's place proves order only with the boot tag
// in its reply: any other reply of 4 bytes answers another read. A device whose boot tag is not the
// one read before the update is never in step, and nothing is written to it.
TEST(WriteSync, AReadSyncThatBringsOtherBytesThanTheBootTagProvesNothing) {
  sim::SimConfig config;
  config.noIdentityInUpdateMode = true;
  CProcedureRig rig(config);
  ASSERT_TRUE(rig.Opened());
  rig.EnterUpdateMode();
  const std::uint8_t otherTag[4] = {'0', '0', '9', '0'};
  rig.ctx.channel.SetSyncRead(kBootTagAddress, otherTag);
  EXPECT_EQ(rig.WriteMainImage(), -1);
  EXPECT_EQ(rig.engine.Outcome().textId, IDS_TIMEOUT_4);
  // Three syncs, each an Identity Request (the second unanswered in a row makes reads alone sync) or
  // the read in its place.
  EXPECT_EQ(rig.Requests(), "I S I S S");
  EXPECT_EQ(rig.SendsOf(0), 0);
}

}  // namespace
}  // namespace orva
