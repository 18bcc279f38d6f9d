#include "tessaron_json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <sys/mman.h>

#include "number_text.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_json/json_error.hpp"
#include "tessaron_json/utf8.hpp"

namespace tessaron_json {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

// Eight bytes at a time: true when none needs an escape. Sets `high` when one
// has the top bit set.
inline bool plain_word(const char* p, bool& high) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t tops = 0x8080808080808080ULL;
  const std::uint64_t q = v ^ (ones * '"');
  const std::uint64_t b = v ^ (ones * '\\');
  const std::uint64_t special = ((q - ones) & ~q) | ((b - ones) & ~b) | ((v - ones * 0x20) & ~v);
  if (special & tops) return false;
  if (v & tops) high = true;
  return true;
}

}  // namespace

Writer::Writer(bool pretty, int initial_depth)
    : pretty_(pretty), initial_depth_(initial_depth < 0 ? 0 : initial_depth) {}

void Writer::grow(std::size_t bytes) {
  if (fixed_ != nullptr) {
    // A second run that writes more than the first measured: carry on in
    // blocks of our own; finish_fixed() joins them.
    const std::size_t used = static_cast<std::size_t>(cur_ - fixed_);
    std::unique_ptr<char[]> block(new char[std::max(kBlock, used + bytes)]);
    std::memcpy(block.get(), fixed_, used);
    fixed_ = nullptr;
    end_ = block.get() + std::max(kBlock, used + bytes);
    cur_ = block.get() + used;
    block_ = std::move(block);
    return;
  }
  const std::size_t used = static_cast<std::size_t>(cur_ - block_.get());
  const std::size_t capacity = static_cast<std::size_t>(end_ - block_.get());
  if (measuring_) {
    // Only counted: the block is scratch space, reused from its start.
    measured_ += used;
    cur_ = block_.get();
    if (bytes > capacity) {
      const std::size_t new_capacity = std::max(bytes, std::size_t{4096});
      block_.reset(new char[new_capacity]);
      cur_ = block_.get();
      end_ = cur_ + new_capacity;
    }
    return;
  }
  if (measure_past_block_ && used + bytes > kBlock) {
    measuring_ = true;
    grow(bytes);
    return;
  }
  if (capacity < kBlock) {
    const std::size_t new_capacity = std::max({capacity * 2, used + bytes, std::size_t{256}});
    std::unique_ptr<char[]> bigger(new char[new_capacity]);
    if (used > 0) std::memcpy(bigger.get(), block_.get(), used);
    block_ = std::move(bigger);
    cur_ = block_.get() + used;
    end_ = block_.get() + new_capacity;
    return;
  }
  done_bytes_ += used;
  done_.push_back(Block{std::move(block_), used});
  const std::size_t new_capacity = std::max(kBlock, bytes);
  block_.reset(new char[new_capacity]);
  cur_ = block_.get();
  end_ = block_.get() + new_capacity;
}

void Writer::prepare_exact(std::string& out, std::size_t bytes) {
  // Touching tens of megabytes of fresh memory page by page costs more than
  // writing the text (about 200 ms for 45 MB on a virtual machine with costly
  // page faults, 10 to 20 ms with huge pages). The C library serves blocks of
  // 32 MiB and more from a mapping of their own, unmapped when freed, so the
  // hint stays with this text and reaches no other allocation.
  constexpr std::size_t kOwnMapping = std::size_t{32} << 20;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  out.reserve(bytes);
  if (bytes >= kOwnMapping) {
    const auto start = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (start + bytes) & ~(kHuge - 1);
    // Only a hint: a refusal leaves ordinary pages.
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  out.resize(bytes);
}

void Writer::use_fixed(std::string& out) noexcept {
  fixed_ = out.data();
  cur_ = fixed_;
  end_ = fixed_ + out.size();
}

void Writer::finish_fixed(std::string& out) {
  if (fixed_ != nullptr) {
    // The second run wrote no more than measured; keep what it wrote.
    out.resize(static_cast<std::size_t>(cur_ - fixed_));
    return;
  }
  out = take();
}

std::string Writer::take() {
  const std::size_t used = static_cast<std::size_t>(cur_ - block_.get());
  std::string all;
  all.reserve(done_bytes_ + used);
  for (const auto& block : done_) all.append(block.data.get(), block.size);
  if (used > 0) all.append(block_.get(), used);
  done_.clear();
  done_bytes_ = 0;
  block_.reset();
  cur_ = end_ = nullptr;
  return all;
}

void Writer::newline_indent(std::size_t level) {
  const std::size_t spaces = 2 * (static_cast<std::size_t>(initial_depth_) + level);
  ensure(spaces + 1);
  *cur_++ = '\n';
  std::memset(cur_, ' ', spaces);
  cur_ += spaces;
}

void Writer::next_element() {
  char& top = stack_.back();
  if (top == 'A') put(',');
  top = 'A';
  if (pretty_) newline_indent(stack_.size());
}

void Writer::close(char empty_mark, char bracket) {
  const bool empty = stack_.back() == empty_mark;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent(stack_.size());
  put(bracket);
}

namespace {

std::size_t decimal_digits(std::uint64_t value) noexcept {
  std::size_t digits = 1;
  while (value >= 10000) {
    value /= 10000;
    digits += 4;
  }
  if (value >= 1000) return digits + 3;
  if (value >= 100) return digits + 2;
  if (value >= 10) return digits + 1;
  return digits;
}

// The length of `value` written as a JSON string, quotes included.
std::size_t escaped_size(std::string_view value, bool& high) noexcept {
  const char* p = value.data();
  const std::size_t n = value.size();
  std::size_t size = n + 2;
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n && plain_word(p + i, high)) i += 8;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(p[i++]);
    if (c >= 0x80) {
      high = true;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 1;
    } else if (c < 0x20) {
      size += 5;
    }
  }
  return size;
}

}  // namespace

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  if (measuring_) {
    measured_ += decimal_digits(value);
    return;
  }
  ensure(20);
  cur_ = std::to_chars(cur_, cur_ + 20, value).ptr;
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  if (measuring_) {
    const std::uint64_t magnitude =
        value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    measured_ += decimal_digits(magnitude) + (value < 0 ? 1 : 0);
    return;
  }
  ensure(20);
  cur_ = std::to_chars(cur_, cur_ + 20, value).ptr;
}

void Writer::u128(uint128 value) {
  before_value();
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  put(std::string_view(p, static_cast<std::size_t>(buf + sizeof buf - p)));
}

void Writer::number(double value) {
  before_value();
  if (!std::isfinite(value)) {
    put("null");
    return;
  }
  put(detail::json_double(value));
}

void Writer::write_escaped(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = value.data();
  const std::size_t n = value.size();
  if (measuring_) {
    bool high = false;
    measured_ += escaped_size(value, high);
    if (high) check_text(value);
    return;
  }
  // Room for the text unescaped and its quotes; escapes ask for more.
  ensure(n + 2);
  *cur_++ = '"';
  std::size_t start = 0;
  std::size_t i = 0;
  bool high = false;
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
  char& top = stack_.back();
  if (top == 'O') put(',');
  top = 'O';
  if (pretty_) newline_indent(stack_.size());
  write_escaped(key);
  put(pretty_ ? std::string_view(": ") : std::string_view(":"));
  after_key_ = true;
}

std::string format_double(double value) { return detail::json_double(value); }

}  // namespace tessaron_json
