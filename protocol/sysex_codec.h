// 7-bit encodings and the CRC that carry numbers and payloads inside System Exclusive messages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orva {

// Packed length of n data bytes: one leading byte per group of up to seven data bytes.
constexpr std::size_t PackedLength(std::size_t n) { return n + (n + 6) / 7; }

// Data bytes carried by m packed bytes.
constexpr std::size_t UnpackedLength(std::size_t m) { return m - (m + 7) / 8; }

// Packs n bytes 7-in-8 into dest, which holds PackedLength(n) bytes. Returns the bytes written.
std::size_t PackSeptets(std::uint8_t* dest, const std::uint8_t* src, std::size_t n);

// Unpacks m packed bytes into dest, which holds UnpackedLength(m) bytes. Never reads past
// src[m - 1]. Returns the data bytes written.
std::size_t UnpackSeptets(std::uint8_t* dest, const std::uint8_t* src, std::size_t m);

// CRC-32/JAMCRC: reflected 0xEDB88320, preset 0xFFFFFFFF, no final inversion.
std::uint32_t UpdateCrc32(std::uint32_t crc, std::uint8_t byte);
std::uint32_t ComputeCrc32(const std::uint8_t* data, std::size_t count);

void EncodeSeptets32(std::uint32_t value, std::uint8_t* dest);
std::uint32_t DecodeSeptets32(const std::uint8_t* src);
void EncodeSeptets14(std::uint32_t value, std::uint8_t* dest);
std::uint32_t DecodeSeptets14(const std::uint8_t* src);

}  // namespace orva
