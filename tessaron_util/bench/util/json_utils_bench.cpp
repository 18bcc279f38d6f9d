// Reading a large "MANIFEST"-shaped file: the bytes, the zstd frame and the
// UTF-8 check (`read_text`), without the JSON parse that the JSON layer's own
// benchmark measures.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "fs/file_system.hpp"
#include "tessaron/util/json_utils.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// About 40 MB of compact JSON: 40,000 files with 400,000 chunks.
std::string manifest_text() {
  // The fixed seed makes the generator yield the same number sequence on each run, so timings from
  // separate runs measure comparable input.
  std::mt19937_64 rng(11);
  std::string out = "{\"version\":3,\"files\":{";
  // Two 16-digit hexadecimal halves make 32 characters, and the last byte holds the terminating
  // NUL.
  char hash[33];
  for (int f = 0; f < 40000; ++f) {
    if (f > 0) out += ',';
    // The remainder spreads the files over 97 directories: file 100 lands in dir_3. The random
    // part of mtime stays below 1000000000.
    out += "\"content/data/dir_" + std::to_string(f % 97) + "/file_" + std::to_string(f) + ".pak\":{\"mtime\":" +
           std::to_string(1700000000000000000ull + rng() % 1000000000ull) + ",\"size\":" +
           std::to_string(10 * 1048576) + ",\"read_only\":false,\"chunks\":[";
    for (int c = 0; c < 10; ++c) {
      if (c > 0) out += ',';
      std::snprintf(hash, sizeof hash, "%016llX%016llX", static_cast<unsigned long long>(rng()),
                    static_cast<unsigned long long>(rng()));
      out += "{\"hash\":\"";
      out += hash;
      // The value falls between 500000 and 999999, so it stays below the chunk's size of 1048576.
      out += "\",\"size\":1048576,\"compressed_size\":" + std::to_string(500000 + rng() % 500000) + "}";
    }
    out += "]}";
  }
  out += "}}";
  return out;
}

class ManifestFile {
 public:
  ManifestFile() {
    text_ = manifest_text();
    std::string frame(ZSTD_compressBound(text_.size()), '\0');
    // ZSTD_compressBound gave room for the worst case; ZSTD_compress returns the bytes it wrote,
    // and resize cuts the unused tail so that it isn't stored.
    frame.resize(ZSTD_compress(frame.data(), frame.size(), text_.data(), text_.size(), 5));
    store(dir_ / "MANIFEST", frame);
    store(dir_ / "plain.json", text_);
  }
  fs::path framed() const { return dir_ / "MANIFEST"; }
  fs::path plain() const { return dir_ / "plain.json"; }
  std::size_t text_size() const { return text_.size(); }

 private:
  // Written through to the disk before any measurement: write-back running
  // behind the reads made their times jump between runs.
  static void store(const fs::path& path, const std::string& bytes) {
    const auto file = tessaron_fs::system_file_system().open(path, tessaron_fs::OpenMode::CreateOrTruncate);
    file->write_at(0, bytes);
    file->sync();
    file->close();
  }


  tessaron_testing::TempDir dir_{"tessaron-bench"};
  std::string text_;
};

const ManifestFile& manifest() {
  // Built on the first call and then shared by both benchmarks. Each calls this before its timing
  // loop, which keeps generating, compressing and syncing out of the measurement.
  static const ManifestFile file;
  return file;
}

void BM_ReadTextZstd(benchmark::State& state) {
  const ManifestFile& file = manifest();
  for (auto _ : state) benchmark::DoNotOptimize(tessaron::util::json_utils::read_text(file.framed()));
  // Counts the decompressed text, not the smaller frame, so this rate compares directly with the
  // plain benchmark's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.text_size()));
}
BENCHMARK(BM_ReadTextZstd)->Unit(benchmark::kMillisecond);

void BM_ReadTextPlain(benchmark::State& state) {
  const ManifestFile& file = manifest();
  // The text begins with "{" rather than the zstd magic, so this read skips decompression; the gap
  // to BM_ReadTextZstd reflects the frame's cost net of reading fewer bytes.
  for (auto _ : state) benchmark::DoNotOptimize(tessaron::util::json_utils::read_text(file.plain()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.text_size()));
}
BENCHMARK(BM_ReadTextPlain)->Unit(benchmark::kMillisecond);

}  // namespace
