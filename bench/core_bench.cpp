#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/signature.h"

namespace {

// Signatures of independent 512-byte blocks, the inner loop of TALVO01 and
// TALVO02.
void BM_BlockCrc16(benchmark::State& state) {
  std::vector<std::uint8_t> data(1 << 20);
  std::mt19937 random(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  for (auto _ : state) {
    std::uint16_t sum = 0;
    for (std::size_t at = 0; at < data.size(); at += BLOCK_SIZE)
      sum = static_cast<std::uint16_t>(
          sum ^ block_crc16({data.data() + at, BLOCK_SIZE}));
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_BlockCrc16);

}  // namespace
