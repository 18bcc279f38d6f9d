/*
 * Formats JSON into a raw block of memory and moves full blocks on to a string, the sink, which is
 * either the writer's own or the caller's. cur_ is the next free byte of the block and end_ its
 * limit; code that writes through cur_ must reserve room first. The sink lags behind until
 * finish() or take() moves the rest of the block over. Commas before keys are decided by slot_,
 * which remembers what was written last.
 */
#include "tessaron_json/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "number_text.hpp"
#include "plain_word.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_json/json_error.hpp"
#include "tessaron_json/large_buffer.hpp"
#include "tessaron_json/utf8.hpp"

namespace tessaron_json {
namespace {

using detail::plain_word;

// Small enough to stay in the cache while it is formatted and copied out.
constexpr std::size_t kBlock = std::size_t{256} << 10;
// Room for a text past 1 MiB is reserved at once for at least 64 MiB (tens of
// megabytes is what a large manifest takes): growing a contiguous text copies
// all of it, while room never touched costs address space only (see
// large_buffer.hpp for the huge-page hint such room gets).
constexpr std::size_t kSmallSink = std::size_t{1} << 20;
constexpr std::size_t kLargeSink = std::size_t{64} << 20;

// Gives `sink` room for `bytes` in all, keeping its text.
void reserve_sink(std::string& sink, std::size_t bytes) {
  if (bytes <= kSmallSink) {
    // Doubling keeps the number of copies low when a text grows by small steps: at a capacity of
    // 600 KiB, a need of 700 KiB reserves 1200 KiB.
    sink.reserve(std::max(bytes, 2 * sink.capacity()));
    return;
  }
  // The first step past 1 MiB lands on 64 MiB at least; once the capacity exceeds 32 MiB, doubling
  // takes over.
  reserve_large(sink, std::max({bytes, 2 * sink.capacity(), kLargeSink}));
}

// Two decimal digits per entry: "00" "01" ... "99".
constexpr auto kDigitPairs = [] {
  struct Pairs {
    char text[200];
  } pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs.text[2 * i] = static_cast<char>('0' + i / 10);
    pairs.text[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// The number of decimal digits of `value` (1 for 0).
inline unsigned decimal_digits(std::uint64_t value) noexcept {
  // 10^i, with 0 at index 0 so that 0 counts as one digit.
  static constexpr std::uint64_t kPowers[] = {0,
                                              10ULL,
                                              100ULL,
                                              1000ULL,
                                              10000ULL,
                                              100000ULL,
                                              1000000ULL,
                                              10000000ULL,
                                              100000000ULL,
                                              1000000000ULL,
                                              10000000000ULL,
                                              100000000000ULL,
                                              1000000000000ULL,
                                              10000000000000ULL,
                                              100000000000000ULL,
                                              1000000000000000ULL,
                                              10000000000000000ULL,
                                              100000000000000000ULL,
                                              1000000000000000000ULL,
                                              10000000000000000000ULL};
  // log10(2) ~ 1233 / 4096: a first guess from the bit length, off by at most one.
  const unsigned guess = static_cast<unsigned>(std::bit_width(value | 1)) * 1233 >> 12;
  // The guess is one too high when value is below that power of ten. 9 and 10 both have 4 bits, so
  // the guess is 1 (4932 >> 12); 9 < 10 gives 1 digit, 10 gives 2. The widest value has 64 bits
  // and a guess of 19, the last index of the table.
  return guess + 1 - (value < kPowers[guess] ? 1 : 0);
}

}  // namespace

// Fills the digits from the right, two per division, and returns the position after the last one.
// Counting the digits first tells where the right end is. 12345 has 5: "45" is stored, then "23",
// then the single "1". The caller must have reserved the room, as nothing is checked here.
char* Writer::write_decimal(char* dest, std::uint64_t value) noexcept {
  const unsigned digits = decimal_digits(value);
  char* p = dest + digits;
  while (value >= 100) {
    const auto pair = static_cast<unsigned>(value % 100);
    value /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs.text + 2 * pair, 2);
  }
  if (value >= 10) {
    std::memcpy(p - 2, kDigitPairs.text + 2 * value, 2);
  } else {
    p[-1] = static_cast<char>('0' + value);
  }
  return dest + digits;
}

Writer::Writer(bool pretty, int initial_depth)
    : sink_(&own_), pretty_(pretty), initial_depth_(initial_depth < 0 ? 0 : initial_depth) {}

Writer::Writer(std::string& sink, bool pretty, int initial_depth)
    : sink_(&sink), pretty_(pretty), initial_depth_(initial_depth < 0 ? 0 : initial_depth) {
  // Text the caller left in the string is dropped, though its capacity stays useful.
  sink.clear();
}

void Writer::append_to_sink(const char* data, std::size_t size) {
  std::string& sink = *sink_;
  if (sink.capacity() - sink.size() < size) reserve_sink(sink, sink.size() + size);
  sink.append(data, size);
}

// Leaves at least `bytes` free after cur_, either by growing a small block or by emptying it into
// the sink. Both paths may replace the block, so pointers into it do not survive the call. On
// first use there is no block, both counts are 0, and a small request gets 256 bytes.
void Writer::make_room(std::size_t bytes) {
  const std::size_t used = static_cast<std::size_t>(cur_ - block_.get());
  std::size_t capacity = static_cast<std::size_t>(end_ - block_.get());
  if (capacity < kBlock && used + bytes <= kBlock) {
    // A small text grows its block; most texts end within it.
    const std::size_t new_capacity = std::max({capacity * 2, used + bytes, std::size_t{256}});
    std::unique_ptr<char[]> bigger(new char[new_capacity]);
    if (used > 0) std::memcpy(bigger.get(), block_.get(), used);
    block_ = std::move(bigger);
    cur_ = block_.get() + used;
    end_ = block_.get() + new_capacity;
    return;
  }
  // The old text goes to the sink before the block is reused or replaced, which keeps the output
  // in order and leaves nothing to copy into a bigger block.
  if (used > 0) append_to_sink(block_.get(), used);
  const std::size_t needed = std::max(bytes, kBlock);
  if (capacity < needed) {
    block_.reset(new char[needed]);
    capacity = needed;
  }
  cur_ = block_.get();
  end_ = cur_ + capacity;
}

void Writer::finish() {
  const std::size_t used = static_cast<std::size_t>(cur_ - block_.get());
  if (used > 0) append_to_sink(block_.get(), used);
  // Rewinding keeps a second finish() from appending the same bytes again.
  cur_ = block_.get();
}

std::string Writer::take() {
  finish();
  std::string all = std::move(*sink_);
  // A moved-from string has unspecified content, so it is emptied explicitly. With a caller's
  // sink, the text is taken out of that string too.
  sink_->clear();
  block_.reset();
  cur_ = end_ = nullptr;
  return all;
}

void Writer::newline_indent(std::size_t level) {
  // Two spaces per level, counted from the initial depth: depth 1 and level 2 give 6. The extra
  // byte reserved below is the line break.
  const std::size_t spaces = 2 * (static_cast<std::size_t>(initial_depth_) + level);
  ensure(spaces + 1);
  *cur_++ = '\n';
  std::memset(cur_, ' ', spaces);
  cur_ += spaces;
}

void Writer::u128(uint128 value) {
  if (value <= UINT64_MAX) {
    unsigned_integer(static_cast<std::uint64_t>(value));
    return;
  }
  before_value();
  // Groups of 19 digits, the lowest first: at most three of them.
  constexpr std::uint64_t kTen19 = 10000000000000000000ULL;
  std::uint64_t groups[3];
  int count = 0;
  // Splits off low groups until the rest fits 64 bits. The largest 128-bit value, about 3.4e38,
  // still exceeds that after one division, hence room for three groups.
  while (value > UINT64_MAX || count == 0) {
    groups[count++] = static_cast<std::uint64_t>(value % kTen19);
    value /= kTen19;
  }
  groups[count++] = static_cast<std::uint64_t>(value);
  ensure(3 * kMaxDigits);
  cur_ = write_decimal(cur_, groups[--count]);
  while (count > 0) {
    const std::uint64_t group = groups[--count];
    const unsigned digits = decimal_digits(group);
    // Groups after the first need their leading zeros. 10^20 splits into 10 and 0: "10" is
    // followed by 18 zeros and the digit "0", 21 digits in all.
    std::memset(cur_, '0', 19 - digits);
    cur_ = write_decimal(cur_ + (19 - digits), group);
  }
}

void Writer::number(double value) {
  before_value();
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(value)) {
    put("null");
    return;
  }
  put(detail::json_double(value));
}

void Writer::write_escaped(std::string_view value) {
  // Most strings need no escape: copy the whole text with its quotes first,
  // and go back to escaping only where the scan finds a byte that needs it.
  const char* p = value.data();
  const std::size_t n = value.size();
  ensure(n + 2);
  *cur_ = '"';
  std::memcpy(cur_ + 1, p, n);
  std::size_t i = 0;
  bool high = false;
  while (i + 8 <= n && plain_word(p + i, high)) i += 8;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    if (c >= 0x80) high = true;
  }
  if (i == n) {
    cur_[n + 1] = '"';
    cur_ += n + 2;
    // The check runs once over the whole text, and only if a byte of 0x80 or more was seen. It
    // comes after the copy, so when it throws, the text is already in the output.
    if (high) check_text(value);
    return;
  }
  // Keeps the opening quote and the i clean bytes; whatever was copied beyond them gets
  // overwritten. For a"b, i is 1 and writing goes on after "a.
  cur_ += i + 1;
  write_escaped_from(value, i, high);
}

