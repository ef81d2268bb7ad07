// The scripted link between a host and a device that answers each request at once: which request
// a fault strikes, what reaches each side and in which order, and which faults took effect.
#include "sim/scripted_link.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "protocol/sysex_codec.h"
#include "tests/support/case_name.h"

namespace orva::sim {
namespace {

using Kind = LinkFaultKind;

// Compatibility Check with value v: F0 52 00 00 12 vv 00 F7. The device answers it with Status
// Reply 10 + v, so that each answer names its request.
std::vector<std::uint8_t> Request(std::uint8_t v) { return {0xF0, 0x52, 0x00, 0x00, 0x12, v, 0x00, 0xF7}; }
// Opens with the same bytes as a Status Reply of status 0, but travels from host to device, so the
// link has to tell it from a request by its direction.
const std::vector<std::uint8_t> kAcknowledge = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};
const std::vector<std::uint8_t> kNotification = {0xF0, 0x52, 0x00, 0x00, 0x05, 0xF7};

// Host and device on either side of the link. The timeline reads ">v" for the host's request v
// leaving, "sN" for a Status Reply N reaching the host, "iF/M" for an Identity Reply of family F
// and model M, "mBYTES" for a Memory Data Reply with its bytes ("m?" when its CRC is wrong), "n" for
// a notification.
struct Ends {
  explicit Ends(const std::vector<LinkFault>& faults,
                std::string_view bootTag = CScriptedLink::kDefaultBootTag)
      : link(faults, bootTag) {}

  // The request goes on the timeline before FromHost runs, because the device may answer inside
  // that call and ">v" has to stand before its "sN".
  void Send(const std::vector<std::uint8_t>& m) {
    if (ParseHostRequest(m.data(), m.size()).kind == HostRequestKind::kCompatibilityCheck)
      timeline.push_back(">" + std::to_string(m[5]));
    // The first callback is the device's side and runs only for what the link lets through. The
    // second takes whatever the link gives the host, strays and held answers included.
    link.FromHost(
        m.data(), m.size(), [&](const std::uint8_t* d, std::size_t n) { Device(d, n); },
        [&](const CScriptedLink::Batch& b) { Host(b); });
  }
  void Device(const std::uint8_t* d, std::size_t n) {
    const HostRequest r = ParseHostRequest(d, n);
    // Other messages, such as the Read Memory of the request log test, get no answer and leave no
    // mark in heard.
    if (r.kind != HostRequestKind::kCompatibilityCheck) return;
    heard.push_back(static_cast<int>(r.value));
    CScriptedLink::Batch answer;
    // Notification and answer travel in one batch, so a fault on the answer has to pick the right
    // message inside it.
    if (notifyFirst) answer.push_back(kNotification);
    answer.push_back({0xF0, 0x52, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(10 + r.value), 0xF7});
    // Answering at once calls FromDevice from within the FromHost call still running, so the link
    // must allow that nesting. With answerLater the batch waits for AnswerNow, after FromHost has
    // returned.
    if (answerLater)
      later.push_back(answer);
    else
      link.FromDevice(answer, [&](const CScriptedLink::Batch& b) { Host(b); });
  }
  void Host(const CScriptedLink::Batch& batch) {
    for (const auto& m : batch) timeline.push_back(Seen(ParseDeviceMessage(m.data(), m.size())));
  }
  // Turns a parsed message into its timeline entry; a Status Reply of 11 becomes "s11".
  static std::string Seen(const DeviceMessage& d) {
    switch (d.kind) {
      case DeviceMessageKind::kStatusReply:
        return "s" + std::to_string(d.status);
      case DeviceMessageKind::kIdentityReply:
        return "i" + std::to_string(d.family) + "/" + std::to_string(d.model);
      case DeviceMessageKind::kMemoryDataReply: {
        // A reply cut short, or one without the echo of its read, also shows as "m?", before its
        // data is touched.
        if (d.truncated || !d.memoryReadEcho) return "m?";
        std::string data(d.dataCount, '\0');
        // The data travels as 7-bit bytes, so the packed length is passed for the input while the
        // buffer has the unpacked size. The CRC below is taken over the unpacked bytes.
        UnpackSeptets(reinterpret_cast<std::uint8_t*>(data.data()), d.packed, PackedLength(d.dataCount));
        const bool crcRight =
            ComputeCrc32(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) == d.crc;
        return crcRight ? "m" + data : "m?";
      }
      default:
        return "n";
    }
  }
  // The answers the device held back, sent now from the device's side.
  void AnswerNow() {
    for (auto& b : later) link.FromDevice(b, [&](const CScriptedLink::Batch& out) { Host(out); });
    later.clear();
  }

