/*
 * Builds and parses the System Exclusive messages of both directions over raw byte buffers. A
 * builder writes the five-byte maker header, appends its fields at a running position p, closes
 * with F7 and returns p as the length. The parsers check the start byte and byte 1 first, then let
 * byte 4 select the kind and, with it, the fields to read. Payloads are not copied: a result's
 * packed pointer leads into the caller's message, so that buffer must outlive the result. CRCs are
 * extracted but not compared with the data here.
 */
#include "protocol/messages.h"

#include "protocol/sysex_codec.h"

namespace orva {
namespace {

// Returns 5, the position of the first byte after the header, where the builders go on writing.
std::size_t PutMakerHeader(std::uint8_t* dest, std::uint8_t deviceByte, std::uint8_t command) {
  dest[0] = kSysExStart;
  dest[1] = kManufacturerId;
  dest[2] = 0x00;
  dest[3] = deviceByte;
  dest[4] = command;
  return 5;
}

// The fields of a Memory Data Reply (command 0x60 at position 4), each read only when the message
// reaches it.
void ParseMemoryDataReply(const std::uint8_t* m, std::size_t length, DeviceMessage& out) {
  out.kind = DeviceMessageKind::kMemoryDataReply;
  if (length < 6) {
    out.truncated = true;
    return;
  }
  out.memoryKind = m[5];
  // A different byte here, or at position 6 below, ends parsing with truncated still false. Check
  // memoryKind and memoryReadEcho before using packed, which stays null in those cases.
  if (out.memoryKind != kMemoryDataReplyByte) return;
  if (length < 7) {
    out.truncated = true;
    return;
  }
  out.memoryReadEcho = m[6] == kMemoryRead;
  if (!out.memoryReadEcho) return;
  // Eleven bytes bring the count at positions 9 and 10 within reach, low septet first; positions 7
  // and 8 are not examined.
  if (length < 11) {
    out.truncated = true;
    return;
  }
  out.dataCount = static_cast<std::uint32_t>(m[9]) + 128u * m[10];
  const std::size_t packedLen = PackedLength(out.dataCount);
  // The packed data and the five CRC bytes must have arrived; a closing F7 is not demanded. With d
  // = 8 the data packs into 10 bytes, so 26 bytes suffice although the full reply has 27.
  if (11 + packedLen + 5 > length) {
    out.truncated = true;
    return;
  }
  out.packed = m + 11;
  out.crc = DecodeSeptets32(m + 11 + packedLen);
}

// The fields of a Write Block: its length must be the one its count gives.
void ParseWriteBlock(const std::uint8_t* m, std::size_t length, bool endsWell, HostRequest& out) {
  out.kind = HostRequestKind::kWriteBlock;
  // Twelve bytes cover the header, the address and the count, so both can be decoded before the
  // exact length is known.
  if (length < 12) {
    out.malformed = true;
    return;
  }
  out.address = DecodeSeptets32(m + 5);
  out.count = DecodeSeptets14(m + 10);
  // For count = 8 the only accepted length is 8 + 2 + 18 = 28: packed data at 12 to 21, CRC at 22
  // to 26, F7 at 27. This check must precede the CRC read, whose position depends on the count. A
  // count of zero is refused even if the length fits.
  if (out.count == 0 || length != WriteBlockLength(out.count) || !endsWell) {
    out.malformed = true;
    return;
  }
  out.packed = m + 12;
  out.crc = DecodeSeptets32(m + 12 + PackedLength(out.count));
}

}  // namespace

std::size_t BuildAcknowledge(std::uint8_t* dest, std::uint8_t deviceByte) {
  std::size_t p = PutMakerHeader(dest, deviceByte, kCmdStatus);
  dest[p++] = 0x00;  // status 0: accepted
  dest[p++] = kSysExEnd;
  return p;
}

// The count field has 14 bits, so n must not exceed kMaxBlockDataBytes; a larger n would lose its
// high bits while the whole data was still packed.
std::size_t BuildWriteBlock(std::uint8_t* dest, std::uint8_t deviceByte, const std::uint8_t* data,
                            std::uint32_t flashAddress, std::size_t n) {
  std::size_t p = PutMakerHeader(dest, deviceByte, kCmdWriteBlock);
  EncodeSeptets32(flashAddress, dest + p);
  p += 5;
  EncodeSeptets14(static_cast<std::uint32_t>(n), dest + p);
  p += 2;
  p += PackSeptets(dest + p, data, n);
  // The CRC covers the original data bytes, not their packed form, so a receiver must unpack
  // before comparing.
  EncodeSeptets32(ComputeCrc32(data, n), dest + p);
  p += 5;
  dest[p++] = kSysExEnd;
  return p;
}

namespace {

// From p on: the flash address and the byte count, five septets each, and F7. The end.
std::size_t PutRangeAndEnd(std::uint8_t* dest, std::size_t p, std::uint32_t flashAddress,
                           std::uint32_t byteCount) {
  EncodeSeptets32(flashAddress, dest + p);
  p += 5;
  EncodeSeptets32(byteCount, dest + p);
  p += 5;
  dest[p++] = kSysExEnd;
  return p;
}

}  // namespace

std::size_t BuildEraseRange(std::uint8_t* dest, std::uint8_t deviceByte, std::uint32_t flashAddress,
                            std::uint32_t byteCount) {
  const std::size_t p = PutMakerHeader(dest, deviceByte, kCmdEraseRange);
  return PutRangeAndEnd(dest, p, flashAddress, byteCount);
}

std::size_t BuildReadMemory(std::uint8_t* dest, std::uint8_t deviceByte, std::uint32_t flashAddress,
                            std::uint32_t byteCount) {
  std::size_t p = PutMakerHeader(dest, deviceByte, kCmdMemory);
  dest[p++] = kMemoryRead;
  return PutRangeAndEnd(dest, p, flashAddress, byteCount);
}

std::size_t BuildCompatibilityCheck(std::uint8_t* dest, std::uint8_t deviceByte, std::uint8_t value) {
  std::size_t p = PutMakerHeader(dest, deviceByte, kCmdCompatibilityCheck);
  // Two septets are needed because an 8-bit value may exceed 127: 200 goes out as 0x48, 0x01.
  EncodeSeptets14(value, dest + p);
  p += 2;
  dest[p++] = kSysExEnd;
  return p;
}

DeviceMessage ParseDeviceMessage(const std::uint8_t* m, std::size_t length) {
  DeviceMessage out;
  if (length < 2 || m[0] != kSysExStart) return out;

  if (m[1] == kManufacturerId) {
    if (length < 5) return out;
    switch (m[4]) {
      case kCmdStatus:
        out.kind = DeviceMessageKind::kStatusReply;
        if (length < 6) {
          out.truncated = true;
        } else {
          out.status = m[5];
        }
        return out;
      case kCmdUpdateMode:
      case kCmdFinishUpdate:
      case kCmdNotification:
        out.kind = DeviceMessageKind::kDeviceNotification;
        return out;
      case kCmdWriteBlock:
        out.kind = DeviceMessageKind::kSuccessReply;
        return out;
      case kCmdMemory:
        ParseMemoryDataReply(m, length, out);
        return out;
      case kCmdInfo:
        // Too short a message, or another byte at position 5, leaves the kind at kIgnored instead
        // of reporting truncation.
        if (length >= 6 && m[5] == kInfoReplyByte) out.kind = DeviceMessageKind::kInfoReply;
        return out;
      default:
        return out;
    }
  }

  if (m[1] == kUniversalNonRealTime) {
    if (length < 5 || m[3] != kGeneralInformation) return out;
    if (m[4] == kSubIdIdentityRequest) {
      out.kind = DeviceMessageKind::kIdentityRequest;
    } else if (m[4] == kSubIdIdentityReply) {
      out.kind = DeviceMessageKind::kIdentityReply;
      // Family and model end at position 9, low septet first: bytes 0x01, 0x02 give 1 + 128 * 2 =
      // 257. The version bytes that may follow are not read.
      if (length < 10) {
        out.truncated = true;
      } else {
        out.family = static_cast<std::uint32_t>(m[6]) + 128u * m[7];
        out.model = static_cast<std::uint32_t>(m[8]) + 128u * m[9];
      }
    }
  }
  return out;
}

HostRequest ParseHostRequest(const std::uint8_t* m, std::size_t length) {
  HostRequest out;
  if (length < 5 || m[0] != kSysExStart) return out;
  const bool endsWell = m[length - 1] == kSysExEnd;

  if (m[1] == kUniversalNonRealTime && m[3] == kGeneralInformation) {
    if (m[4] == kSubIdIdentityRequest) out.kind = HostRequestKind::kIdentityRequest;
    if (m[4] == kSubIdIdentityReply) out.kind = HostRequestKind::kHostIdentityReply;
    // Set even when byte 4 matched neither identity kind, so a result can be kUnknown and
    // malformed at once.
    out.malformed = !endsWell;
    return out;
  }
  if (m[1] != kManufacturerId) return out;

  // Demands the exact length n and a closing F7. The cases below set the kind before calling it,
  // so a damaged message still names its command, and they decode fields only on true, which keeps
  // reads inside the message and leaves the defaults otherwise.
  auto need = [&](std::size_t n) {
    if (length != n || !endsWell) out.malformed = true;
    return !out.malformed;
  };
  switch (m[4]) {
    case kCmdStatus:
      out.kind = HostRequestKind::kAcknowledge;
      if (need(7)) out.value = m[5];
      break;
    case kCmdUpdateMode:
      out.kind = HostRequestKind::kUpdateMode;
      need(6);
      break;
    case kCmdFinishUpdate:
      out.kind = HostRequestKind::kFinishUpdate;
      need(6);
      break;
    case kCmdEraseRange:
      out.kind = HostRequestKind::kEraseRange;
      if (need(16)) {
        out.address = DecodeSeptets32(m + 5);
        out.count = DecodeSeptets32(m + 10);
      }
      break;
    case kCmdCompatibilityCheck:
      out.kind = HostRequestKind::kCompatibilityCheck;
      if (need(8)) out.value = DecodeSeptets14(m + 5);
      break;
    case kCmdMemory:
      // Without the read byte the request stays kUnknown and is not marked malformed.
      if (length < 6 || m[5] != kMemoryRead) break;
      out.kind = HostRequestKind::kReadMemory;
      if (need(17)) {
        out.address = DecodeSeptets32(m + 6);
        out.count = DecodeSeptets32(m + 11);
      }
      break;
    case kCmdWriteBlock:
      ParseWriteBlock(m, length, endsWell, out);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace orva
