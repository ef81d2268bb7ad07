// The firmware the updater carries, the device's flash layout and the firmware part table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace orva {

// The flash: the boot region from address 0, the main region after it, each ending in its 4-byte
// version tag. The updater writes it in blocks of kBlockBytes.
constexpr std::uint32_t kBootRegionBytes = 0xC0000;  // 786,432
constexpr std::uint32_t kMainRegionAddress = kBootRegionBytes;
constexpr std::uint32_t kMainRegionBytes = 0x300000;  // 3,145,728
constexpr std::uint32_t kBootTagAddress = kBootRegionBytes - 4;
constexpr std::uint32_t kMainTagAddress = kMainRegionAddress + kMainRegionBytes - 4;
constexpr std::uint32_t kBlockBytes = 256;
constexpr std::uint32_t kBootImageId = 142;
constexpr std::uint32_t kMainImageId = 143;
constexpr std::size_t kCompatibilityOffsetFromEnd = 12;

enum FirmwarePartKind : std::uint32_t { kPartErase = 1, kPartWrite = 2 };

struct FirmwarePart {
  std::uint32_t kind;
  std::uint32_t flashAddress;
  std::uint32_t length;  // in a write row 0 means the whole image
  std::uint32_t resourceId;
};

constexpr std::size_t kFirmwarePartCount = 2;
using FirmwarePartTable = std::array<FirmwarePart, kFirmwarePartCount>;

constexpr FirmwarePartTable kFirmwarePartTable = {{
    {kPartErase, kMainRegionAddress, kMainRegionBytes, 0},
    {kPartWrite, kMainRegionAddress, kMainRegionBytes, kMainImageId},
}};

struct FirmwareImage {
  const std::uint8_t* data;
  std::uint32_t size;
};

// The images and the part table, behind a seam that tests can swap.
class IFirmwareCatalogue {
 public:
  virtual ~IFirmwareCatalogue() = default;
  virtual std::optional<FirmwareImage> LoadFirmwareImage(std::uint32_t resourceId) const = 0;
  virtual const FirmwarePartTable& Parts() const = 0;
};

// The images linked into this program and the fixed table.
const IFirmwareCatalogue& EmbeddedCatalogue();

// Turns the 4 characters at the start of buffer (at least 6 bytes) into the version text in place.
void FormatVersionText(char* buffer);
// 0 on success, -1 on failure; out (6 bytes) gets the embedded version text or four blanks.
int GetEmbeddedVersion(const IFirmwareCatalogue& catalogue, int region, char* out);
int GetCompatibilityByte(const IFirmwareCatalogue& catalogue);

}  // namespace orva
