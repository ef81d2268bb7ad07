// Every System Exclusive message exchanged with the device: the host's requests (builders and
// constant byte strings) and parsers for what either side receives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orva {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;
constexpr std::uint8_t kManufacturerId = 0x52;
constexpr std::uint8_t kUniversalNonRealTime = 0x7E;
constexpr std::uint8_t kGeneralInformation = 0x06;
constexpr std::uint8_t kSubIdIdentityRequest = 0x01;
constexpr std::uint8_t kSubIdIdentityReply = 0x02;

// Command bytes at position 4 of maker-specific messages.
constexpr std::uint8_t kCmdStatus = 0x00;
constexpr std::uint8_t kCmdUpdateMode = 0x01;    // host → device; from the device: a notification
constexpr std::uint8_t kCmdWriteBlock = 0x02;    // host → device; from the device: Success Reply
constexpr std::uint8_t kCmdFinishUpdate = 0x04;  // host → device; from the device: a notification
constexpr std::uint8_t kCmdNotification = 0x05;  // from the device only: a notification
constexpr std::uint8_t kCmdEraseRange = 0x0A;
constexpr std::uint8_t kCmdCompatibilityCheck = 0x12;
constexpr std::uint8_t kCmdMemory = 0x60;
constexpr std::uint8_t kMemoryRead = 0x30;           // second command byte of Read Memory
constexpr std::uint8_t kMemoryDataReplyByte = 0x04;  // position 5 of a Memory Data Reply
constexpr std::uint8_t kCmdInfo = 0x64;
constexpr std::uint8_t kInfoReplyByte = 0x45;

constexpr std::size_t kMaxBlockDataBytes = 16383;
// A Write Block carrying n data bytes is n + ceil(n / 7) + 18 bytes long.
constexpr std::size_t WriteBlockLength(std::size_t n) { return n + (n + 6) / 7 + 18; }
constexpr std::size_t kMaxWriteBlockBytes = WriteBlockLength(kMaxBlockDataBytes);  // 18742
constexpr std::size_t MemoryDataReplyLength(std::size_t d) { return d + (d + 6) / 7 + 17; }

constexpr std::array<std::uint8_t, 6> kIdentityRequestMessage = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
constexpr std::array<std::uint8_t, 15> kHostIdentityReplyMessage = {
    0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52,  // universal identity reply, manufacturer 0x52
    0x00, 0x00,                          // family 0
    0x00, 0x00,                          // model 0
    0x31, 0x30, 0x30, 0x30,              // version "1000"
    0xF7};
constexpr std::array<std::uint8_t, 6> kUpdateModeRequest = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};
constexpr std::array<std::uint8_t, 6> kFinishUpdateMessage = {0xF0, 0x52, 0x00, 0x00, 0x04, 0xF7};

// Builders write into the caller's buffer, which must hold the whole message, and return its
// length in bytes.
std::size_t BuildAcknowledge(std::uint8_t* dest, std::uint8_t deviceByte);
std::size_t BuildWriteBlock(std::uint8_t* dest, std::uint8_t deviceByte, const std::uint8_t* data,
                            std::uint32_t flashAddress, std::size_t n);
std::size_t BuildEraseRange(std::uint8_t* dest, std::uint8_t deviceByte, std::uint32_t flashAddress,
                            std::uint32_t byteCount);
std::size_t BuildReadMemory(std::uint8_t* dest, std::uint8_t deviceByte, std::uint32_t flashAddress,
                            std::uint32_t byteCount);
std::size_t BuildCompatibilityCheck(std::uint8_t* dest, std::uint8_t deviceByte, std::uint8_t value);

// --- Messages from the device, as the host understands them -----------------------------------

enum class DeviceMessageKind {
  kIgnored,  // not a message the host acts on
  kStatusReply,
  kDeviceNotification,
  kSuccessReply,
  kMemoryDataReply,
  kInfoReply,
  kIdentityRequest,
  kIdentityReply,
};

struct DeviceMessage {
  DeviceMessageKind kind = DeviceMessageKind::kIgnored;
  // The message is recognised but shorter than the fields its kind needs; no field is valid.
  bool truncated = false;
  std::uint8_t status = 0;               // Status Reply
  std::uint32_t family = 0;              // Identity Reply
  std::uint32_t model = 0;               // Identity Reply
  std::uint8_t memoryKind = 0;           // Memory Data Reply: position 5 (0x04 for data)
  bool memoryReadEcho = false;           // Memory Data Reply: position 6 is 0x30
  std::uint32_t dataCount = 0;           // Memory Data Reply: d
  const std::uint8_t* packed = nullptr;  // Memory Data Reply: PackedLength(d) bytes
  std::uint32_t crc = 0;                 // Memory Data Reply: the CRC it carries
};

// Reads only the positions the message's kind names, never past length. A Memory Data Reply
// whose count promises more bytes than arrived is reported as truncated.
DeviceMessage ParseDeviceMessage(const std::uint8_t* m, std::size_t length);

// --- Requests from the host, as the device understands them -----------------------------------

enum class HostRequestKind {
  kUnknown,
  kIdentityRequest,
  kHostIdentityReply,
  kAcknowledge,
  kUpdateMode,
  kWriteBlock,
  kFinishUpdate,
  kEraseRange,
  kCompatibilityCheck,
  kReadMemory,
};

struct HostRequest {
  HostRequestKind kind = HostRequestKind::kUnknown;
  bool malformed = false;  // recognised command, but its fields are missing or inconsistent
  std::uint32_t address = 0;
  std::uint32_t count = 0;               // Write Block n, Erase/Read byte count
  std::uint32_t value = 0;               // Compatibility Check value; Acknowledge status
  const std::uint8_t* packed = nullptr;  // Write Block packed data, PackedLength(count) bytes
  std::uint32_t crc = 0;                 // Write Block CRC
};

HostRequest ParseHostRequest(const std::uint8_t* m, std::size_t length);

}  // namespace orva
