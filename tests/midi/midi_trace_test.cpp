/*
 * Checks the MIDI trace by reading back the text file it writes. One test sends messages through a
 * traced loopback system and compares the lines with what was sent; the others drive the trace
 * directly, for a flush, a failed write and a file that cannot be created. The fixture gives each
 * of its tests a path and removes the file afterwards. A trace has to be flushed or closed before
 * its file is read.
 */
#include "midi/midi_trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "midi/loopback/loopback.h"

namespace orva {
namespace {

// A file that cannot be opened gives no lines, so the callers' line counts fail on it.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so the tests of this fixture do not write to one
    // another's file.
    path_ = (std::filesystem::temp_directory_path() /
             ("orva-trace-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt"))
                .string();
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
};

TEST_F(TraceFile, EveryMessageBothWaysOneLineEachInOrderWithItsDirectionAndBytes) {
  auto loopback = std::make_shared<CLoopbackMidiSystem>();
  auto device = loopback->AddDevice("ORVA T9:out", "ORVA T9:in");
  std::vector<std::vector<std::uint8_t>> deviceGot;
  device->SetReceiver([&](const std::uint8_t* d, std::size_t n, bool) { deviceGot.emplace_back(d, d + n); });
  std::vector<std::vector<std::uint8_t>> hostGot;
  {
    // The end of this block drops the connections, the traced system and with it the trace. Flush
    // is not called here, so closing alone must leave every line in the file.
    std::string error;
    auto trace = CMidiTrace::Open(path_, &error);
    ASSERT_TRUE(trace) << error;
    auto system = TraceMidiSystem(loopback, trace);
    trace.reset();  // the traced system keeps it for as long as it lives
    auto in = system->OpenInput(
        CLoopbackMidiSystem::PortNamed("ORVA T9:out"),
        [&](const std::uint8_t* d, std::size_t n, bool) { hostGot.emplace_back(d, d + n); });
    auto out = system->OpenOutput(CLoopbackMidiSystem::PortNamed("ORVA T9:in"));
    ASSERT_TRUE(in && out);
    const std::uint8_t request[] = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
    const std::uint8_t answer[] = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x0A, 0xF7};
    ASSERT_TRUE(out->Send(request, sizeof request));
    ASSERT_TRUE(device->SendToHost(answer, sizeof answer));
    device->Unplug();
    // Only 3 of the 6 bytes are offered, which tells the refused line from the first one.
    EXPECT_FALSE(out->Send(request, 3));
  }
  // What passed through the traced system is unchanged.
  ASSERT_EQ(deviceGot.size(), 1u);
  EXPECT_EQ(deviceGot[0].size(), 6u);
  ASSERT_EQ(hostGot.size(), 1u);
  EXPECT_EQ(hostGot[0].back(), 0xF7);

  const auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 4u) << "a heading and three messages";
  EXPECT_EQ(lines[0][0], '#');
  // The direction "in " is padded to the width of "out", and each byte brings its leading space,
  // so F0 7E 00 is captured as " F0 7E 00". The whole line must match, so "out" alone cannot pass
  // for "out-refused".
  const std::regex line(R"( *(\d+\.\d{6}) (in |out|out-refused)((?: [0-9A-F]{2})*))");
  const std::pair<const char*, const char*> expected[] = {
      {"out", " F0 7E 00 06 01 F7"}, {"in ", " F0 52 00 00 00 0A F7"}, {"out-refused", " F0 7E 00"}};
  double last = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i + 1], m, line)) << lines[i + 1];
    EXPECT_EQ(m[2].str(), expected[i].first) << lines[i + 1];
    EXPECT_EQ(m[3].str(), expected[i].second) << lines[i + 1];
    const double seconds = std::stod(m[1].str());
    // Equal times are allowed: two messages may fall in the same microsecond.
    EXPECT_GE(seconds, last) << "times since the start, in order";
    last = seconds;
  }
}

TEST_F(TraceFile, FlushWaitsForTheFileAndReportsAFailedWrite) {
  std::string error;
  auto trace = CMidiTrace::Open(path_, &error);
  ASSERT_TRUE(trace) << error;
  const std::uint8_t m[] = {0xF0, 0x01, 0xF7};
  for (int i = 0; i < 1000; ++i) trace->Record(CMidiTrace::Direction::kOut, m, sizeof m);
  ASSERT_TRUE(trace->Flush());
  // The heading and 1000 records make 1001 lines, read while the trace is still open.
  EXPECT_EQ(Lines(path_).size(), 1001u) << "everything recorded is in the file once Flush returned";

  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // This device can be opened but fails writes for lack of space, so the error shows only at
  // Flush.
  auto full = CMidiTrace::Open("/dev/full", &error);
  ASSERT_TRUE(full) << error;
  full->Record(CMidiTrace::Direction::kIn, m, sizeof m);
  EXPECT_FALSE(full->Flush()) << "a disk that takes nothing is reported";
}

TEST(Trace, AFileThatCannotBeCreatedGivesTheReason) {
  std::string error;
  EXPECT_FALSE(CMidiTrace::Open("/nonexistent-folder/trace.txt", &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
}  // namespace orva
