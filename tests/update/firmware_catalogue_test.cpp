// The firmware the updater carries: its two images, their version tags as the window shows them,
// and the compatibility byte of the part table.
#include "update/firmware_catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/test_catalogue.h"

namespace orva {
namespace {

using test::CTestCatalogue;

TEST(Catalogue, EmbeddedImagesAndVersionRules) {
  const auto boot = EmbeddedCatalogue().LoadFirmwareImage(142);
  const auto main = EmbeddedCatalogue().LoadFirmwareImage(143);
  ASSERT_TRUE(boot && main);
  EXPECT_EQ(boot->size, 786432u);
  EXPECT_EQ(main->size, 3145728u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot->data) + boot->size - 4, 4), "0100");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(main->data) + main->size - 4, 4), "0110");
  EXPECT_EQ(GetCompatibilityByte(EmbeddedCatalogue()), 1);
  EXPECT_FALSE(EmbeddedCatalogue().LoadFirmwareImage(144));

  const std::pair<const char*, const char*> texts[] = {{"0100", "1.00"},  {"0110", "1.10"},
                                                       {"0999", "9.99"},  {"1000", "10.00"},
                                                       {"1234", "12.34"}, {"A1B2", "A1.B2"}};
  for (const auto& [tag, text] : texts) {
    char buf[6] = {};
    std::memcpy(buf, tag, 4);
    FormatVersionText(buf);
    EXPECT_STREQ(buf, text);
  }

  char out[6] = "xxxxx";
  EXPECT_EQ(GetEmbeddedVersion(EmbeddedCatalogue(), 0, out), 0);
  EXPECT_STREQ(out, "    ");  // image 142 is in no row of the table
  EXPECT_EQ(GetEmbeddedVersion(EmbeddedCatalogue(), 1, out), 0);
  EXPECT_STREQ(out, "1.10");
  std::memcpy(out, "keep", 5);
  EXPECT_EQ(GetEmbeddedVersion(EmbeddedCatalogue(), 2, out), -1);
  EXPECT_STREQ(out, "keep");

  CTestCatalogue missing(1000);
  missing.hasMain = false;
  EXPECT_EQ(GetCompatibilityByte(missing), 0);
  EXPECT_EQ(GetEmbeddedVersion(missing, 1, out), -1);
  EXPECT_STREQ(out, "    ");
}

}  // namespace
}  // namespace orva
