/*
 * Feeds raw MIDI bytes to CMidiByteStream in two pieces and checks the messages that come out and
 * the number dropped. Each StreamCase holds a stream with its expected result, and the one
 * parameterised test replays it for each possible cut. Messages reach the test through a sink
 * callback in the order they are completed, so the comparison covers order as well as content.
 */
#include "midi/rawmidi/midi_byte_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/case_name.h"

namespace orva {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct StreamCase {
  const char* name;
  Bytes stream;
  std::vector<Bytes> messages;  // what comes out, in order
  // Counts dropped messages, not bytes: the three bytes F0 01 02 cut off by 90 add 1.
  std::uint64_t dropped;
};

class ByteStreamCases : public ::testing::TestWithParam<StreamCase> {};

// Every way of cutting the stream into two feeds gives the same messages: a raw MIDI device hands
// over whatever its buffer holds, which may end anywhere.
TEST_P(ByteStreamCases, GivesTheMessagesWhereverTheStreamIsCut) {
  const StreamCase& c = GetParam();
  // Both ends are included, so one of the two feeds is empty at cut 0 and at cut == size; a 6-byte
  // stream is tried 7 times.
  for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
    // A new stream for each cut, so that running status and the drop count start afresh. 16 is the
    // longest message kept: F0, 14 data bytes and F7 just fit, while the case with 15 data bytes
    // makes 17 and is dropped.
    CMidiByteStream stream(16);
    std::vector<Bytes> got;
    const auto sink = [&](const std::uint8_t* d, std::size_t n) { got.emplace_back(d, d + n); };
    stream.Feed(c.stream.data(), cut, sink);
    stream.Feed(c.stream.data() + cut, c.stream.size() - cut, sink);
    EXPECT_EQ(got, c.messages) << "cut after " << cut << " bytes";
    EXPECT_EQ(stream.Dropped(), c.dropped) << "cut after " << cut << " bytes";
  }
}

// Running status is expected written out in full: 41 7F after 90 40 7F comes out as 90 41 7F.
// After F3 01 that status no longer holds, so a lone 41 counts as dropped.
INSTANTIATE_TEST_SUITE_P(
    Streams, ByteStreamCases,
    ::testing::Values(
        StreamCase{
            "sysex_whole", {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}, {{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}}, 0},
        StreamCase{"two_sysex_back_to_back",
                   {0xF0, 0x01, 0xF7, 0xF0, 0x02, 0x03, 0xF7},
                   {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0x03, 0xF7}},
                   0},
        StreamCase{"real_time_inside_sysex_comes_out_first",
                   {0xF0, 0x01, 0xF8, 0x02, 0xFE, 0xF7},
                   {{0xF8}, {0xFE}, {0xF0, 0x01, 0x02, 0xF7}},
                   0},
        StreamCase{"sysex_cut_by_a_status_is_dropped_and_the_status_kept",
                   {0xF0, 0x01, 0x02, 0x90, 0x40, 0x7F},
                   {{0x90, 0x40, 0x7F}},
                   1},
        StreamCase{"sysex_cut_by_another_start", {0xF0, 0x01, 0xF0, 0x02, 0xF7}, {{0xF0, 0x02, 0xF7}}, 1},
        StreamCase{"too_long_sysex_dropped_whole_the_next_kept",
                   {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xF7, 0xF0, 0x05, 0xF7},
                   {{0xF0, 0x05, 0xF7}},
                   1},
        StreamCase{"longest_sysex_kept",
                   {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xF7},
                   {{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xF7}},
                   0},
        StreamCase{"running_status",
                   {0x90, 0x40, 0x7F, 0x41, 0x7F, 0xC0, 0x05, 0x06},
                   {{0x90, 0x40, 0x7F}, {0x90, 0x41, 0x7F}, {0xC0, 0x05}, {0xC0, 0x06}},
                   0},
        StreamCase{"system_common_ends_running_status",
                   {0x90, 0x40, 0x7F, 0xF3, 0x01, 0x41, 0xF6},
                   {{0x90, 0x40, 0x7F}, {0xF3, 0x01}, {0xF6}},
                   1},
        StreamCase{"data_with_no_status_and_an_end_with_no_start",
                   {0x10, 0xF7, 0x20, 0xF2, 0x01, 0x02},
                   {{0xF2, 0x01, 0x02}},
                   2},
        StreamCase{"message_short_of_data_then_a_new_status",
                   {0xB0, 0x07, 0xF0, 0x01, 0xF7},
                   {{0xF0, 0x01, 0xF7}},
                   1}),
    test::CaseName<StreamCase>);

}  // namespace
}  // namespace orva
