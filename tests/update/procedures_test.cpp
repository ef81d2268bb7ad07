// The procedures (update/procedures.h): identification, version check, erase and write and the whole
// update sequence, run by the controller as the window runs them, on a clock that moves only when
// every thread waits: the requests that go out, the texts and calls shown, what the flash holds.
#include <gtest/gtest.h>

#include <thread>

#include "resources/texts.h"
#include "tests/support/case_name.h"
#include "tests/support/rig.h"

namespace orva {
namespace {

using test::CTestCatalogue;
using test::Rig;
using K = HostRequestKind;

constexpr std::uint32_t kSmallImage = 128 * 1024;  // 512 blocks: fault runs stay quick

bool MainRegionHolds(Rig& rig, const std::vector<std::uint8_t>& image) {
  const auto flash = rig.device->FlashCopy();
  const auto diff = std::mismatch(image.begin(), image.end(), flash.begin() + kMainRegionAddress);
  if (diff.first == image.end()) return true;
  const auto at = static_cast<std::uint32_t>(diff.first - image.begin());
  std::string writes;
  for (const auto& r : rig.device->LogCopy()) {
    const auto block = (static_cast<std::int64_t>(r.address) - kMainRegionAddress) / 256;
    if (r.kind != HostRequestKind::kWriteBlock)
      writes += " [" + std::to_string(static_cast<int>(r.kind)) + "]";
    else if (block + 6 >= at / 256 && block <= at / 256 + 6)
      writes += " " + std::to_string(block) + sim::FateLetter(r.fate);
  }
  ADD_FAILURE() << "first difference at image offset " << at << " (block " << at / 256 << "), written"
                << writes;
  return false;
}

std::vector<std::uint8_t> EmbeddedMain() {
  const auto img = EmbeddedCatalogue().LoadFirmwareImage(kMainImageId);
  return {img->data, img->data + img->size};
}

TEST(Update, CleanUpdateSendsExactlyTheSequenceAndFlashEqualsTheImage) {
  Rig rig({});
  rig.controller->OnInitDialog();
  EXPECT_EQ(rig.fb.State("device"), kTextDeviceFound);
  rig.controller->OnExecute();
  ASSERT_TRUE(rig.RunUntilIdle());

  // Identify; the boot and main tags; check, update mode; the two erase passes, each between two
  // syncs; 192 windows of 64 blocks, each with its sync; the read-back in stretches of reads, each
  // with its sync; the boot tag again, and its sync; Finish Update.
  constexpr std::size_t kWindows = 12288 / CWriteLoop::kMaxWindowBlocks;
  const auto log = rig.device->LogCopy();
  ASSERT_GT(log.size(), 10u + 12288u + kWindows + 3u);
  EXPECT_EQ(log[0].kind, K::kIdentityRequest);
  EXPECT_EQ(log[1].kind, K::kReadMemory);
  EXPECT_EQ(log[1].address, 0xBFFFCu);
  EXPECT_EQ(log[1].count, 4u);
  EXPECT_EQ(log[2].kind, K::kReadMemory);
  EXPECT_EQ(log[2].address, 0x3BFFFCu);
  EXPECT_EQ(log[2].count, 4u);
  EXPECT_EQ(log[3].kind, K::kCompatibilityCheck);
  EXPECT_EQ(log[3].value, 1u);
  EXPECT_EQ(log[4].kind, K::kUpdateMode);
  EXPECT_EQ(log[5].kind, K::kIdentityRequest);
  EXPECT_EQ(log[6].kind, K::kEraseRange);
  EXPECT_EQ(log[6].address, 0x3BF000u);
  EXPECT_EQ(log[6].count, 4096u);
  EXPECT_EQ(log[7].kind, K::kIdentityRequest);
  EXPECT_EQ(log[8].kind, K::kEraseRange);
  EXPECT_EQ(log[8].address, 0xC0000u);
  EXPECT_EQ(log[8].count, 0x300000u);
  EXPECT_EQ(log[9].kind, K::kIdentityRequest);
  std::size_t at = 10;
  for (std::size_t w = 0; w < kWindows; ++w) {
    for (std::size_t b = 0; b < CWriteLoop::kMaxWindowBlocks; ++b, ++at) {
      const std::size_t i = w * CWriteLoop::kMaxWindowBlocks + b;
      ASSERT_EQ(log[at].kind, K::kWriteBlock) << i;
      ASSERT_EQ(log[at].address, 0xC0000u + 256u * i) << i;
      ASSERT_EQ(log[at].count, 256u);
      ASSERT_FALSE(log[at].malformed);
    }
    ASSERT_EQ(log[at++].kind, K::kIdentityRequest) << "window " << w;
  }
  // Every byte read back once, in order, each read of a stretch asking for fewer bytes than the one
  // before it (by 4 at least): no two alike, and none of 4.
  std::uint32_t next = 0xC0000;
  std::size_t stretches = 0;
  while (next < 0x3C0000u) {
    std::uint32_t last = 0xFFFFFFFF;
    for (; log[at].kind == K::kReadMemory; ++at) {
      ASSERT_EQ(log[at].address, next) << at;
      ASSERT_LE(log[at].count + 4, last) << at;
      ASSERT_GT(log[at].count, 4u) << at;
      last = log[at].count;
      next += log[at].count;
    }
    ASSERT_EQ(log[at++].kind, K::kIdentityRequest) << "stretch " << stretches;
    ++stretches;
  }
  EXPECT_EQ(next, 0x3C0000u);
  EXPECT_EQ(stretches, (3145728u + 65055u) / 65056u);  // 4096 + 4092 + ... + 4036 bytes a stretch
  // The boot tag is still the one read at the start.
  EXPECT_EQ(log[at].kind, K::kReadMemory);
  EXPECT_EQ(log[at].address, 0xBFFFCu);
  EXPECT_EQ(log[at].count, 4u);
  EXPECT_EQ(log[at + 1].kind, K::kIdentityRequest);
  EXPECT_EQ(log[at + 2].kind, K::kFinishUpdate);
  EXPECT_EQ(log.size(), at + 3);
  EXPECT_TRUE(MainRegionHolds(rig, EmbeddedMain()));

  EXPECT_EQ(rig.fb.State("step"), "2/2");
  EXPECT_EQ(rig.fb.State("pos"), "3145728");
  EXPECT_EQ(rig.fb.State("range"), "0..3145728");
  EXPECT_EQ(rig.fb.State("status"), "Version update completed.");
  EXPECT_FALSE(rig.fb.Enabled(IDC_EXECUTE));
  EXPECT_TRUE(rig.fb.Enabled(IDC_RESCAN));
  EXPECT_FALSE(rig.fb.Enabled(IDC_VERSION_CHECK));
  EXPECT_EQ(rig.controller->Context().busy, 0);
  EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kCompleted);
  EXPECT_TRUE(rig.controller->LastOutcome().verified);
}

struct FaultCase {
  const char* name;
  void (*configure)(sim::SimConfig&);
};

const FaultCase kFaults[] = {
    {"5% dropped acknowledgements", [](sim::SimConfig& c) { c.ackDropRate = 0.05; }},
    {"5% NAKs", [](sim::SimConfig& c) { c.ackNakRate = 0.05; }},
    {"duplicate acknowledgements", [](sim::SimConfig& c) { c.ackDuplicateRate = 0.05; }},
    {"late acknowledgements", [](sim::SimConfig& c) { c.ackDelayRate = 0.03; }},
    {"6 busy erase replies", [](sim::SimConfig& c) { c.busyEraseReplies = 6; }},
    {"one restart", [](sim::SimConfig& c) { c.restartsRequired = 1; }},
    {"two restarts", [](sim::SimConfig& c) { c.restartsRequired = 2; }},
    {"short acknowledgements", [](sim::SimConfig& c) { c.ackShortRate = 0.03; }},
    {"unsolicited messages at every step", [](sim::SimConfig& c) { c.unsolicitedEvery = 1; }},
    {"a duplicate, then the next block refused",
     [](sim::SimConfig& c) {
       c.duplicateBlocks = {5, 100};
       c.nakBlocks = {6, 101};
     }},
    {"a late acknowledgement, then the next block refused",
     [](sim::SimConfig& c) {
       c.delayBlocks = {5, 100};
       c.nakBlocks = {6, 101};
     }},
    // Another program on the port asks the device who it is: its Identity Reply reaches us too.
    {"a stray Identity Reply, answers one behind, and a block refused",
     [](sim::SimConfig& c) {
       c.strayIdentityBlocks = {5, 100};
       c.nakBlocks = {6, 101};
     }},
    {"stray Identity Replies and NAKs",
     [](sim::SimConfig& c) {
       c.strayIdentityRate = 0.05;
       c.ackNakRate = 0.05;
     }},
    {"all of them together",
     [](sim::SimConfig& c) {
       c.ackDropRate = 0.05;
       c.ackNakRate = 0.05;
       c.ackDuplicateRate = 0.05;
       c.ackDelayRate = 0.03;
       c.ackShortRate = 0.02;
       c.busyEraseReplies = 6;
       c.restartsRequired = 2;
       c.unsolicitedEvery = 7;
     }},
};

class Invariant : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Invariant, CompletedMeansTheMainRegionEqualsTheImage) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    CTestCatalogue catalogue(kSmallImage);
    sim::SimConfig config;
    config.seed = seed;
    config.restartDurationMs = 1500;
    GetParam().configure(config);
    Rig rig(config, catalogue);
    rig.controller->OnInitDialog();
    rig.controller->OnExecute();
    ASSERT_TRUE(rig.RunUntilIdle()) << GetParam().name << " seed " << seed;
    EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kCompleted)
        << GetParam().name << " seed " << seed << " text " << rig.controller->LastOutcome().textId;
    EXPECT_EQ(rig.fb.State("status"), "Version update completed.");
    EXPECT_TRUE(MainRegionHolds(rig, catalogue.Main())) << GetParam().name << " seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, Invariant, ::testing::ValuesIn(kFaults), test::CaseName<FaultCase>);