  CScriptedLink link;
  bool notifyFirst = false;
  bool answerLater = false;
  std::vector<CScriptedLink::Batch> later;
  std::vector<std::string> timeline;
  // Differs from the ">v" entries of the timeline exactly by the requests the link kept from the
  // device.
  std::vector<int> heard;  // the requests the device got
};

// One schedule of faults and what four requests, 0 to 3, must then leave in the timeline and in
// heard.
struct Case {
  const char* name;
  std::vector<LinkFault> faults;
  std::vector<std::string> timeline;
  std::vector<int> heard;
};

// A fault's number is the index of the request it strikes, counted from 0. With answer 1 late,
// ">1" gets nothing; once ">2" has left, the held "s11" arrives ahead of "s12". A held answer thus
// needs a later request to bring it out, which is why a late answer to request 3 never shows. A
// refusal puts "s1" where "s11" would stand, and the device never hears request 1.
const Case kCases[] = {
    {"no fault", {}, {">0", "s10", ">1", "s11", ">2", "s12", ">3", "s13"}, {0, 1, 2, 3}},
    {"request lost", {{Kind::kRequestLost, 1}}, {">0", "s10", ">1", ">2", "s12", ">3", "s13"}, {0, 2, 3}},
    {"answer lost", {{Kind::kAnswerLost, 1}}, {">0", "s10", ">1", ">2", "s12", ">3", "s13"}, {0, 1, 2, 3}},
    {"answer repeated at once",
     {{Kind::kAnswerRepeated, 1}},
     {">0", "s10", ">1", "s11", "s11", ">2", "s12", ">3", "s13"},
     {0, 1, 2, 3}},
    {"answer repeated after the next request left",
     {{Kind::kAnswerRepeatedLate, 1}},
     {">0", "s10", ">1", "s11", ">2", "s11", "s12", ">3", "s13"},
     {0, 1, 2, 3}},
    {"answer late past the wait",
     {{Kind::kAnswerLate, 1}},
     {">0", "s10", ">1", ">2", "s11", "s12", ">3", "s13"},
     {0, 1, 2, 3}},
    {"the last answer late: never delivered",
     {{Kind::kAnswerLate, 3}},
     {">0", "s10", ">1", "s11", ">2", "s12", ">3"},
     {0, 1, 2, 3}},
    {"refused by the link",
     {{Kind::kRefused, 1}},
     {">0", "s10", ">1", "s1", ">2", "s12", ">3", "s13"},
     {0, 2, 3}},
    {"stray Status Reply",
     {{Kind::kStrayStatus, 1}},
     {">0", "s10", ">1", "s0", "s11", ">2", "s12", ">3", "s13"},
     {0, 1, 2, 3}},
    {"request lost and a stray in its wait",
     {{Kind::kRequestLost, 1}, {Kind::kStrayStatus, 1}},
     {">0", "s10", ">1", "s0", ">2", "s12", ">3", "s13"},
     {0, 2, 3}},
    {"repeat held, then the next request lost",
     {{Kind::kAnswerRepeatedLate, 0}, {Kind::kRequestLost, 1}},
     {">0", "s10", ">1", "s10", ">2", "s12", ">3", "s13"},
     {0, 2, 3}},
    {"an answer lost cannot be repeated",
     {{Kind::kAnswerLost, 1}, {Kind::kAnswerRepeated, 1}},
     {">0", "s10", ">1", ">2", "s12", ">3", "s13"},
     {0, 1, 2, 3}},
    {"stray Identity Reply",
     {{Kind::kStrayIdentity, 1}},
     {">0", "s10", ">1", "i116/2", "s11", ">2", "s12", ">3", "s13"},
     {0, 1, 2, 3}},
    {"stray Memory Data Reply of the boot tag",
     {{Kind::kStrayMemoryData, 2}},
     {">0", "s10", ">1", "s11", ">2", "m0100", "s12", ">3", "s13"},
     {0, 1, 2, 3}},
    {"strays of every class on one request, in the order of their classes",
     {{Kind::kStrayMemoryData, 1}, {Kind::kStrayStatus, 1}, {Kind::kStrayIdentity, 1}},
     {">0", "s10", ">1", "s0", "i116/2", "m0100", "s11", ">2", "s12", ">3", "s13"},
     {0, 1, 2, 3}},
    {"request lost and a stray Identity Reply in its wait",
     {{Kind::kRequestLost, 3}, {Kind::kStrayIdentity, 3}},
     {">0", "s10", ">1", "s11", ">2", "s12", ">3", "i116/2"},
     {0, 1, 2}},
    {"past the last request: nothing",
     {{Kind::kRequestLost, 4}, {Kind::kStrayStatus, 9}},
     {">0", "s10", ">1", "s11", ">2", "s12", ">3", "s13"},
     {0, 1, 2, 3}},
};

class ScriptedLinkCases : public ::testing::TestWithParam<Case> {};

TEST_P(ScriptedLinkCases, DeliversInTheScriptedOrder) {
  const Case& c = GetParam();
  Ends ends(c.faults);
  // The value sent equals the request's index in the link, so a fault at 1 strikes the request
  // shown as ">1".
  for (std::uint8_t v = 0; v < 4; ++v) ends.Send(Request(v));
  EXPECT_EQ(ends.timeline, c.timeline);
  EXPECT_EQ(ends.heard, c.heard);
  // Lost and refused requests count too: the link counts what enters it, not what the device
  // hears.
  EXPECT_EQ(ends.link.Requests(), 4u);
}

// CaseName makes "no fault" into "no_fault". Two case names must not become equal that way, since
// googletest wants unique names.
INSTANTIATE_TEST_SUITE_P(Table, ScriptedLinkCases, ::testing::ValuesIn(kCases), test::CaseName<Case>);

TEST(ScriptedLink, AStrayMemoryDataReplyCarriesTheBootTagItWasGiven) {
  Ends ends({{Kind::kStrayMemoryData, 0}}, "0203");
  ends.Send(Request(0));
  // "m0203" rather than "m?" also shows that the stray carries a correct CRC over the given tag.
  EXPECT_EQ(ends.timeline, (std::vector<std::string>{">0", "m0203", "s10"}));
  ASSERT_EQ(ends.link.Fired().size(), 1u);
  // For a stray, the record names the kind of the stray itself, not that of the Status Reply which
  // followed.
  EXPECT_EQ(ends.link.Fired()[0].answer, DeviceMessageKind::kMemoryDataReply);
}

TEST(ScriptedLink, RecordsEachRequestsKindAddressAndCount) {
  Ends ends({});
  std::vector<std::uint8_t> read(17);
  // The buffer starts with 17 bytes of room and is cut to the length the builder returns, so no
  // padding is sent.
  read.resize(BuildReadMemory(read.data(), 0, 0xBFFFC, 4));
  ends.Send(Request(0));
  ends.Send(read);
  const auto log = ends.link.RequestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, HostRequestKind::kCompatibilityCheck);
  EXPECT_EQ(log[1].kind, HostRequestKind::kReadMemory);
  // The read covers 0xBFFFC to 0xBFFFF, its 4 bytes ending just below 0xC0000.
  EXPECT_EQ(log[1].address, 0xBFFFCu);
  EXPECT_EQ(log[1].count, 4u);
}

