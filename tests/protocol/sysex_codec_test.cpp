/*
 * Pins the 7-bit packing, the CRC and the little-endian septet integers to literal bytes, then
 * checks them over ranges of generated input. Packing goes through one helper that also checks the
 * returned length and guards the end of the buffer, so the table and round-trip tests cover
 * overruns too. The CRC is held against a second, bit-by-bit implementation, so an error in one
 * does not hide in the other.
 */
#include "protocol/sysex_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace orva {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packs into a buffer with 8 guard bytes. Packed bytes have bit 7 clear, so none can equal the
// 0xEE guard and a stray one always shows.
Bytes Pack(const Bytes& data) {
  Bytes out(PackedLength(data.size()) + 8, 0xEE);
  const std::size_t n = PackSeptets(out.data(), data.data(), data.size());
  EXPECT_EQ(n, PackedLength(data.size()));
  for (std::size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past the end at " << i;
  out.resize(n);
  return out;
}

struct PackCase {
  const char* name;
  Bytes data;
  Bytes packed;
};

class PackTable : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackTable, PacksAndUnpacksToTheLiteralBytes) {
  const PackCase& c = GetParam();
  EXPECT_EQ(Pack(c.data), c.packed);
  // The spare bytes keep a small overrun inside the vector, so that it fails the test instead of
  // corrupting memory.
  Bytes back(UnpackedLength(c.packed.size()) + 4, 0xEE);
  EXPECT_EQ(UnpackSeptets(back.data(), c.packed.data(), c.packed.size()), c.data.size());
  back.resize(c.data.size());
  EXPECT_EQ(back, c.data);
}

// Each group is a lead byte followed by up to seven low septets; the lead holds their top bits,
// first byte in bit 6. For 80 01 FF the lead is 0x40 + 0x10 = 0x50, and a sixth byte lands in bit
// 1, hence 0x42.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, PackTable,
    ::testing::Values(PackCase{"nothing", {}, {}},
                      PackCase{"abc", {0x61, 0x62, 0x63}, {0x00, 0x61, 0x62, 0x63}},
                      PackCase{"bit 7 in first and last", {0x80, 0x01, 0xFF}, {0x50, 0x00, 0x01, 0x7F}},
                      PackCase{"eight bytes: a full group and one",
                               {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88},
                               {0x7F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x40, 0x08}},
                      PackCase{
                          "seven bytes: one full group", {1, 2, 3, 4, 5, 6, 7}, {0x00, 1, 2, 3, 4, 5, 6, 7}},
                      PackCase{"six bytes: 7k+6", {0x80, 0, 0, 0, 0, 0xFF}, {0x42, 0, 0, 0, 0, 0, 0x7F}}),
    test::CaseName<PackCase>);

TEST(Codec, PackedLengthOfTheBlockSizes) {
  EXPECT_EQ(PackedLength(0), 0u);
  EXPECT_EQ(PackedLength(7), 8u);
  EXPECT_EQ(PackedLength(8), 10u);
  EXPECT_EQ(PackedLength(256), 293u);  // 36 full groups and one group of 4
  // The inverse: 293 = 36 * 8 + 5, and the last 5 are a lead and 4 bytes, so 252 + 4 = 256.
  EXPECT_EQ(UnpackedLength(293), 256u);
}

TEST(Codec, RoundTripsEveryLengthUpTo300) {
  // Passes through every remainder modulo 7 many times, and starts at zero, where data() may be
  // null.
  for (std::size_t n = 0; n <= 300; ++n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + n * 11 + 0x80 * (i & 1));
    const Bytes packed = Pack(data);
    for (std::uint8_t b : packed) ASSERT_EQ(b & 0x80, 0) << "packed byte with bit 7 at length " << n;
    Bytes back(UnpackedLength(packed.size()) + 4, 0xEE);
    ASSERT_EQ(UnpackSeptets(back.data(), packed.data(), packed.size()), n);
    EXPECT_EQ(back[n], 0xEE) << "unpack wrote past " << n;
    back.resize(n);
    ASSERT_EQ(back, data) << "length " << n;
  }
}

