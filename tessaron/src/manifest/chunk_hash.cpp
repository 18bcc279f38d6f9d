/*
 * Converts 128-bit chunk hashes to and from hexadecimal text, and to decimal. Writing is strict,
 * with 32 uppercase digits, while reading is looser, so text that was read may come back in
 * another form.
 */
#include "tessaron/manifest/chunk_hash.hpp"

namespace tessaron::manifest::chunk_hash {
namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_text(ChunkHash hash) {
  std::string out(32, '0');
  // Fills from the last digit backwards, lowest nibble first, leaving leading zeros: 0xAB becomes
  // thirty zeros and then "AB".
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i] = kUpperDigits[static_cast<unsigned>(hash & 0xF)];
    hash >>= 4;
  }
  return out;
}

// Accepts either letter case, one leading '+' and fewer than 32 digits. Overflow is judged by
// value, not length, so extra leading zeros are fine.
std::optional<ChunkHash> parse(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  ChunkHash value = 0;
  for (char c : text) {
    const int digit = digit_value(c);
    if (digit < 0) return std::nullopt;
    // Shifting in another nibble would push a set bit out of the top.
    if ((value >> 124) != 0) return std::nullopt;
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  return value;
}

std::string illegal_value_message(std::string_view text) {
  return "illegal chunk hash value: " + std::string(text);
}

void serialize(ChunkHash hash, tessaron_json::Writer& out) { out.string(to_text(hash)); }

tessaron_json::Value serialize(ChunkHash hash) {
  return tessaron_json::Value(tessaron_json::Value::Data(to_text(hash)));
}

ChunkHash deserialize(tessaron_json::Reader& in) {
  const std::string_view text = in.read_borrowed_str("a borrowed string");
  const std::optional<ChunkHash> hash = parse(text);
  if (!hash) in.fail_custom(illegal_value_message(text));
  return *hash;
}

std::string to_decimal(ChunkHash hash) {
  // The loop below would give an empty text for zero.
  if (hash == 0) return "0";
  std::string digits;
  while (hash != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<unsigned>(hash % 10)));
    hash /= 10;
  }
  // Digits were collected lowest first, so 120 is held as "021" until reversed here.
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace tessaron::manifest::chunk_hash