struct ExitCase {
  const char* name;
  void (*configure)(sim::SimConfig&);
  std::vector<std::string> callsFromError;  // what follows the error box, in order
  bool eraseSent;
};

const ExitCase kExits[] = {
    {"silent device",
     [](sim::SimConfig& c) { c.ignoreRequests = {K::kIdentityRequest}; },
     {"ShowError(102)", "ClearProgressDisplay", "Execute(1)", "Rescan(1)"},
     false},
    {"wrong model",
     [](sim::SimConfig& c) { c.model = 3; },
     {"ShowError(105)", "ClearProgressDisplay", "Execute(1)", "Rescan(1)"},
     false},
    {"refused image",
     [](sim::SimConfig& c) { c.compatibilityAnswer = 100; },
     {"ShowError(120)", "ClearProgressDisplay", "Execute(1)", "Rescan(1)"},
     false},
    {"compatibility unanswered",
     [](sim::SimConfig& c) { c.ignoreRequests = {K::kCompatibilityCheck}; },
     {"ShowError(102)", "Execute(1)", "Rescan(1)"},
     false},
    {"update mode unanswered",
     [](sim::SimConfig& c) { c.ignoreRequests = {K::kUpdateMode}; },
     {"ShowError(103)", "ClearProgressDisplay", "Execute(1)", "Rescan(1)"},
     false},
    {"erase unanswered",
     [](sim::SimConfig& c) { c.ignoreRequests = {K::kEraseRange}; },
     {"ShowError(104)", "Execute(1)", "Rescan(1)"},
     true},
    {"seven busy erase replies",
     [](sim::SimConfig& c) {
       c.busyEraseReplies = 7;
       c.busyEraseIntervalMs = 2000;  // each reply is waited for on its own
     },
     {"ShowError(107)", "Execute(1)", "Rescan(1)"},
     true},
    {"silent mid-write",
     [](sim::SimConfig& c) { c.silentAfterBlock = 40; },
     {"ShowError(117)", "Execute(1)", "Rescan(1)"},
     true},
    {"device vanishing for good mid-write",
     [](sim::SimConfig& c) { c.vanishAfterBlock = 40; },
     {"ShowError(117)", "Execute(1)", "Rescan(1)"},
     true},
    {"every block refused",
     [](sim::SimConfig& c) { c.ackNakRate = 1.0; },
     {"ShowError(107)", "Execute(1)", "Rescan(1)"},
     true},
    {"finish unanswered",
     [](sim::SimConfig& c) { c.ignoreRequests = {K::kFinishUpdate}; },
     {"ShowError(118)", "Execute(1)", "Rescan(1)"},
     true},
};

