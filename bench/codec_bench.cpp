// Pack + CRC + build of one 256-byte Write Block: the host's whole per-block encoding work.
#include <benchmark/benchmark.h>

#include <array>

#include "protocol/messages.h"
#include "protocol/sysex_codec.h"

namespace {

void BM_BuildWriteBlock(benchmark::State& state) {
  std::array<std::uint8_t, 256> data{};
  // 151 is odd, so the 256 indices give each byte value once, with the top bit both clear and set:
  // i = 0 gives 7, i = 1 gives 158.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 151 + 7);
  std::array<std::uint8_t, orva::WriteBlockLength(256)> message{};
  std::uint32_t address = 0xC0000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orva::BuildWriteBlock(message.data(), 0, data.data(), address, data.size()));
    // Makes the compiler treat the bytes written to message as read, so the stores stay in the
    // timed loop.
    benchmark::ClobberMemory();
    address += 256;
  }
  // Counts the 256 data bytes, not the longer message built from them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_BuildWriteBlock);

void BM_Crc32(benchmark::State& state) {
  std::array<std::uint8_t, 256> data{};
  for (auto _ : state) benchmark::DoNotOptimize(orva::ComputeCrc32(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_Crc32);

void BM_PackSeptets(benchmark::State& state) {
  std::array<std::uint8_t, 256> data{};
  // 256 bytes are 2,048 bits; at 7 bits a septet that takes 292.6, rounded up to 293.
  std::array<std::uint8_t, 293> packed{};
  for (auto _ : state) benchmark::DoNotOptimize(orva::PackSeptets(packed.data(), data.data(), data.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_PackSeptets);

}  // namespace

BENCHMARK_MAIN();