// The names a report prints are the names a replay reads.
TEST(ScriptedLink, ParsesTheSchedulesItDescribes) {
  std::vector<LinkFault> every;
  std::uint32_t at = 0;
  // The indices run 0, 7, 14 and so on, so each kind has its own and a swapped or dropped index
  // breaks the comparison.
  for (Kind kind : kAllLinkFaultKinds) every.push_back({kind, at++ * 7});
  EXPECT_EQ(ParseFaults(Describe(every)), every);
  // An empty schedule must read back as an empty list, which is a valid result, and not as
  // nullopt, which means a parse error.
  EXPECT_EQ(ParseFaults(Describe({})), std::vector<LinkFault>{});
  // Blanks around an entry are accepted, and the entries keep the order they were written in.
  EXPECT_EQ(ParseFaults(" stray-identity@3 ,request-lost@12"),
            (std::vector<LinkFault>{{Kind::kStrayIdentity, 3}, {Kind::kRequestLost, 12}}));
  // In turn: an unknown name, no index, characters after the index, no "@", no name, and an empty
  // entry. One bad entry fails the whole text, even between two good ones.
  for (const char* wrong : {"stray-nothing@3", "request-lost@", "request-lost@1x", "request-lost", "@4",
                            "request-lost@1,,answer-lost@2"})
    EXPECT_EQ(ParseFaults(wrong), std::nullopt) << wrong;
}

