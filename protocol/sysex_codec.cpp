/*
 * Converts payloads and numbers to and from bytes whose top bit is clear, as System Exclusive data
 * requires, and computes the CRC over the unpacked bytes. Payloads go in groups of seven behind a
 * byte that collects their top bits; numbers are split into septets, least significant first. The
 * CRC uses a table built at compile time.
 */
#include "protocol/sysex_codec.h"

#include <array>

namespace orva {
namespace {

constexpr std::uint32_t kCrcPolynomialReflected = 0xEDB88320u;

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) {
      // Each entry is the effect of eight single-bit CRC steps on its index, which lets
      // UpdateCrc32 handle a byte with one lookup.
      r = (r & 1u) != 0 ? (r >> 1) ^ kCrcPolynomialReflected : r >> 1;
    }
    table[i] = r;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x77073096u);
static_assert(kCrcTable[255] == 0x2D02EF8Du);

}  // namespace

std::size_t PackSeptets(std::uint8_t* dest, const std::uint8_t* src, std::size_t n) {
  std::size_t out = 0;
  for (std::size_t g = 0; 7 * g < n; ++g) {
    // The last group may be short; its top bits still fill the leading byte from 0x40 downwards.
    // Bytes 81 02 FF become 50 01 02 7F.
    const std::size_t k = n - 7 * g < 7 ? n - 7 * g : 7;
    std::uint8_t leading = 0;
    std::uint8_t mask = 0x40;
    const std::size_t leadPos = out++;
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint8_t b = src[7 * g + i];
      if ((b & 0x80) != 0) leading = static_cast<std::uint8_t>(leading | mask);
      dest[out++] = static_cast<std::uint8_t>(b & 0x7F);
      mask = static_cast<std::uint8_t>(mask >> 1);
    }
    dest[leadPos] = leading;
  }
  return out;
}

std::size_t UnpackSeptets(std::uint8_t* dest, const std::uint8_t* src, std::size_t m) {
  std::size_t out = 0;
  for (std::size_t g = 0; 8 * g < m; ++g) {
    const std::size_t r = m - 8 * g;
    // The loop condition guarantees r >= 1, so r - 1 cannot wrap; a lone leading byte yields no
    // data.
    const std::size_t k = r - 1 < 7 ? r - 1 : 7;
    const std::uint8_t leading = src[8 * g];
    std::uint8_t mask = 0x40;
    for (std::size_t i = 0; i < k; ++i) {
      std::uint8_t b = src[8 * g + 1 + i];
      if ((leading & mask) != 0) b = static_cast<std::uint8_t>(b | 0x80);
      dest[out++] = b;
      mask = static_cast<std::uint8_t>(mask >> 1);
    }
  }
  return out;
}

std::uint32_t UpdateCrc32(std::uint32_t crc, std::uint8_t byte) {
  return (crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFFu];
}

std::uint32_t ComputeCrc32(const std::uint8_t* data, std::size_t count) {
  // No bytes at all therefore give 0xFFFFFFFF.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < count; ++i) crc = UpdateCrc32(crc, data[i]);
  return crc;
}

void EncodeSeptets32(std::uint32_t value, std::uint8_t* dest) {
  dest[0] = static_cast<std::uint8_t>(value & 0x7F);
  dest[1] = static_cast<std::uint8_t>((value >> 7) & 0x7F);
  dest[2] = static_cast<std::uint8_t>((value >> 14) & 0x7F);
  dest[3] = static_cast<std::uint8_t>((value >> 21) & 0x7F);
  // Four septets hold 28 bits, leaving four for the last byte.
  dest[4] = static_cast<std::uint8_t>((value >> 28) & 0x0F);
}

// Masking drops stray high bits, so they cannot spill into a neighbouring septet.
std::uint32_t DecodeSeptets32(const std::uint8_t* src) {
  return (static_cast<std::uint32_t>(src[0] & 0x7F)) | (static_cast<std::uint32_t>(src[1] & 0x7F) << 7) |
         (static_cast<std::uint32_t>(src[2] & 0x7F) << 14) |
         (static_cast<std::uint32_t>(src[3] & 0x7F) << 21) |
         (static_cast<std::uint32_t>(src[4] & 0x0F) << 28);
}

void EncodeSeptets14(std::uint32_t value, std::uint8_t* dest) {
  dest[0] = static_cast<std::uint8_t>(value & 0x7F);
  dest[1] = static_cast<std::uint8_t>((value >> 7) & 0x7F);
}

std::uint32_t DecodeSeptets14(const std::uint8_t* src) {
  return static_cast<std::uint32_t>(src[0] & 0x7F) | (static_cast<std::uint32_t>(src[1] & 0x7F) << 7);
}

}  // namespace orva
