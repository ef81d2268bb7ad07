// The codec and the message parsers on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol/messages.h"
#include "protocol/sysex_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> m(new std::uint8_t[size]);
  if (size) std::memcpy(m.get(), data, size);
  const orva::DeviceMessage d = orva::ParseDeviceMessage(m.get(), size);
  if (d.packed != nullptr) {
    // The parser promised PackedLength(count) bytes and a CRC after them, inside the message.
    const std::size_t p = orva::PackedLength(d.dataCount);
    if (d.packed < m.get() || d.packed + p + 5 > m.get() + size) std::abort();
    std::vector<std::uint8_t> out(d.dataCount);
    if (orva::UnpackSeptets(out.data(), d.packed, p) != d.dataCount) std::abort();
  }
  const orva::HostRequest r = orva::ParseHostRequest(m.get(), size);
  if (r.packed != nullptr && r.packed + orva::PackedLength(r.count) + 5 > m.get() + size) std::abort();

  // Pack and unpack round trip of the input itself.
  std::vector<std::uint8_t> packed(orva::PackedLength(size));
  if (orva::PackSeptets(packed.data(), m.get(), size) != packed.size()) std::abort();
  for (std::uint8_t b : packed) {
    if (b & 0x80) std::abort();
  }
  std::vector<std::uint8_t> back(size);
  if (orva::UnpackSeptets(back.data(), packed.data(), packed.size()) != size) std::abort();
  if (size && std::memcmp(back.data(), m.get(), size) != 0) std::abort();
  // Unpacking arbitrary bytes stays in bounds.
  std::vector<std::uint8_t> any(orva::UnpackedLength(size));
  orva::UnpackSeptets(any.data(), m.get(), size);
  if (size >= 5) {
    std::uint8_t word[5];
    orva::EncodeSeptets32(orva::DecodeSeptets32(m.get()), word);
    if (orva::DecodeSeptets32(word) != orva::DecodeSeptets32(m.get())) std::abort();
  }
  return 0;
}
