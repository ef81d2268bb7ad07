#include "sim/device_report.h"

#include <gtest/gtest.h>

#include "protocol/messages.h"

namespace orva::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

void Ask(CDeviceModel& m, const Bytes& request) { m.HandleRequest(request.data(), request.size()); }

Bytes Block(std::uint32_t block) {
  const Bytes data(kBlockBytes, static_cast<std::uint8_t>(block));
  Bytes m(kMaxWriteBlockBytes);
  m.resize(BuildWriteBlock(m.data(), 0, data.data(), kMainRegionAddress + kBlockBytes * block, data.size()));
  return m;
}

// Each fault on a block of its own: the report names each block under its fault, counts it, and
// says which request the held repeat went out ahead of.
TEST(DeviceReport, SaysWhichFaultStruckWhere) {
  SimConfig c;
  c.mainTag =
      "01\xFF"
      "0";
  c.dropBlocks = {1};
  c.nakBlocks = {2};
  c.duplicateBlocks = {3};
  c.delayBlocks = {4};
  c.lostRequestBlocks = {5};
  c.lateRepeatBlocks = {6};
  CDeviceModel m(c);
  Ask(m, Bytes(kUpdateModeRequest.begin(), kUpdateModeRequest.end()));
  for (std::uint32_t b = 0; b < 8; ++b) Ask(m, Block(b));
  Ask(m, {0xF0, 0x01, 0xF7});  // no request of the device's
  MidiLinkCounters midi;
  midi.queued = 9;
  midi.received = 10;
  midi.xruns = 1;
  midi.lostByServer = 2;

  const Json report = DeviceReport("ORVA T9 (2)", m, midi);
  EXPECT_EQ(report["name"], "ORVA T9 (2)");
  EXPECT_EQ(report["requests"], Json::parse(R"({"update_mode": 1, "write_block": 8, "unknown": 1})"));
  EXPECT_EQ(report["requests_total"], 10);
  EXPECT_EQ(report["malformed_requests"], 0);
  EXPECT_EQ(report["fault_blocks"], Json::parse(R"({"acks_dropped": [1], "naked": [2], "acks_duplicated": [3],
      "acks_late": [4], "requests_lost": [5], "acks_repeated_late": [6]})"));
  EXPECT_EQ(report["late_repeats"],
            Json::parse(R"([{"block": 6, "ahead_of": "write_block", "ahead_of_block": 7}])"));
  EXPECT_EQ(report["blocks"],
            Json::parse(R"({"stored": 6, "naked": 1, "acks_dropped": 1, "acks_duplicated": 1,
      "acks_late": 1, "acks_repeated_late": 1, "requests_lost": 1, "stray_identity_replies": 0, "crc_errors": 0})"));
  EXPECT_EQ(report["midi"], Json::parse(R"({"queued": 9, "written": 0, "received": 10, "dropped": 0,
      "refused": 0, "unavailable_buffers": 0, "xruns": 1, "lost_by_server": 2})"));
  EXPECT_EQ(report["boot_tag"], "0100");
  EXPECT_EQ(report["main_tag"], "01\\xFF0");  // a byte out of ASCII, written out
  EXPECT_EQ(report["identity_requests_unanswered"], 0);
  EXPECT_EQ(report["restarts"], 0);
}

// A run without faults lists every fault, each with no block.
TEST(DeviceReport, ListsEveryFaultEvenWhenNoneStruck) {
  CDeviceModel m;
  const Json report = DeviceReport("ORVA T9", m, {});
  EXPECT_EQ(report["fault_blocks"], Json::parse(R"({"acks_dropped": [], "naked": [], "acks_duplicated": [],
      "acks_late": [], "requests_lost": [], "acks_repeated_late": []})"));
  EXPECT_EQ(report["late_repeats"], Json::array());
  EXPECT_EQ(report["requests"], Json::object());
}

}  // namespace
}  // namespace orva::sim
