#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/signature.h"

namespace {

// 256 KiB of random blocks: stays in L2, so the CRC is measured, not memory.
inline constexpr std::size_t DATA_SIZE = 256 * 1024;
inline constexpr std::size_t DATA_BLOCKS = DATA_SIZE / BLOCK_SIZE;

const std::vector<std::uint8_t>& random_blocks() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> bytes(DATA_SIZE);
    std::mt19937 random(7);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
  }();
  return data;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(DATA_SIZE));
}

// One 512-byte block per call, as a single short block is summed.
void block_by_block(benchmark::State& state, const Crc16Method* method) {
  const std::vector<std::uint8_t>& data = random_blocks();
  for (auto _ : state) {
    unsigned sum = 0;
    for (std::size_t at = 0; at < DATA_SIZE; at += BLOCK_SIZE)
      sum ^= method->bytes(data.data() + at, BLOCK_SIZE);
    benchmark::DoNotOptimize(sum);
  }
  set_bytes(state);
}

// The whole buffer in one call, as a read buffer of whole blocks is summed.
void run_of_blocks(benchmark::State& state, const Crc16Method* method) {
  const std::vector<std::uint8_t>& data = random_blocks();
  std::vector<std::uint16_t> crcs(DATA_BLOCKS);
  for (auto _ : state) {
    method->blocks(data.data(), DATA_BLOCKS, crcs.data());
    benchmark::DoNotOptimize(crcs.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

// The public entries, through the method picked for this CPU.
void BM_BlockCrc16(benchmark::State& state) {
  const std::vector<std::uint8_t>& data = random_blocks();
  for (auto _ : state) {
    unsigned sum = 0;
    for (std::size_t at = 0; at < DATA_SIZE; at += BLOCK_SIZE)
      sum ^= block_crc16({data.data() + at, BLOCK_SIZE});
    benchmark::DoNotOptimize(sum);
  }
  set_bytes(state);
}
BENCHMARK(BM_BlockCrc16);

void BM_BlockCrc16Blocks(benchmark::State& state) {
  const std::vector<std::uint8_t>& data = random_blocks();
  std::vector<std::uint16_t> crcs(DATA_BLOCKS);
  for (auto _ : state) {
    block_crc16_blocks(data.data(), DATA_BLOCKS, crcs.data());
    benchmark::DoNotOptimize(crcs.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}
BENCHMARK(BM_BlockCrc16Blocks);

// One pair per method this CPU runs; the others are left out, not failed.
const bool registered = [] {
  const CpuFeatures cpu = cpu_features();
  for (const Crc16Method& method : crc16_methods()) {
    if (!method.runs_on(cpu)) continue;
    std::string name = method.name;
    benchmark::RegisterBenchmark(("BM_Crc16Block/" + name).c_str(),
                                 block_by_block, &method);
    benchmark::RegisterBenchmark(("BM_Crc16Blocks/" + name).c_str(),
                                 run_of_blocks, &method);
  }
  return true;
}();

}  // namespace
