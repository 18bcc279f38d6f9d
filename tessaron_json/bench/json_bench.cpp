// Reading and writing a manifest-shaped document: tens of thousands of files,
// hundreds of thousands of chunks, about 40 MB of compact JSON.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tessaron_json/json.hpp"
#include "tessaron_json/large_buffer.hpp"

namespace bench_manifest {

using tessaron_json::uint128;

// 32 upper-case hexadecimal digits, as chunk hashes are stored.
struct HexHash {
  // Takes 1 to 32 digits of either case, 32 being what 128 bits can hold. Shorter text counts as
  // having leading zeros: "1F" gives 31.
  static uint128 read(tessaron_json::Reader& r) {
    const std::string_view text = r.read_borrowed_str("a borrowed string");
    if (text.empty() || text.size() > 32) r.fail_custom("illegal chunk hash value: " + std::string(text));
    // Built on the first call and then shared. It has an entry for every byte value, with -1 for
    // whatever is no hex digit, so the lookup needs no range check.
    static const auto table = [] {
      std::array<std::int8_t, 256> t{};
      t.fill(-1);
      for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(i);
      for (int i = 0; i < 6; ++i) {
        t['A' + i] = static_cast<std::int8_t>(10 + i);
        t['a' + i] = static_cast<std::int8_t>(10 + i);
      }
      return t;
    }();
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    // Collects the sign bit: digits are 0 to 15 and never set it, a single -1 does. One test after
    // the loop thus replaces a branch per character.
    int bad = 0;
    for (const char c : text) {
      // Plain `char` may be signed, and a byte above 127 would then index before the table.
      const int d = table[static_cast<unsigned char>(c)];
      bad |= d;
      // The top digit of `lo` moves into `hi` before `lo` is shifted, or it would be lost. For a 1
      // followed by sixteen zeros, the 17th digit carries the 1 over: `hi` is 1 and `lo` is 0.
      hi = (hi << 4) | (lo >> 60);
      lo = (lo << 4) | static_cast<std::uint64_t>(d & 0xF);
    }
    if (bad < 0) r.fail_custom("illegal chunk hash value: " + std::string(text));
    return (static_cast<uint128>(hi) << 64) | lo;
  }
  // Writes all 32 digits, leading zeros included, so 31 becomes thirty zeros and "1F". Hex digits
  // need no JSON escaping, which is why the unescaped form will do.
  static void write(tessaron_json::Writer& w, const uint128& v) {
    static constexpr char hex[] = "0123456789ABCDEF";
    w.unescaped_string(32, [&](char* out) {
      const std::uint64_t halves[2] = {static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v)};
      for (int h = 0; h < 2; ++h) {
        std::uint64_t x = halves[h];
        // Filled from the back, because the lowest four bits are the last digit: those of the low
        // half land in `out[31]`.
        for (int i = 15; i >= 0; --i) {
          out[16 * h + i] = hex[x & 0xF];
          x >>= 4;
        }
      }
    });
  }
  static std::string debug(const uint128&) { return "hash"; }
};

struct Chunk {
  uint128 hash = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
};
struct File {
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  bool read_only = false;
  std::vector<Chunk> chunks;
};
struct Manifest {
  std::uint8_t version = 0;
  std::uint64_t size = 0;
  std::vector<std::string> ids;
  // Ordered by path as text, so the document lists "asset_10" before "asset_2" within a directory.
  std::map<std::string, File> files;
};

}  // namespace bench_manifest

namespace bm = bench_manifest;

// These specializations have to come before the first read or write of the types, which would
// otherwise be compiled without them.
template <>
struct tessaron_json::Record<bm::Chunk> {
  static constexpr std::string_view name = "Chunk";
  // The order here is the order in the written text. `HexHash` replaces the built-in `uint128`
  // codec for this one field, so the hash is a string instead of a number.
  static constexpr auto fields = std::make_tuple(required("hash", &bm::Chunk::hash, bm::HexHash{}),
                                                 required("size", &bm::Chunk::size),
                                                 defaulted("compressed_size", &bm::Chunk::compressed_size));
};
template <>
struct tessaron_json::Record<bm::File> {
  static constexpr std::string_view name = "File";
  static constexpr auto fields =
      std::make_tuple(required("mtime", &bm::File::mtime), required("size", &bm::File::size),
                      defaulted("read_only", &bm::File::read_only), required("chunks", &bm::File::chunks));
};
template <>
struct tessaron_json::Record<bm::Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields =
      std::make_tuple(required("version", &bm::Manifest::version), required("size", &bm::Manifest::size),
                      required("ids", &bm::Manifest::ids), required("files", &bm::Manifest::files));
};

