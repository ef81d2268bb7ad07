// Names for the cases of a parameterised test, taken from each case's own name field, so that a
// failure and a --gtest_filter name the case rather than its place in the table.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace orva::test {

// Letters and digits kept, anything else an underscore.
inline std::string CaseNameText(const char* name) {
  std::string out;
  for (const char* p = name; *p; ++p) out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return out;
}

// For INSTANTIATE_TEST_SUITE_P: a case type with a name field.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return CaseNameText(info.param.name);
}

}  // namespace orva::test
