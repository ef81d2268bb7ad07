// Arbitrary device messages into the reply dispatcher, with a context whose ports are open on a
// loopback device (so the automatic answers are really sent).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "channel/updater_context.h"
#include "midi/loopback/loopback.h"

namespace {

struct World {
  std::shared_ptr<orva::CLoopbackMidiSystem> system = std::make_shared<orva::CLoopbackMidiSystem>();
  std::shared_ptr<orva::CLoopbackDevice> device = system->AddDevice("ORVA T9:in", "ORVA T9:out");
  orva::CUpdaterContext ctx{system};
  World() {
    (void)ctx.inPort.Open(system->InputPorts().at(0));
    (void)ctx.outPort.Open(system->OutputPorts().at(0));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  // The input is a run of messages, each led by a length byte.
  std::size_t at = 0;
  std::uint64_t sequence = 0;
  world.ctx.readCount = 0;
  while (at < size) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    ++at;
    // An exactly sized copy, so that a read past the message is caught.
    std::unique_ptr<std::uint8_t[]> m(new std::uint8_t[n]);
    std::copy(data + at, data + at + n, m.get());
    orva::EvaluateDeviceMessage(world.ctx, m.get(), n, ++sequence);
    at += n;
    // Now and then a new request, of a class and (a read) a byte count that the length byte gives.
    if (sequence % 3 == 0)
      world.ctx.channel.Expect(static_cast<orva::AnswerClass>(n % 3),
                               (n & 4) != 0 ? orva::AnswerRule::kRefusable : orva::AnswerRule::kOne,
                               static_cast<std::uint32_t>(n));
  }
  return 0;
}