namespace {

// A manifest of `files` files with 1 to 19 chunks each (10 on average).
bm::Manifest generate(std::size_t files, std::uint32_t seed) {
  // The standard fixes this generator's sequence for a given seed. The values are cut down with
  // `%` because the results of the library's distributions may differ between implementations.
  std::mt19937_64 rng(seed);
  bm::Manifest m;
  m.version = 1;
  m.ids = {"1234567", "7654321"};
  for (std::size_t f = 0; f < files; ++f) {
    bm::File file;
    // From 1.6e18 to just under 1.7e18, so each time has 19 digits and fits 64 bits.
    file.mtime = 1'600'000'000'000'000'000ULL + rng() % 100'000'000'000'000'000ULL;
    const std::size_t chunks = 1 + rng() % 19;
    for (std::size_t c = 0; c < chunks; ++c) {
      bm::Chunk chunk;
      chunk.hash = (static_cast<tessaron_json::uint128>(rng()) << 64) | rng();
      chunk.size = 1 + rng() % (1 << 20);
      // Halved for about half the chunks, otherwise 0. The zeros are written too, since the writer
      // leaves out no field.
      chunk.compressed_size = rng() % 2 ? chunk.size / 2 : 0;
      file.size += chunk.size;
      file.chunks.push_back(chunk);
    }
    // Must precede the move of `file` below. The total stays under 1e12 even with 19 chunks of 1
    // MiB in each of 50,000 files.
    m.size += file.size;
    // Spreads the files over 97 directories: file 100 becomes "data/level_3/asset_100.pak". The
    // running number keeps the paths distinct, so `emplace` drops none.
    m.files.emplace("data/level_" + std::to_string(f % 97) + "/asset_" + std::to_string(f) + ".pak",
                    std::move(file));
  }
  return m;
}

const bm::Manifest& manifest() {
  static const bm::Manifest m = generate(50'000, 42);
  return m;
}

}  // namespace

// Made once from the shared manifest and kept; the read and write benchmarks therefore measure the
// same content.
const std::string& document() {
  static const std::string doc = tessaron_json::to_string(manifest());
  return doc;
}

namespace {

void BM_ReadManifest(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    bm::Manifest m = tessaron_json::from_str<bm::Manifest>(doc);
    benchmark::DoNotOptimize(m.files.size());
    // Releasing the records is no part of reading them.
    state.PauseTiming();
    { bm::Manifest released = std::move(m); }
    state.ResumeTiming();
  }
  // Turns the time into a rate over the whole text, counting every iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);

void BM_WriteManifestCompact(benchmark::State& state) {
  const bm::Manifest& m = manifest();
  for (auto _ : state) {
    std::string text = tessaron_json::to_string(m);
    benchmark::DoNotOptimize(text.data());
    state.PauseTiming();
    { std::string released = std::move(text); }
    state.ResumeTiming();
  }
  // `document()` is the compact text of this same manifest, so its size is what each iteration
  // wrote.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_WriteManifestCompact)->Unit(benchmark::kMillisecond);

// The same text written again into one string: its memory is reused, so this
// is the cost of formatting alone.
void BM_WriteManifestCompactReused(benchmark::State& state) {
  const bm::Manifest& m = manifest();
  std::string text;
  // An untimed first write gives the string its capacity before the loop.
  tessaron_json::to_string(m, text);
  for (auto _ : state) {
    tessaron_json::to_string(m, text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_WriteManifestCompactReused)->Unit(benchmark::kMillisecond);

// Reference: the cost of touching as much fresh memory as the compact text
// takes, page by page. A writer that filled fresh ordinary pages would pay at
// least this; on a virtual machine with costly page faults it dominates.
void BM_TouchFreshMemoryOfDocumentSize(benchmark::State& state) {
  for (auto _ : state) {
    // Filling with zeros writes every byte, which makes the system supply each page.
    std::string text(document().size(), '\0');
    benchmark::DoNotOptimize(text.data());
    state.PauseTiming();
    { std::string released = std::move(text); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TouchFreshMemoryOfDocumentSize)->Unit(benchmark::kMillisecond);

// Reference: the same with the huge-page hint the writer gives its output:
// the least any writer returning a fresh string of that size pays here.
void BM_TouchFreshHugePagesOfDocumentSize(benchmark::State& state) {
  const std::size_t bytes = document().size();
  for (auto _ : state) {
    std::string text;
    // Comes before `resize`, which touches the memory: a hint given afterwards would find the
    // pages already supplied.
    tessaron_json::reserve_large(text, bytes);
    text.resize(bytes);
    benchmark::DoNotOptimize(text.data());
    state.PauseTiming();
    { std::string released = std::move(text); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TouchFreshHugePagesOfDocumentSize)->Unit(benchmark::kMillisecond);

// Reports time only, with no byte rate, as the indented text is longer than `document()`.
void BM_WriteManifestPretty(benchmark::State& state) {
  const bm::Manifest& m = manifest();
  for (auto _ : state) {
    std::string text = tessaron_json::to_string_pretty(m);
    benchmark::DoNotOptimize(text.data());
    state.PauseTiming();
    { std::string released = std::move(text); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WriteManifestPretty)->Unit(benchmark::kMillisecond);

// Syntax only: the whole document skipped as one value.
void BM_SkipManifest(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // A new reader starts at the beginning on each pass. No records are built, so the gap to
    // `BM_ReadManifest` is the cost of making them.
    tessaron_json::Reader r(doc);
    r.skip_value();
    r.finish();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SkipManifest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Build the document before timing anything.
  (void)document();
  // Removes the flags it knows from `argv`; what is left over is reported next and ends the
  // program before any benchmark runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
