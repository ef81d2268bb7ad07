// Instance slots across processes: each holder is a process of its own (tests/app/slot_holder.cpp)
// that claims a slot and keeps it until its input closes or it is killed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/instance_slot.h"
#include "tests/support/child_process.h"

#ifndef SLOT_HOLDER
#error "SLOT_HOLDER must name the helper program"
#endif

namespace orva {
namespace {

// A process that holds a slot (the lowest free one, or the one given) until it is released or killed.
struct Holder : test::CChildProcess {
  explicit Holder(const std::string& slot = "")
      : CChildProcess(SLOT_HOLDER,
                      slot.empty() ? std::vector<std::string>{} : std::vector<std::string>{slot}) {}
  const std::string& line = FirstLine();
};

struct Slots : ::testing::Test {
#ifndef _WIN32
  // Slots of these tests alone: the lock files go to a directory of their own.
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/orva-slots-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    EXPECT_FALSE(error) << dir << ": " << error.message();
  }
#endif
  // On Windows the slots are the session's named mutexes, which no setting moves elsewhere: these
  // tests need the session without another copy of the updater running.
};

TEST_F(Slots, LowestFreeSlotAcrossProcesses) {
  Holder a, b, c;
  EXPECT_EQ(a.line, "slot 1");
  EXPECT_EQ(b.line, "slot 2");
  EXPECT_EQ(c.line, "slot 3");
  b.Release();
  Holder d;
  EXPECT_EQ(d.line, "slot 2") << "with 1 and 3 held, the next process takes 2";
  a.Kill();
  Holder e;
  EXPECT_EQ(e.line, "slot 1") << "a killed holder's slot is free again";
}

TEST_F(Slots, TheTwentyFirstProcessIsRefused) {
  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 1; i <= 20; ++i) {
    holders.push_back(std::make_unique<Holder>());
    EXPECT_EQ(holders.back()->line, "slot " + std::to_string(i));
  }
  Holder extra;
  EXPECT_EQ(extra.line, "refused: It is forbidden to launch more than 20 instance of this application.");
}

TEST_F(Slots, AChosenSlotIsRefusedWhileHeld) {
  Holder a("3");
  EXPECT_EQ(a.line, "slot 3");
  Holder b("3");
  EXPECT_EQ(b.line, "refused: instance 3 is already held by another copy of the updater");
  Holder c;
  EXPECT_EQ(c.line, "slot 1");
}

TEST_F(Slots, ASecondClaimInTheSameProcessIsRefusedUntilTheFirstEnds) {
  std::string error;
  auto first = CInstanceSlot::Claim(4, &error);
  ASSERT_TRUE(first.has_value()) << error;
  EXPECT_FALSE(CInstanceSlot::Claim(4, &error).has_value());
  EXPECT_EQ(error, "instance 4 is already held by another copy of the updater");
  first.reset();
  const auto again = CInstanceSlot::Claim(4, &error);
  ASSERT_TRUE(again.has_value()) << "the slot is free once its holder is gone: " << error;
  EXPECT_EQ(again->Number(), 4);
}

}  // namespace
}  // namespace orva