class Exits : public ::testing::TestWithParam<ExitCase> {};

TEST_P(Exits, EachFailureShowsItsTextThenExactlyItsCalls) {
  const ExitCase& c = GetParam();
  CTestCatalogue catalogue(kSmallImage);
  sim::SimConfig config;
  c.configure(config);
  Rig rig(config, catalogue);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  ASSERT_TRUE(rig.RunUntilIdle());
  const std::string error = c.callsFromError.front();
  EXPECT_EQ(rig.fb.CallsFrom(error), c.callsFromError) << c.name;
  bool erased = false;
  for (auto k : rig.RequestKinds()) erased = erased || k == K::kEraseRange;
  EXPECT_EQ(erased, c.eraseSent) << c.name;
  EXPECT_EQ(rig.controller->Context().busy, 0) << c.name;
  EXPECT_TRUE(rig.fb.Enabled(IDC_EXECUTE)) << c.name;
  EXPECT_TRUE(rig.fb.Enabled(IDC_RESCAN)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Exits, ::testing::ValuesIn(kExits), test::CaseName<ExitCase>);

TEST(Update, SilentIdentityGetsThreeRequestsAndStepCounterStaysAfterCompatibilityTimeout) {
  sim::SimConfig config;
  config.ignoreRequests = {K::kIdentityRequest};
  Rig rig(config, EmbeddedCatalogue());
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  ASSERT_TRUE(rig.RunUntilIdle());
  EXPECT_EQ(rig.RequestKinds(),
            (std::vector<K>{K::kIdentityRequest, K::kIdentityRequest, K::kIdentityRequest}));

  sim::SimConfig quiet;
  quiet.ignoreRequests = {K::kCompatibilityCheck};
  Rig rig2(quiet, EmbeddedCatalogue());
  rig2.controller->OnInitDialog();
  rig2.controller->OnExecute();
  ASSERT_TRUE(rig2.RunUntilIdle());
  EXPECT_EQ(rig2.fb.State("step"), "0/2");
}

TEST(Update, SilentMidWriteLeavesTheAcknowledgedCountInTheStatusLine) {
  CTestCatalogue catalogue(kSmallImage);
  sim::SimConfig config;
  config.silentAfterBlock = 100;
  Rig rig(config, catalogue);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  ASSERT_TRUE(rig.RunUntilIdle());
  // Block 100 was stored but never acknowledged: the blocks proven stored are those of the windows
  // before its own, 64 of 256 bytes.
  EXPECT_EQ(rig.fb.State("status"), "Data transmit  16384 / 131072 ");
  EXPECT_EQ(rig.fb.State("step"), "2/2");
}

TEST(Update, LinkRecordCountsEachUnansweredWaitAndEveryPause) {
  CTestCatalogue catalogue(kSmallImage);
  sim::SimConfig config;
  config.dropBlocks = {3, 200, 201};
  Rig rig(config, catalogue);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  ASSERT_TRUE(rig.RunUntilIdle());
  ASSERT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kCompleted);
  const auto link = rig.controller->Context().Link();
  // Three acknowledgements never came: three 1 s waits ran out, each followed by the re-send pause,
  // on top of the sequence's 500 ms and 2 s.
  EXPECT_EQ(link.requests, rig.device->LogCopy().size());  // nothing lost on the way in
  EXPECT_EQ(link.timeouts, 3u);
  EXPECT_EQ(link.timedOutMs, 3u * 1000u);
  EXPECT_EQ(link.pausedMs, 500u + 2000u + 3u * 100u);
}

