/*
 * Checks the message builders and the two parsers against bytes written out by hand, so that a
 * mistake made alike in building and parsing cannot hide. Numbers travel in septets, seven bits to
 * a byte with the lowest first, and data travels packed, with a leading byte that carries the top
 * bits of up to seven data bytes. The builder tests compare whole messages or fixed offsets. The
 * parser tests feed in whole, cut and foreign messages and look at the kind, the fields and the
 * flag for a message that ends too early.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace orva {
namespace {

using Bytes = std::vector<std::uint8_t>;

// build is a plain function pointer, so the lambdas in the table must capture nothing.
struct BuildCase {
  const char* what;
  Bytes (*build)();
  Bytes expected;
};

// Runs a builder on a buffer of 64 bytes and cuts it to the length the builder returned, so the
// message must fit in 64. The filler 0xEE has bit 7 set, which no byte between 0xF0 and 0xF7 may
// have, so a byte the builder skipped shows in the comparison.
Bytes Built(std::size_t (*f)(std::uint8_t*)) {
  Bytes b(64, 0xEE);
  b.resize(f(b.data()));
  return b;
}

// Addresses and long counts take five septets. 0x3BFFFC gives 7C 7F 6F 01 00: the low seven bits
// are 0x7C, the next 0x7F, and the remaining 0xEF splits into 0x6F and 1. The count 4096 is 0x20
// << 7, so it reads 00 20 00 00 00. The check value 200 takes two septets, 48 01, since 0x48 + 128
// = 200.
const BuildCase kBuildCases[] = {
    {"Acknowledge",
     [] { return Built([](std::uint8_t* d) { return BuildAcknowledge(d, 0); }); },
     {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7}},
    {"Read Memory 4 bytes at the boot tag",
     [] { return Built([](std::uint8_t* d) { return BuildReadMemory(d, 0, 0x000BFFFC, 4); }); },
     {0xF0, 0x52, 0x00, 0x00, 0x60, 0x30, 0x7C, 0x7F, 0x2F, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0xF7}},
    {"Read Memory 4 bytes at the main tag",
     [] { return Built([](std::uint8_t* d) { return BuildReadMemory(d, 0, 0x003BFFFC, 4); }); },
     {0xF0, 0x52, 0x00, 0x00, 0x60, 0x30, 0x7C, 0x7F, 0x6F, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0xF7}},
    {"Erase Range 4096 at 0x3BF000",
     [] { return Built([](std::uint8_t* d) { return BuildEraseRange(d, 0, 0x003BF000, 4096); }); },
     {0xF0, 0x52, 0x00, 0x00, 0x0A, 0x00, 0x60, 0x6F, 0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0xF7}},
    {"Erase Range of the main region",
     [] { return Built([](std::uint8_t* d) { return BuildEraseRange(d, 0, 0xC0000, 0x300000); }); },
     {0xF0, 0x52, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0xF7}},
    {"Compatibility Check 1",
     [] { return Built([](std::uint8_t* d) { return BuildCompatibilityCheck(d, 0, 1); }); },
     {0xF0, 0x52, 0x00, 0x00, 0x12, 0x01, 0x00, 0xF7}},
    {"Compatibility Check 200",
     [] { return Built([](std::uint8_t* d) { return BuildCompatibilityCheck(d, 0, 200); }); },
     {0xF0, 0x52, 0x00, 0x00, 0x12, 0x48, 0x01, 0xF7}},
    {"Write Block of one byte 0x80 at 0xC0000",
     [] {
       return Built([](std::uint8_t* d) {
         // The smallest block whose data byte needs its top bit carried apart: 0x80 becomes the
         // leading byte 0x40 and the rest 0x00. The CRC is taken over the unpacked byte, and its
         // septets 52 26 16 02 0C join to 0xC0459352.
         const std::uint8_t one[] = {0x80};
         return BuildWriteBlock(d, 0, one, 0xC0000, 1);
       });
     },
     // header, address 0xC0000, n=1, packed {lead 0x40, 0x00}, CRC of {0x80}, end
     {0xF0, 0x52, 0x00, 0x00, 0x02, 0x00, 0x00, 0x30, 0x00, 0x00,
      0x01, 0x00, 0x40, 0x00, 0x52, 0x26, 0x16, 0x02, 0x0C, 0xF7}},
};

TEST(Messages, BuildersWriteTheLiteralBytes) {
  for (const auto& c : kBuildCases) EXPECT_EQ(c.build(), c.expected) << c.what;
}

TEST(Messages, ConstantRequests) {
  EXPECT_EQ(Bytes(kIdentityRequestMessage.begin(), kIdentityRequestMessage.end()),
            (Bytes{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}));
  EXPECT_EQ(
      Bytes(kHostIdentityReplyMessage.begin(), kHostIdentityReplyMessage.end()),
      (Bytes{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x00, 0x00, 0x00, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7}));
  EXPECT_EQ(Bytes(kUpdateModeRequest.begin(), kUpdateModeRequest.end()),
            (Bytes{0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7}));
  EXPECT_EQ(Bytes(kFinishUpdateMessage.begin(), kFinishUpdateMessage.end()),
            (Bytes{0xF0, 0x52, 0x00, 0x00, 0x04, 0xF7}));
}

TEST(Messages, FullWriteBlockLayout) {
  Bytes data(256);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  data[0] = 0x80;  // 0x80 followed by six bytes below 0x80
  Bytes m(kMaxWriteBlockBytes);
  // 12 bytes of header, 256 data bytes with 37 leading bytes (36 full groups of seven and one of
  // four), five of CRC and the end byte: 12 + 293 + 5 + 1 = 311. The CRC therefore starts at 305.
  ASSERT_EQ(BuildWriteBlock(m.data(), 0, data.data(), 0xC0000, 256), 311u);
  EXPECT_EQ(m[12], 0x40);  // first leading byte: bit 7 of data byte 0
  EXPECT_EQ(m[13], 0x00);
  EXPECT_EQ(m[10], 0x00);  // n = 256 as 00 02
  EXPECT_EQ(m[11], 0x02);
  // CRC-32/JAMCRC of the 256 data bytes, 0x12085A97 (zlib's crc32 0xEDF7A568, complemented), in
  // five septets, low bits first.
  EXPECT_EQ(Bytes(&m[305], &m[310]), (Bytes{0x17, 0x35, 0x21, 0x10, 0x01}));
  EXPECT_EQ(m[310], 0xF7);
  // Half of the data bytes have bit 7 set, yet nothing between the two ends of the message may, or
  // a MIDI receiver would take it for a status byte.
  for (std::size_t i = 1; i < 310; ++i) EXPECT_EQ(m[i] & 0x80, 0) << i;
  EXPECT_EQ(WriteBlockLength(1), 20u);
  // The count has two septets, so it ends at 16,383. That many bytes need 2,341 leading bytes, and
  // with the 18 bytes around them the message has 18,742.
  EXPECT_EQ(kMaxWriteBlockBytes, 18742u);
}

// A last group shorter than seven is not padded: one data byte takes two bytes, at 12 and 13, and
// the CRC follows directly.
TEST(Messages, WriteBlockOfOneByteHasItsCrcAt14) {
  const std::uint8_t one[] = {0x05};
  Bytes m(32);
  ASSERT_EQ(BuildWriteBlock(m.data(), 0, one, 0, 1), 20u);
  EXPECT_EQ(m[12], 0x00);
  EXPECT_EQ(m[13], 0x05);
  // CRC-32/JAMCRC of {0x05}, 0x5D97E4FD (zlib's crc32 0xA2681B02, complemented).
  EXPECT_EQ(Bytes(&m[14], &m[19]), (Bytes{0x7D, 0x49, 0x5F, 0x6C, 0x05}));
  EXPECT_EQ(m[19], 0xF7);
}

// kind and truncated are separate answers: a message cut short is still recognised by the bytes
// that arrived, and truncated says that its fields cannot be relied on.
struct ParseCase {
  const char* what;
  Bytes message;
  DeviceMessageKind kind;
  bool truncated;
};

// Messages of no known kind, down to a lone 0xF0, must come back as ignored and not as truncated.
// An identity reply from another maker keeps its kind, so the parser leaves that choice to its
// caller.
TEST(Messages, ParsesEveryDeviceMessageAndNeverReadsPastIt) {
  const ParseCase cases[] = {
      {"status 11", {0xF0, 0x52, 0x00, 0x00, 0x00, 0x0B, 0xF7}, DeviceMessageKind::kStatusReply, false},
      {"status cut before its status", {0xF0, 0x52, 0x00, 0x00, 0x00}, DeviceMessageKind::kStatusReply, true},
      {"notification 01",
       {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7},
       DeviceMessageKind::kDeviceNotification,
       false},
      {"notification 04",
       {0xF0, 0x52, 0x00, 0x00, 0x04, 0xF7},
       DeviceMessageKind::kDeviceNotification,
       false},
      {"notification 05",
       {0xF0, 0x52, 0x00, 0x00, 0x05, 0xF7},
       DeviceMessageKind::kDeviceNotification,
       false},
      {"success", {0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7}, DeviceMessageKind::kSuccessReply, false},
      {"info", {0xF0, 0x52, 0x00, 0x00, 0x64, 0x45, 0x01, 0xF7}, DeviceMessageKind::kInfoReply, false},
      {"64 with another sub-byte",
       {0xF0, 0x52, 0x00, 0x00, 0x64, 0x46, 0xF7},
       DeviceMessageKind::kIgnored,
       false},
      {"identity request", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, DeviceMessageKind::kIdentityRequest, false},
      {"identity reply, other maker",
       {0xF0, 0x7E, 0x10, 0x06, 0x02, 0x41, 0x74, 0x00, 0x02, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7},
       DeviceMessageKind::kIdentityReply,
       false},
      {"identity reply cut in its model",
       {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x74, 0x00, 0x02},
       DeviceMessageKind::kIdentityReply,
       true},
      {"universal, not general information",
       {0xF0, 0x7E, 0x00, 0x07, 0x01, 0xF7},
       DeviceMessageKind::kIgnored,
       false},
      {"unknown maker command", {0xF0, 0x52, 0x00, 0x00, 0x33, 0xF7}, DeviceMessageKind::kIgnored, false},
      {"not SysEx", {0x90, 0x3C, 0x7F}, DeviceMessageKind::kIgnored, false},  // note on
      {"just F0", {0xF0}, DeviceMessageKind::kIgnored, false},
      {"memory reply with 05",
       {0xF0, 0x52, 0x00, 0x00, 0x60, 0x05, 0xF7},
       DeviceMessageKind::kMemoryDataReply,
       false},
      {"memory reply cut in its count",
       {0xF0, 0x52, 0x00, 0x00, 0x60, 0x04, 0x30, 0x00, 0x00, 0x04},
       DeviceMessageKind::kMemoryDataReply,
       true},
  };
  for (const auto& c : cases) {
    // Copy to an exactly sized heap block so that ASan catches any read past the end.
    auto* m = new std::uint8_t[c.message.size()];
    std::copy(c.message.begin(), c.message.end(), m);
    const DeviceMessage p = ParseDeviceMessage(m, c.message.size());
    EXPECT_EQ(p.kind, c.kind) << c.what;
    EXPECT_EQ(p.truncated, c.truncated) << c.what;
    delete[] m;
  }
}

TEST(Messages, ParsesFieldsOfReplies) {
  const Bytes status = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x64, 0xF7};
  // 0x64 here is the status value 100. In the place of the command, one byte earlier, the same
  // value marks an info reply.
  EXPECT_EQ(ParseDeviceMessage(status.data(), status.size()).status, 100);

  const Bytes identity = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x74, 0x00,
                          0x02, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7};
  const DeviceMessage id = ParseDeviceMessage(identity.data(), identity.size());
  EXPECT_EQ(id.family, 116u);
  EXPECT_EQ(id.model, 2u);

  // Memory Data Reply to a read of a version tag: echo 04 30, address 0, count 4, the packed bytes
  // "0110" (leading byte 00), their CRC-32/JAMCRC 0xEBBD60FB (zlib's crc32 0x14429F04, complemented)
  // in five septets, end.
  const Bytes reply = {0xF0, 0x52, 0x00, 0x00, 0x60, 0x04, 0x30, 0x00, 0x00, 0x04, 0x00,
                       0x00, 0x30, 0x31, 0x31, 0x30, 0x7B, 0x41, 0x75, 0x5D, 0x0E, 0xF7};
  const DeviceMessage mem = ParseDeviceMessage(reply.data(), reply.size());
  EXPECT_EQ(mem.kind, DeviceMessageKind::kMemoryDataReply);
  EXPECT_FALSE(mem.truncated);
  EXPECT_TRUE(mem.memoryReadEcho);
  EXPECT_EQ(mem.dataCount, 4u);
  // packed points into the caller's buffer and is no copy, so the message must live as long as the
  // parsed result is used.
  EXPECT_EQ(mem.packed, reply.data() + 11);
  EXPECT_EQ(mem.crc, 0xEBBD60FBu);

  // A count that promises more bytes than arrived.
  Bytes lying = reply;
  // Raises the count from 4 to 64, which would need 74 packed bytes where only 5 lie before the
  // CRC. The parser must compare the promised count with the length it was given.
  lying[9] = 0x40;
  EXPECT_TRUE(ParseDeviceMessage(lying.data(), lying.size()).truncated);
}

TEST(Messages, ParsesHostRequestsAndFlagsMalformedOnes) {
  Bytes wb(kMaxWriteBlockBytes);
  const std::uint8_t data[] = {1, 2, 3, 0x80};
  // Four data bytes give 23 bytes: 12 of header, 5 packed, 5 of CRC and the end.
  wb.resize(BuildWriteBlock(wb.data(), 0, data, 0xC0100, 4));
  HostRequest r = ParseHostRequest(wb.data(), wb.size());
  EXPECT_EQ(r.kind, HostRequestKind::kWriteBlock);
  EXPECT_FALSE(r.malformed);
  EXPECT_EQ(r.address, 0xC0100u);
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.crc, 0xA316430Bu);  // CRC-32/JAMCRC of the four bytes (zlib's crc32 0x5CE9BCF4, complemented)

  // Leaves 20 bytes, without the end byte and the last two of the CRC. That is still a valid
  // length for a block of one byte, so only the count of 4 shows that something is missing.
  Bytes cut(wb.begin(), wb.end() - 3);
  EXPECT_TRUE(ParseHostRequest(cut.data(), cut.size()).malformed);

  Bytes erase(16);
  BuildEraseRange(erase.data(), 0, 0x3BF000, 4096);
  r = ParseHostRequest(erase.data(), erase.size());
  EXPECT_EQ(r.kind, HostRequestKind::kEraseRange);
  EXPECT_EQ(r.address, 0x3BF000u);
  EXPECT_EQ(r.count, 4096u);
  // Nine bytes end inside the address, whose five septets lie at 5 to 9.
  EXPECT_TRUE(ParseHostRequest(erase.data(), 9).malformed);

  Bytes read(17);
  BuildReadMemory(read.data(), 0, 0x3BFFFC, 4);
  r = ParseHostRequest(read.data(), read.size());
  EXPECT_EQ(r.kind, HostRequestKind::kReadMemory);
  EXPECT_EQ(r.address, 0x3BFFFCu);

  r = ParseHostRequest(kIdentityRequestMessage.data(), kIdentityRequestMessage.size());
  EXPECT_EQ(r.kind, HostRequestKind::kIdentityRequest);
  Bytes compat(8);
  BuildCompatibilityCheck(compat.data(), 0, 200);
  EXPECT_EQ(ParseHostRequest(compat.data(), compat.size()).value, 200u);
}

}  // namespace
}  // namespace orva
