// Chunk hashing throughput on 1 MiB buffers (the typical chunk size), ours
// beside libsodium's generic hash with the same 16-byte output.
#include <sodium.h>

#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "tessaron_hash/blake2b.hpp"

namespace {

// Filled on the first call and kept, so both benchmarks hash the same bytes. They call it before
// their timed loops, which keeps the generation out of the measurement; the fixed seed repeats the
// data from run to run.
const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> out(1 << 20);
    std::mt19937 rng(1);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  }();
  return data;
}

void BM_Tessaron_Blake2b128_1MiB(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    // Without this the unused digest could let the compiler drop the hashing.
    benchmark::DoNotOptimize(tessaron_hash::blake2b_128(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Tessaron_Blake2b128_1MiB);

void BM_Libsodium_Generichash16_1MiB(benchmark::State& state) {
  // A result of 1 means the library was already initialised, so just negative values are failures.
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  const auto& data = buffer();
  unsigned char out[16];
  for (auto _ : state) {
    // A null key of length 0 selects unkeyed hashing, matching ours.
    crypto_generichash(out, sizeof out, data.data(), data.size(), nullptr, 0);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Libsodium_Generichash16_1MiB);

}  // namespace

BENCHMARK_MAIN();