TEST(Update, ShortLastBlock) {
  CTestCatalogue catalogue(1000);
  Rig rig({}, catalogue);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  ASSERT_TRUE(rig.RunUntilIdle());
  std::vector<std::uint32_t> sizes;
  for (const auto& r : rig.device->LogCopy()) {
    if (r.kind == K::kWriteBlock) sizes.push_back(r.count);
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{256, 256, 256, 232}));
  EXPECT_TRUE(MainRegionHolds(rig, catalogue.Main()));
  EXPECT_EQ(rig.fb.State("status"), "Version update completed.");
}

TEST(Update, IdentitySendFailureReEnablesTheWindow) {
  // A MIDI system that carries nothing longer than 5 bytes refuses the Identity Request.
  Rig rig({}, EmbeddedCatalogue(), CClock::Manual(), 5);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  ASSERT_TRUE(rig.RunUntilIdle());
  EXPECT_EQ(rig.fb.CallsFrom("ShowError(113)"),
            (std::vector<std::string>{"ShowError(113)", "ClearProgressDisplay", "Execute(1)", "Rescan(1)"}));
  EXPECT_EQ(rig.controller->Context().busy, 0);
}

TEST(Update, BootRegionRuleReadFailuresAreReported) {
  const FirmwarePartTable bootTable = {
      {{kPartErase, 0, kBootRegionBytes, 0}, {kPartWrite, 0, 0, kBootImageId}}};
  struct ReadFailure {
    void (*configure)(sim::SimConfig&);
    const char* box;  // the error box shown, the last call before the commands come back
  };
  const ReadFailure failures[] = {
      {[](sim::SimConfig& c) { c.ignoreRequests = {K::kReadMemory}; }, "ShowError(119)"},
      {[](sim::SimConfig& c) { c.corruptMemoryCrc = true; }, "ShowError(105)"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.box);
    CTestCatalogue catalogue(1000, bootTable);
    sim::SimConfig config;
    f.configure(config);
    Rig rig(config, catalogue);
    rig.controller->OnInitDialog();
    rig.controller->OnExecute();
    ASSERT_TRUE(rig.RunUntilIdle());
    // The boot tag is read before anything else of the update: a failure there is one of identifying
    // the device, and clears the display as identification's do.
    EXPECT_EQ(rig.fb.CallsFrom(f.box),
              (std::vector<std::string>{f.box, "ClearProgressDisplay", "Execute(1)", "Rescan(1)"}));
  }
  {
    // Boot tag differs from the image's: the boot region is erased and written.
    CTestCatalogue catalogue(1000, bootTable);
    sim::SimConfig config;
    config.bootTag = "0090";
    Rig rig(config, catalogue);
    rig.controller->OnInitDialog();
    rig.controller->OnExecute();
    ASSERT_TRUE(rig.RunUntilIdle());
    const auto flash = rig.device->FlashCopy();
    EXPECT_TRUE(std::equal(catalogue.Boot().begin(), catalogue.Boot().end(), flash.begin()));
    // After the tags, the check and update mode: the boot region's rule reads its tag.
    EXPECT_EQ(rig.RequestKinds()[5], K::kReadMemory);
  }
  {
    // Boot region current: nothing of it is touched.
    CTestCatalogue catalogue(1000, bootTable);
    Rig rig({}, catalogue);
    rig.controller->OnInitDialog();
    rig.controller->OnExecute();
    ASSERT_TRUE(rig.RunUntilIdle());
    for (auto k : rig.RequestKinds()) {
      EXPECT_NE(k, K::kEraseRange);
      EXPECT_NE(k, K::kWriteBlock);
    }
    EXPECT_EQ(rig.fb.State("status"), "Version update completed.");
  }
}

