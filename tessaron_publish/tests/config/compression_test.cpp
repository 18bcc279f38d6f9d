// The compression helper, checked with the zstd command-line tool.
#include "tessaron/config/compression.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "config/compression_internal.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::compression {
namespace {

using tessaron_testing::output_of;

// The range constructor copies the whole frame, zero bytes included, so the binary data reaches
// write_file uncut.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Text that compresses well and bytes that do not, of a size that shows the
// frame is complete.
std::vector<std::string> inputs() {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += R"({"path":"bin/file)" + std::to_string(i) + R"(.dat","size":4096},)";
  // The fixed seed gives the same 65536 bytes on every run, since the standard fixes what mt19937
  // yields, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(65536, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  return {"", "x", text, noise};
}

TEST(Compress, OneFrameTheToolAccepts) {
  tessaron_testing::TempDir dir;
  for (const std::string& input : inputs()) {
    SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
    const std::vector<std::uint8_t> frame = compress(input);
    // The bound is zstd's worst case for one-pass compression; the noise, which cannot shrink, is
    // the input that puts it to the test.
    EXPECT_LE(frame.size(), ZSTD_compressBound(input.size()));
    const auto file = dir / "data.zst";
    tessaron_testing::write_file(file, as_text(frame));

    output_of({"zstd", "-q", "-t", file.string()});
    EXPECT_EQ(output_of({"zstd", "-q", "-d", "-c", file.string()}), input);
    // One frame, the size of the whole file, without a dictionary.
    const std::string listing = output_of({"zstd", "-lv", file.string()});
    // The newline belongs to the search text: without it a listing of 10 or 12 frames would match
    // too. The DictID check ends the same way.
    EXPECT_NE(listing.find("# Zstandard Frames: 1\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("DictID: 0\n"), std::string::npos) << listing;
    // zstd prints this line when the frame header records the content size.
    EXPECT_NE(listing.find("Decompressed Size: "), std::string::npos) << listing;
    EXPECT_NE(listing.find("Check: None"), std::string::npos) << listing;
  }
}

TEST(Compress, ZstdFailureIsAnIoError) {
  const std::string input(1000, 'a');
  const tessaron_error::Error e = tessaron_error::testing::failure_of([&] {
    // Four bytes hold no more than the magic number that opens a frame, so 1000 bytes of input
    // cannot fit, however well they compress.
    internal::compress_into(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 4);
  });
  const auto* io = e.as<tessaron_error::IoFailure>();
  ASSERT_NE(io, nullptr) << e.debug();
  EXPECT_EQ(io->kind(), tessaron_error::IoFailure::Kind::Other);
  EXPECT_EQ(e.display(), "Destination buffer is too small");
}

}  // namespace
}  // namespace tessaron::compression
