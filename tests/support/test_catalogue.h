// Firmware of the test's own choosing: a boot and a main image of made-up bytes with their version
// tags, and a part table, for tests that need a small image or a missing one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "update/firmware_catalogue.h"

namespace orva::test {

// Images and a part table of the caller's choosing.
class CTestCatalogue : public IFirmwareCatalogue {
 public:
  CTestCatalogue(std::uint32_t mainBytes,
                 FirmwarePartTable table = {{{kPartErase, 0xC0000, 0x300000, 0},
                                             {kPartWrite, 0xC0000, 0, kMainImageId}}})
      : table_(table), boot_(kBootRegionBytes), main_(mainBytes) {
    for (std::size_t i = 0; i < boot_.size(); ++i) boot_[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (std::size_t i = 0; i < main_.size(); ++i)
      main_[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    std::copy_n("0100", 4, boot_.end() - 4);
    std::copy_n("0110", 4, main_.end() - 4);
    main_[main_.size() - 12] = 1;
  }
  std::optional<FirmwareImage> LoadFirmwareImage(std::uint32_t id) const override {
    if (id == kBootImageId && hasBoot)
      return FirmwareImage{boot_.data(), static_cast<std::uint32_t>(boot_.size())};
    if (id == kMainImageId && hasMain)
      return FirmwareImage{main_.data(), static_cast<std::uint32_t>(main_.size())};
    return std::nullopt;
  }
  const FirmwarePartTable& Parts() const override { return table_; }
  const std::vector<std::uint8_t>& Main() const { return main_; }
  const std::vector<std::uint8_t>& Boot() const { return boot_; }
  bool hasBoot = true;
  bool hasMain = true;

 private:
  FirmwarePartTable table_;
  std::vector<std::uint8_t> boot_, main_;
};

}  // namespace orva::test