TEST(Update, RestartPathShowsThePromptAndResumesByItself) {
  CTestCatalogue catalogue(4096);
  sim::SimConfig config;
  config.restartsRequired = 1;
  config.restartDurationMs = 1000;
  Rig rig(config, catalogue);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  // The prompt, and the restart pause after it: the resume is armed then.
  ASSERT_TRUE(rig.RunUntil([&] {
    return rig.fb.State("status") == LoadText(IDS_RESTART_DEVICE) &&
           rig.controller->Context().resumePending == 1;
  }));
  EXPECT_EQ(rig.fb.State("picture"), "1");
  EXPECT_FALSE(rig.fb.Enabled(IDC_EXECUTE));
  EXPECT_TRUE(rig.fb.Enabled(IDC_RESCAN));
  ASSERT_TRUE(rig.RunUntilIdle());
  EXPECT_EQ(rig.fb.State("status"), "Version update completed.");
  EXPECT_EQ(rig.fb.State("picture"), "0");
  const auto kinds = rig.RequestKinds();
  // Two identifications, then the syncs before and after each erase pass, of the one window, of
  // the read-back and of the boot tag's read.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), K::kIdentityRequest), 2 + 6);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), K::kUpdateMode), 2);
  EXPECT_TRUE(MainRegionHolds(rig, catalogue.Main()));
}

