// Made-up System Exclusive messages of a given length, for tests of what a MIDI system carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orva::test {

using Bytes = std::vector<std::uint8_t>;

// A System Exclusive message of length bytes whose data bytes are all tag.
inline Bytes SysEx(std::size_t length, std::uint8_t tag) {
  Bytes m(length, static_cast<std::uint8_t>(tag & 0x7F));
  m.front() = 0xF0;
  m.back() = 0xF7;
  return m;
}

}  // namespace orva::test