TEST(Codec, UnpackOfALoneLeadingByteYieldsNothingAndReadsNoFurther) {
  // Eight bytes make a full group of 7; the ninth is a lead announcing top bits for bytes that
  // never come.
  const Bytes packed = {0x00, 0x61, 0x62, 0x63, 0x04, 0x05, 0x06, 0x07, 0x7F};  // last group: lead only
  Bytes out(16, 0xEE);
  EXPECT_EQ(UnpackSeptets(out.data(), packed.data(), packed.size()), 7u);
  EXPECT_EQ(out[7], 0xEE);
}

TEST(Codec, CrcMatchesIndependentReferences) {
  const std::string check = "123456789";
  // CRC-32/JAMCRC catalogue check value.
  EXPECT_EQ(ComputeCrc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x340BC6D9u);
  // The zip CRC-32 of the same digits is 0xCBF43926; JAMCRC is its complement.
  EXPECT_EQ(~ComputeCrc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  const std::uint8_t abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(ComputeCrc32(abc, 3), 0xCADBBE3Du);
  // No input leaves the starting value, and the null pointer is not read.
  EXPECT_EQ(ComputeCrc32(nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(UpdateCrc32(0xFFFFFFFFu, 0x61), 0x174841BCu);  // "a": zlib's crc32 0xE8B7BE43, complemented
}

TEST(Codec, CrcIsTheComplementOfABitwiseZipCrcForManyInputs) {
  // A bit-at-a-time zip CRC-32, written independently of the table-driven one.
  auto zip = [](const Bytes& d) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : d) {
      c ^= b;
      // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // applied without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  for (std::size_t n = 0; n < 64; ++n) {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 151 + 7);
    EXPECT_EQ(ComputeCrc32(d.data(), d.size()), ~zip(d)) << n;
  }
}

struct Word32Case {
  std::uint32_t value;
  Bytes septets;
};

// Five septets, lowest first: four carry 28 bits and the fifth the top 4. In 0x00300000, bits 20
// and 21 straddle a boundary, giving 0x40 in the third septet and 0x01 in the fourth.
TEST(Codec, Septets32WorkedExamples) {
  const Word32Case cases[] = {
      {0xCADBBE3Du, {0x3D, 0x7C, 0x6E, 0x56, 0x0C}}, {0xFFFFFFFFu, {0x7F, 0x7F, 0x7F, 0x7F, 0x0F}},
      {0x000BFFFCu, {0x7C, 0x7F, 0x2F, 0x00, 0x00}}, {0x003BFFFCu, {0x7C, 0x7F, 0x6F, 0x01, 0x00}},
      {0x000C0000u, {0x00, 0x00, 0x30, 0x00, 0x00}}, {0x00300000u, {0x00, 0x00, 0x40, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    Bytes out(5);
    EncodeSeptets32(c.value, out.data());
    EXPECT_EQ(out, c.septets) << std::hex << c.value;
    EXPECT_EQ(DecodeSeptets32(c.septets.data()), c.value);
  }
  const std::uint8_t top[] = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F};  // bits 4-6 of the top septet ignored
  EXPECT_EQ(DecodeSeptets32(top), 0xFFFFFFFFu);
}

TEST(Codec, Septets14WorkedExamples) {
  // 16384 is 2^14, one past the range, and encodes as zero; it would not decode to itself, so this
  // loop checks encoding only.
  const Word32Case cases[] = {
      {256, {0x00, 0x02}}, {116, {0x74, 0x00}}, {16384, {0x00, 0x00}}, {16383, {0x7F, 0x7F}}};
  for (const auto& c : cases) {
    Bytes out(2);
    EncodeSeptets14(c.value, out.data());
    EXPECT_EQ(out, c.septets) << c.value;
  }
  const std::uint8_t w[] = {0x74, 0x00};
  EXPECT_EQ(DecodeSeptets14(w), 116u);
}

}  // namespace
}  // namespace orva