// The boot region is never written by the update: a boot tag that reads otherwise at the end than at
// the start is another device, or a device whose flash changed under the update. Never "completed".
TEST(Update, ABootTagThatChangedDuringTheUpdateEndsItWithoutSuccess) {
  CTestCatalogue catalogue(4096);
  sim::SimConfig config;
  config.latencyMs = 1;  // the clock moves for every answer: the test acts between two of them
  Rig rig(config, catalogue);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  ASSERT_TRUE(rig.RunUntil([&] {
    for (const auto& r : rig.device->LogCopy())
      if (r.kind == K::kWriteBlock) return true;
    return false;
  }));
  rig.device->Runner().WithModel([](sim::CDeviceModel& m) { m.SetTag(kBootTagAddress, "0099"); });
  ASSERT_TRUE(rig.RunUntilIdle());
  EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kFailed);
  EXPECT_EQ(rig.controller->LastOutcome().textId, IDS_OTHER_DEVICE);
  for (const auto& r : rig.device->LogCopy()) EXPECT_NE(r.kind, K::kFinishUpdate);
}

TEST(Update, RescanDuringTheRestartPauseCancelsTheResumeForGood) {
  CTestCatalogue catalogue(4096);
  sim::SimConfig config;
  config.restartsRequired = 1;
  config.restartDurationMs = 2000;  // back well after the worker's restart pause has ended
  Rig rig(config, catalogue);
  rig.controller->OnInitDialog();
  rig.controller->OnExecute();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.fb.State("status") == LoadText(IDS_RESTART_DEVICE); }));
  ASSERT_TRUE(rig.controller->WorkerRunning()) << "the worker should still be in its pause";
  rig.controller->OnRescanDevice();
  ASSERT_TRUE(rig.RunUntilIdle());
  // The device comes back after that, and the window hears of it: the resume had its chance.
  ASSERT_FALSE(rig.device->Ports().Plugged());
  ASSERT_TRUE(rig.RunUntil([&] { return rig.device->Ports().Plugged(); }));
  rig.RunFor(5);
  EXPECT_EQ(rig.controller->Context().resumePending, 0);
  const auto kinds = rig.RequestKinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), K::kIdentityRequest), 1) << "the update resumed";
}

TEST(Update, ClosingDuringAnyWaitEndsSilently) {
  // Each wait is reached, then the window closes half a second into it: the close ends it at once,
  // with the clock standing still, and nothing more is shown.
  struct Wait {
    const char* name;
    void (*configure)(sim::SimConfig&);
    K request;  // the unanswered request whose wait the close falls into
  };
  const Wait waits[] = {
      {"identity", [](sim::SimConfig& c) { c.ignoreRequests = {K::kIdentityRequest}; }, K::kIdentityRequest},
      {"erase", [](sim::SimConfig& c) { c.ignoreRequests = {K::kEraseRange}; }, K::kEraseRange},
      {"write", [](sim::SimConfig& c) { c.silentAfterBlock = 3; }, K::kWriteBlock},
      {"finish", [](sim::SimConfig& c) { c.ignoreRequests = {K::kFinishUpdate}; }, K::kFinishUpdate},
  };
  for (const auto& w : waits) {
    CTestCatalogue catalogue(4096);
    sim::SimConfig config;
    w.configure(config);
    Rig rig(config, catalogue);
    rig.controller->OnInitDialog();
    rig.controller->OnExecute();
    ASSERT_TRUE(rig.RunUntil([&] {
      const auto kinds = rig.RequestKinds();
      return std::count(kinds.begin(), kinds.end(), w.request) > (w.request == K::kWriteBlock ? 3 : 0);
    })) << w.name;
    rig.RunFor(0.5);
    ASSERT_TRUE(rig.controller->WorkerRunning()) << w.name;
    const auto before = rig.fb.Calls().size();
    const double start = rig.Seconds();
    {
      test::CClockThread closer(rig.clock, [&] { rig.controller->OnDestroy(); });
      ASSERT_TRUE(rig.clock.ManualTime()->WaitIdle()) << w.name;
      EXPECT_TRUE(closer.Done()) << w.name << ": the close waited for the clock";
    }
    EXPECT_EQ(rig.Seconds(), start) << w.name;
    EXPECT_FALSE(rig.controller->WorkerRunning()) << w.name;
    const auto after = rig.fb.Calls();
    EXPECT_EQ(after.size(), before) << w.name << ": something was shown after the close: " << after.back();
    EXPECT_EQ(rig.controller->LastOutcome().kind, ProcedureOutcome::kClosed) << w.name;
  }
}

