/*
 * Looks up the boot and main images linked into the program by id, and reads the version text and
 * compatibility byte at fixed distances from an image's end. Both readers go through the catalogue
 * they are given, so a test's own images take the same path.
 */
#include "update/firmware_catalogue.h"

#include <cstring>

#include "resources/embedded_images.h"

namespace orva {
namespace {

class CEmbeddedCatalogue : public IFirmwareCatalogue {
 public:
  std::optional<FirmwareImage> LoadFirmwareImage(std::uint32_t resourceId) const override {
    EmbeddedBlob blob{};
    if (resourceId == kBootImageId)
      blob = EmbeddedBootImage();
    else if (resourceId == kMainImageId)
      blob = EmbeddedMainImage();
    else
      return std::nullopt;
    return FirmwareImage{blob.data, static_cast<std::uint32_t>(blob.size)};
  }
  const FirmwarePartTable& Parts() const override { return kFirmwarePartTable; }
};

}  // namespace

const IFirmwareCatalogue& EmbeddedCatalogue() {
  static const CEmbeddedCatalogue kCatalogue;
  return kCatalogue;
}

void FormatVersionText(char* buffer) {
  // Copied out first, since the text is written over them: "0123" becomes "1.23", "1234" becomes
  // "12.34", which fills 6 bytes with its terminator.
  const char c0 = buffer[0], c1 = buffer[1], c2 = buffer[2], c3 = buffer[3];
  if (c0 == '0') {
    buffer[0] = c1;
    buffer[1] = '.';
    buffer[2] = c2;
    buffer[3] = c3;
    buffer[4] = '\0';
  } else {
    buffer[0] = c0;
    buffer[1] = c1;
    buffer[2] = '.';
    buffer[3] = c2;
    buffer[4] = c3;
    buffer[5] = '\0';
  }
}

int GetEmbeddedVersion(const IFirmwareCatalogue& catalogue, int region, char* out) {
  std::uint32_t id = 0;
  if (region == 0)
    id = kBootImageId;
  else if (region == 1)
    id = kMainImageId;
  else
    return -1;
  bool listed = false;
  for (const FirmwarePart& part : catalogue.Parts()) {
    if (part.resourceId == id) listed = true;
  }
  // Blanks count as success here: kFirmwarePartTable has no row for the boot image, so with it
  // region 0 ends here.
  if (!listed) {
    std::memcpy(out, "    ", 5);
    return 0;
  }
  const auto image = catalogue.LoadFirmwareImage(id);
  if (!image || image->size < 4) {
    std::memcpy(out, "    ", 5);
    return -1;
  }
  std::memcpy(out, image->data + image->size - 4, 4);
  out[4] = '\0';
  FormatVersionText(out);
  return 0;
}

int GetCompatibilityByte(const IFirmwareCatalogue& catalogue) {
  const auto image = catalogue.LoadFirmwareImage(kMainImageId);
  // A missing or short image also reads as 0; at exactly 12 bytes the first byte is returned.
  if (!image || image->size < kCompatibilityOffsetFromEnd) return 0;
  return image->data[image->size - kCompatibilityOffsetFromEnd];
}

}  // namespace orva
