#include "protocol/json_document.h"

#include <gtest/gtest.h>

namespace orva {
namespace {

// Keys in order, two spaces of indent, a byte that is not UTF-8 written as U+FFFD (EF BF BD), and
// a newline at the end: the form every document of the programs takes.
TEST(JsonDocument, OneFormForEveryDocument) {
  const nlohmann::json document = {{"port", "T9\xFF"}, {"exit_code", 3}, {"link", {{"xruns", 0}}}};
  EXPECT_EQ(JsonDocumentText(document),
            "{\n"
            "  \"exit_code\": 3,\n"
            "  \"link\": {\n"
            "    \"xruns\": 0\n"
            "  },\n"
            "  \"port\": \"T9\xEF\xBF\xBD\"\n"
            "}\n");
}

}  // namespace
}  // namespace orva
