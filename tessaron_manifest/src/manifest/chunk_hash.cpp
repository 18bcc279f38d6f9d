#include "tessaron/manifest/chunk_hash.hpp"

#include <array>
#include <cstdint>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_hash/hash_text.hpp"
#include "tessaron_json/reader.hpp"
#include "tessaron_json/writer.hpp"

namespace tessaron::manifest::chunk_hash {
namespace {

// The value of each hex digit, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kDigitValues = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::int8_t>(10 + i);
    table['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return table;
}();

}  // namespace

std::string to_text(ChunkHash hash) { return tessaron_hash::hash_text(hash); }

std::optional<ChunkHash> parse(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Leading zeros never overflow; past them, more than 32 digits would.
  while (text.size() > 32 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 32) return std::nullopt;
  // Two 64-bit halves and a branch-free digit table: a large manifest holds
  // hundreds of thousands of hashes, and this runs for each one.
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  int bad = 0;
  for (const char c : text) {
    const int digit = kDigitValues[static_cast<unsigned char>(c)];
    bad |= digit;
    hi = (hi << 4) | (lo >> 60);
    lo = (lo << 4) | static_cast<std::uint64_t>(digit & 0xF);
  }
  if (bad < 0) return std::nullopt;
  return (static_cast<ChunkHash>(hi) << 64) | lo;
}

std::string illegal_value_message(std::string_view text) {
  return "illegal chunk hash value: " + std::string(text);
}

// Written straight into the output: a manifest holds hundreds of thousands of
// hashes, and a temporary string per hash doubled the cost of writing one.
void serialize(ChunkHash hash, tessaron_json::Writer& out) {
  out.unescaped_string(tessaron_hash::kHashTextDigits,
                      [hash](char* digits) { tessaron_hash::write_hash_text(hash, digits); });
}

tessaron_json::Value serialize(ChunkHash hash) {
  return tessaron_json::Value(tessaron_json::Value::Data(to_text(hash)));
}

ChunkHash deserialize(tessaron_json::Reader& in) {
  const std::string_view text = in.read_borrowed_str("a borrowed string");
  const std::optional<ChunkHash> hash = parse(text);
  if (!hash) in.fail_custom(illegal_value_message(text));
  return *hash;
}

std::string to_decimal(ChunkHash hash) { return tessaron_error::debug_text::of(hash); }

}  // namespace tessaron::manifest::chunk_hash
