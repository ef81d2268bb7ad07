// Firmware of the test's own choosing: a boot and a main image of made-up bytes with their version
// tags, and a part table, for tests that need a small image or a missing one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "update/firmware_catalogue.h"

namespace orva::test {

// What the main image holds. Real firmware is not random: it has long runs of zeros and of 0xFF
// (unused flash, zeroed tables) and tables that repeat, so a check whose soundness rested on
// neighbouring bytes differing would pass on the pseudo-random image and fail on a real one.
enum class ImageFill : std::uint8_t {
  kRandom,   // pseudo-random bytes: no two spans alike
  kRuns,     // 4 KiB runs of zeros and of 0xFF in turn, a random block between every two runs
  kRepeats,  // one 256-byte table over and over: every block equals every other
};

// Images and a part table of the caller's choosing.
class CTestCatalogue : public IFirmwareCatalogue {
 public:
  CTestCatalogue(std::uint32_t mainBytes,
                 FirmwarePartTable table = {{{kPartErase, 0xC0000, 0x300000, 0},
                                             {kPartWrite, 0xC0000, 0, kMainImageId}}},
                 ImageFill fill = ImageFill::kRandom)
      : table_(table), boot_(kBootRegionBytes), main_(mainBytes) {
    for (std::size_t i = 0; i < boot_.size(); ++i) boot_[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (std::size_t i = 0; i < main_.size(); ++i) main_[i] = MainByte(fill, i);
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
  static CTestCatalogue Filled(std::uint32_t mainBytes, ImageFill fill) {
    return CTestCatalogue(
        mainBytes, {{{kPartErase, 0xC0000, 0x300000, 0}, {kPartWrite, 0xC0000, 0, kMainImageId}}}, fill);
  }
  const std::vector<std::uint8_t>& Main() const { return main_; }
  const std::vector<std::uint8_t>& Boot() const { return boot_; }
  bool hasBoot = true;
  bool hasMain = true;

 private:
  static std::uint8_t MainByte(ImageFill fill, std::size_t i) {
    const auto random = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    switch (fill) {
      case ImageFill::kRuns: {
        // Runs of 16 blocks, then one block of random bytes between them.
        const std::size_t period = 17 * 256;
        const std::size_t at = i % period;
        if (at >= 16 * 256) return random;
        return (i / period) % 2 == 0 ? std::uint8_t{0x00} : std::uint8_t{0xFF};
      }
      case ImageFill::kRepeats:
        return static_cast<std::uint8_t>(((i % 256) * 2654435761u) >> 13);
      case ImageFill::kRandom:
        break;
    }
    return random;
  }

  FirmwarePartTable table_;
  std::vector<std::uint8_t> boot_, main_;
};

}  // namespace orva::test