TEST(VersionCheck, BoxTextIsExact) {
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"0100", "0100", "BOOT:\t\t1.00         \nMAIN:\t\t1.00 -> 1.10 "},
      {"0100", "\xFF\xFF\xFF\xFF", "BOOT:\t\t1.00         \nMAIN:\t\tErased -> 1.10 "},
      {"1234", "0110", "BOOT:\t\t12.34         \nMAIN:\t\t1.10 -> 1.10 "},
  };
  for (const auto& [boot, main, text] : cases) {
    sim::SimConfig config;
    config.bootTag = boot;
    config.mainTag = main;
    Rig rig(config);
    rig.controller->OnInitDialog();
    rig.controller->OnVersionCheck();
    ASSERT_TRUE(rig.RunUntilIdle());
    EXPECT_EQ(rig.fb.Info(), text);
    EXPECT_EQ(rig.fb.CallsFrom("ShowInfo(Version Information)"),
              (std::vector<std::string>{"ShowInfo(Version Information)", "Execute(1)", "Rescan(1)"}));
    EXPECT_TRUE(rig.fb.Enabled(IDC_VERSION_CHECK));
    EXPECT_EQ(rig.fb.State("status"), "");
    EXPECT_EQ(rig.RequestKinds(), (std::vector<K>{K::kIdentityRequest, K::kReadMemory, K::kReadMemory}));
  }
}

TEST(VersionCheck, FailedReads) {
  {
    sim::SimConfig config;
    config.ignoreRequests = {K::kReadMemory};
    Rig rig(config, EmbeddedCatalogue());
    rig.controller->OnInitDialog();
    rig.controller->OnVersionCheck();
    ASSERT_TRUE(rig.RunUntilIdle());
    EXPECT_EQ(rig.fb.CallsFrom("ShowError(119)"),
              (std::vector<std::string>{"ShowError(119)", "Execute(1)", "Rescan(1)"}));
    EXPECT_EQ(rig.fb.Info(), "");
  }
  {
    sim::SimConfig config;
    config.corruptMemoryCrc = true;
    Rig rig(config);
    rig.controller->OnInitDialog();
    rig.controller->OnVersionCheck();
    ASSERT_TRUE(rig.RunUntilIdle());
    EXPECT_EQ(rig.fb.CallsFrom("ShowError(105)"),
              (std::vector<std::string>{"ShowError(105)", "Execute(1)", "Rescan(1)"}));
  }
  {
    // The boot image missing from the build: no box, but the window stays usable.
    CTestCatalogue catalogue(1000,
                             {{{kPartErase, 0xC0000, 0x300000, 0}, {kPartWrite, 0xC0000, 0, kBootImageId}}});
    catalogue.hasBoot = false;
    Rig rig({}, catalogue);
    rig.controller->OnInitDialog();
    rig.controller->OnVersionCheck();
    ASSERT_TRUE(rig.RunUntilIdle());
    EXPECT_EQ(rig.fb.Info(), "");
    EXPECT_EQ(rig.controller->Context().busy, 0);
    EXPECT_EQ(rig.fb.Calls().back(), "Rescan(1)");
  }
}

