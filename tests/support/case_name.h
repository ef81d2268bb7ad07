// Names for the cases of a parameterised test, made from each case's own words.
#pragma once

#include <cctype>
#include <string>

namespace orva::test {

// "5% dropped acknowledgements" -> "5_dropped_acknowledgements": letters and digits kept, every run
// of anything else one underscore, as test names allow.
inline std::string CaseName(const std::string& words) {
  std::string name;
  for (char c : words) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0)
      name += c;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

}  // namespace orva::test