TEST(ScriptedLink, TheHostsOwnAnswersPassUncounted) {
  Ends ends({{Kind::kRequestLost, 1}});
  ends.Send(Request(0));
  // If this counted as a request it would have index 1 and take the fault, and the device would
  // then hear request 1.
  ends.Send(kAcknowledge);
  ends.Send({kHostIdentityReplyMessage.begin(), kHostIdentityReplyMessage.end()});
  ends.Send(Request(1));
  ends.Send(Request(2));
  EXPECT_EQ(ends.heard, (std::vector<int>{0, 2}));
  EXPECT_EQ(ends.link.Requests(), 3u);
}

// For request 1 the batch holds a notification and then "s11"; only "s11" is dropped, so "n" still
// follows ">1".
TEST(ScriptedLink, AFaultOnTheAnswerTakesTheFirstAnswerAfterItsRequestNotANotification) {
  Ends ends({{Kind::kAnswerLost, 1}});
  ends.notifyFirst = true;
  for (std::uint8_t v = 0; v < 3; ++v) ends.Send(Request(v));
  EXPECT_EQ(ends.timeline, (std::vector<std::string>{">0", "n", "s10", ">1", "n", ">2", "n", "s12"}));
}

TEST(ScriptedLink, AnAnswerSentLaterFromTheDevicesSideIsStillTheOneStruck) {
  // The device answers after the host's call returned, as the simulator's thread does.
  Ends ends({{Kind::kAnswerRepeatedLate, 0}});
  ends.answerLater = true;
  ends.Send(Request(0));
  // Lets "s10" through and leaves its repeat held in the link. Request 1 then brings the repeat
  // out before the device's own "s11" is sent.
  ends.AnswerNow();
  ends.Send(Request(1));
  ends.AnswerNow();
  EXPECT_EQ(ends.timeline, (std::vector<std::string>{">0", "s10", ">1", "s10", "s11"}));
}

TEST(ScriptedLink, WhatWasHeldGoesWithADeviceThatLeaves) {
  Ends ends({{Kind::kAnswerLate, 0}});
  ends.Send(Request(0));
  // Without this call the held "s10" would come out after ">1", ahead of "s11".
  ends.link.DeviceGone();
  ends.Send(Request(1));
  EXPECT_EQ(ends.timeline, (std::vector<std::string>{">0", ">1", "s11"}));
  ASSERT_EQ(ends.link.Fired().size(), 1u);
  // The fault still counts as fired, since it took the answer; -1 says that no later request
  // brought the answer to the host.
  EXPECT_EQ(ends.link.Fired()[0].deliveredAfterRequest, -1);
}

TEST(ScriptedLink, RecordsWhatFiredOnWhichAnswerAndWhereHeldAnswersWent) {
  Ends ends({{Kind::kAnswerRepeatedLate, 0}, {Kind::kStrayStatus, 1}, {Kind::kAnswerLost, 7}});
  for (std::uint8_t v = 0; v < 3; ++v) ends.Send(Request(v));
  const auto fired = ends.link.Fired();
  // The fault at index 7 is missing here because only requests 0 to 2 were sent.
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].fault, (LinkFault{Kind::kAnswerRepeatedLate, 0}));
  EXPECT_EQ(fired[0].answer, DeviceMessageKind::kStatusReply);
  // The repeat of answer 0 was held until request 1 had passed.
  EXPECT_EQ(fired[0].deliveredAfterRequest, 1);
  EXPECT_EQ(fired[1].fault, (LinkFault{Kind::kStrayStatus, 1}));
  EXPECT_EQ(Describe({{Kind::kAnswerRepeatedLate, 0}, {Kind::kStrayStatus, 1}}),
            "answer-repeated-late@0, stray-status@1");
}

}  // namespace
}  // namespace orva::sim