TEST(VersionCheck, SecondPressWhileRunningIsRefused) {
  sim::SimConfig config;
  config.latencyMs = 300;
  Rig rig(config);
  rig.controller->OnInitDialog();
  rig.controller->OnVersionCheck();
  rig.controller->OnVersionCheck();
  EXPECT_EQ(rig.fb.Calls().back(), "ShowError(109)");
  ASSERT_TRUE(rig.RunUntilIdle());
  EXPECT_EQ(rig.RequestKinds(), (std::vector<K>{K::kIdentityRequest, K::kReadMemory, K::kReadMemory}));
}

// The procedures called directly on the rig's context, on a thread of their own that the clock
// counts, while the test moves the clock.
template <typename F>
void OnWorker(Rig& rig, F f) {
  std::thread worker([f, participant = rig.clock.Join()] { f(); });
  rig.RunUntil([&] { return false; }, 120);
  worker.join();
}

struct OpenRig : Rig {
  explicit OpenRig(const sim::SimConfig& config = {}, int instance = 1,
                   const std::function<void(Rig&)>& before = {})
      : Rig(config, EmbeddedCatalogue(), CClock::Manual(), 65536, instance) {
    if (before) before(*this);
    controller->OnInitDialog();
    auto& ctx = controller->Context();
    EXPECT_TRUE(ctx.outPort.Open(controller->Ports().SelectedPort(IDC_MIDI_OUT_LIST).value_or(MidiPort{})));
    EXPECT_TRUE(ctx.inPort.Open(controller->Ports().SelectedPort(IDC_MIDI_IN_LIST).value_or(MidiPort{})));
  }
};

TEST(Engine, ASignalLeftFromBeforeARequestDoesNotAnswerIt) {
  sim::SimConfig config;
  config.latencyMs = 5;  // the answer comes only when the clock moves: the stale signal is first
  OpenRig rig(config);
  auto& ctx = rig.controller->Context();
  // An answer that nobody waited for left the event signalled with status 0.
  ctx.replyStatus = 0;
  ctx.replyEvent.Set();
  char version[7] = {};
  int result = -2;
  OnWorker(rig, [&] {
    CUpdateEngine engine(ctx, rig.fb, EmbeddedCatalogue());
    result = engine.ReadDeviceVersion(1, version);
  });
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(version, "1.00");
}

TEST(Engine, AReadThatBroughtNoFourBytesIsAFailedRead) {
  // A Memory Data Reply with count 0 and a good CRC answers no read of 4 bytes: no version, and the
  // read is asked again until its waits have run out.
  std::shared_ptr<CLoopbackDevice> ports;
  OpenRig rig({}, 2, [&](Rig& r) {
    ports = r.system->AddDevice("ORVA T9 (2):in", "ORVA T9 (2):out");
    ports->SetReceiver([raw = ports.get()](const std::uint8_t* d, std::size_t n, bool) {
      if (n > 5 && d[1] == 0x52 && d[4] == 0x60) {
        // Memory Data Reply, count 0, CRC of nothing: 7F 7F 7F 7F 0F
        const std::uint8_t empty[] = {0xF0, 0x52, 0x00, 0x00, 0x60, 0x04, 0x30, 0x00, 0x00,
                                      0x00, 0x00, 0x7F, 0x7F, 0x7F, 0x7F, 0x0F, 0xF7};
        (void)raw->SendToHost(empty, sizeof empty);
      }
    });
  });
  auto& ctx = rig.controller->Context();
  char version[7] = "keep";
  int result = -2;
  OnWorker(rig, [&] {
    CUpdateEngine engine(ctx, rig.fb, EmbeddedCatalogue());
    result = engine.ReadDeviceVersion(0, version);
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(rig.fb.CallsFrom("ShowError(119)"),
            (std::vector<std::string>{"ShowError(119)", "Execute(1)", "Rescan(1)"}));
  EXPECT_STREQ(version, "keep");
  ports->SetReceiver(nullptr);
}

}  // namespace
}  // namespace orva
