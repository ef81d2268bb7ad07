// The simulator's request handling on arbitrary messages, in and out of update mode.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sim/device_model.h"

// Feeds each input as one request to a single model that lives across calls, so a failure may
// depend on earlier inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orva::sim::CDeviceModel model = [] {
    orva::sim::SimConfig c;
    c.ackDropRate = 0.1;
    c.ackDuplicateRate = 0.1;
    c.unsolicitedEvery = 5;
    return orva::sim::CDeviceModel(c);
  }();
  // The 0x01 is not stripped: it is also the first byte of the message handled below.
  if (size > 0 && data[0] == 0x01) {
    const std::uint8_t updateMode[] = {0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7};
    model.HandleRequest(updateMode, sizeof updateMode);
  }
  std::unique_ptr<std::uint8_t[]> m(new std::uint8_t[size]);
  if (size) std::memcpy(m.get(), data, size);
  // Sent bytes must be non-empty and begin with 0xF0; actions of other kinds go unchecked.
  for (const auto& action : model.HandleRequest(m.get(), size)) {
    if (action.kind == orva::sim::ActionKind::kSend && (action.bytes.empty() || action.bytes[0] != 0xF0)) {
      __builtin_trap();
    }
  }
  if (model.Flash().size() != orva::sim::kFlashBytes) __builtin_trap();
  return 0;
}