void Writer::write_escaped_from(std::string_view value, std::size_t done, bool high) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = value.data();
  const std::size_t n = value.size();
  // Bytes from start to i are clean but not yet written, so each run between two escapes is copied
  // in one piece.
  std::size_t start = done;
  std::size_t i = done;
  while (i < n) {
    while (i + 8 <= n && plain_word(p + i, high)) i += 8;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      high = true;
      ++i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    put(std::string_view(p + start, i - start));
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\b': put("\\b"); break;
      case '\f': put("\\f"); break;
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case '\t': put("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(esc, 6));
      }
    }
    ++i;
    start = i;
  }
  put(std::string_view(p + start, n - start));
  put('"');
  if (high) check_text(value);
}

void Writer::check_text(std::string_view value) {
  if (const auto bad = check_utf8(value)) {
    throw tessaron_error::Error(
        JsonError("cannot write a string that is not valid UTF-8 (" + utf8_error_text(*bad) + ")", 0, 0));
  }
}

void Writer::key(std::string_view key) {
  if (slot_ == Slot::More) put(',');
  slot_ = Slot::AfterKey;
  if (pretty_) newline_indent(depth_);
  write_escaped(key);
  put(pretty_ ? std::string_view(": ") : std::string_view(":"));
}

void Writer::field_key(std::string_view name) {
  if (slot_ == Slot::More) put(',');
  slot_ = Slot::AfterKey;
  if (pretty_) newline_indent(depth_);
  // Room for two quotes, the colon and the space of the pretty form. The name is copied with
  // neither escaping nor a UTF-8 check, so it must need none, unlike the argument of key().
  ensure(name.size() + 4);
  *cur_++ = '"';
  std::memcpy(cur_, name.data(), name.size());
  cur_ += name.size();
  *cur_++ = '"';
  *cur_++ = ':';
  if (pretty_) *cur_++ = ' ';
}

void Writer::pretty_prepared_key(std::string_view prepared) {
  if (slot_ == Slot::More) put(',');
  slot_ = Slot::AfterKey;
  newline_indent(depth_);
  // The first character of the prepared text is dropped, since the comma is settled by slot_
  // above. The text must not be empty, or substr throws.
  put(prepared.substr(1));
  put(' ');
}

std::string format_double(double value) { return detail::json_double(value); }

}  // namespace tessaron_json
