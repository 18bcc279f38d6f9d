/*
 * Generates test trees from a seed: a plan describes each file as extents of pseudo-random
 * streams, and the bytes are computed only when read. plan_tree lays out a first version,
 * plan_second_version derives a changed one and records the changes, and write_tree puts a plan on
 * disk with parallel workers that call read_planned. A read goes from file offset to extent, to 64
 * KiB piece, to segment, and each piece is seeded from its own coordinates, so its bytes do not
 * depend on read order, thread or read size. Planning instead draws from running generators, so
 * adding or moving a draw changes what is planned after it.
 */
#include "tessaron_testing/test_build_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "test_build_internal.hpp"

namespace tessaron_testing {
namespace {

namespace fs = std::filesystem;
using namespace test_build_internal;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t kSecond = 1'000'000'000;

// ---------------------------------------------------------------------------
// Pseudo-random numbers: splitmix64 to derive seeds, xoshiro256** for data.
// Both are fixed integer algorithms, so every machine draws the same values.

std::uint64_t splitmix(std::uint64_t& state) {
  // Advances the caller's state and returns a scrambled copy of it, so repeated calls on one
  // variable give a sequence. Unsigned overflow wraps by definition here.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Derives one seed from two numbers. Only b is multiplied, so mix(a, b) and mix(b, a) generally
// differ and the argument order matters.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  std::uint64_t state = a ^ (b * 0xD6E8FEB86659FD93ull);
  splitmix(state);
  return splitmix(state);
}

// The same seed gives the same sequence. Ranges are drawn with a plain modulo because the results
// of the standard distributions differ between library implementations.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    // Each call advances the local `seed`. splitmix maps different states to different values, so
    // the four words cannot all be zero, a state this generator would never leave.
    for (std::uint64_t& word : s_) word = splitmix(seed);
  }

  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    // Taken before s_[1] changes. The order of these updates is part of the algorithm, and all
    // generated data depends on it.
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform enough in [0, n) for test data; n > 0.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // In [lo, hi]; lo <= hi.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }

 private:
  // k must lie in 1 to 63, since shifting by 64 is undefined; the callers use 7 and 45.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

// ---------------------------------------------------------------------------
// Streams. A stream is cut into pieces of kPieceBytes; each piece is made of
// a few segments, each of one fill style, from a generator seeded by the
// stream, its kind and the piece index. Every fill writes its bytes in order
// from its own generator, so a prefix of a piece can be made without the
// rest: reads of a few bytes cost only those bytes.

constexpr std::uint64_t kPieceBytes = 64 * KiB;

enum class Fill : std::uint8_t { Random, Structured, Text, Repeat, Zero };

// Bytes [begin, end) of a piece. Its own seed lets a segment be filled without running the
// generators of those before it.
struct Segment {
  Fill fill;
  std::size_t begin;
  std::size_t end;
  std::uint64_t seed;
};

// Per hundred, the chance of each fill in a segment of a Mixed or Binary
// piece, tuned so that the chunk frames of a whole tree hold about 0.65 of
// its bytes at zstd level 1.
struct FillOdds {
  unsigned random, structured, text, repeat;  // zero takes the rest
};
// 27 + 26 + 25 + 12 = 90, so 10 in a hundred segments are zeros; the Binary odds also add up to
// 90.
constexpr FillOdds kMixedOdds{27, 26, 25, 12};
constexpr FillOdds kBinaryOdds{25, 45, 15, 5};

// Walks cumulative limits: with the Mixed odds, x = 60 lies past 27 and 53 but below 78, so it
// gives Text.
Fill draw_fill(const FillOdds& odds, std::uint64_t r) {
  const unsigned x = static_cast<unsigned>(r % 100);
  if (x < odds.random) return Fill::Random;
  if (x < odds.random + odds.structured) return Fill::Structured;
  if (x < odds.random + odds.structured + odds.text) return Fill::Text;
  if (x < odds.random + odds.structured + odds.text + odds.repeat) return Fill::Repeat;
  return Fill::Zero;
}

// The segments of one piece; at most four.
std::size_t piece_segments(std::uint64_t stream, ContentKind kind, std::uint64_t piece,
                           std::array<Segment, 4>& out) {
  // The seed includes the numeric value of the kind, so reordering the ContentKind enumerators
  // would change the generated data.
  Rng rng(mix(mix(stream, static_cast<std::uint64_t>(kind) + 1), piece));
  auto single = [&](Fill fill) {
    out[0] = {fill, 0, kPieceBytes, rng.next()};
    return std::size_t{1};
  };
  switch (kind) {
    case ContentKind::Text: return single(Fill::Text);
    case ContentKind::Media: return single(Fill::Random);
    case ContentKind::Zeros: return single(Fill::Zero);
    case ContentKind::Mixed:
    case ContentKind::Binary: break;
  }
  const FillOdds& odds = kind == ContentKind::Mixed ? kMixedOdds : kBinaryOdds;
  const std::size_t count = 1 + rng.below(4);
  // Segment i spans cuts[i] to cuts[i + 1]. With count 3 and draws 40960 and 12800, the cuts
  // become 0, 12800, 40960, 65536.
  std::array<std::size_t, 5> cuts{0, 0, 0, 0, kPieceBytes};
  // At most three cuts: an insertion sort keeps them in order.
  for (std::size_t i = 1; i < count; ++i) {
    // A multiple of 64 from 0 to 65472. A cut at 0, or two equal cuts, makes an empty segment,
    // which the fills accept.
    std::size_t cut = rng.below(kPieceBytes / 64) * 64;
    std::size_t j = i;
    for (; j > 1 && cuts[j - 1] > cut; --j) cuts[j] = cuts[j - 1];
    cuts[j] = cut;
  }
  // Closes the list right after the last cut; with fewer than four segments the entry preset at
  // index 4 is not reached.
  cuts[count] = kPieceBytes;
  for (std::size_t i = 0; i < count; ++i) {
    // A braced list is evaluated left to right, so the fill is always drawn before the seed.
    out[i] = {draw_fill(odds, rng.next()), cuts[i], cuts[i + 1], rng.next()};
  }
  return count;
}

// A vocabulary of 4096 made-up words, the same in every process.
struct Vocabulary {
  std::array<std::array<char, 12>, 4096> words{};
  std::array<std::uint8_t, 4096> lengths{};
  // Uses a fixed seed of its own, so text differs between streams only in which words are picked.
  // Lengths are 2 to 10 letters, within the 12 reserved.
  Vocabulary() {
    Rng rng(0x5EED'7E57'B01D'0001ull);
    static constexpr char kLetters[] = "etaoinshrdlcumwfgypbvkjxqz";
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::size_t length = 2 + rng.below(9);
      for (std::size_t j = 0; j < length; ++j) {
        // Squaring a uniform draw favours the frequent letters at the front.
        const std::uint64_t u = rng.below(26);
        // Draws 0 to 5 all give index 0, the letter e, while 25 gives 625 / 26 = 24, the letter q.
        words[i][j] = kLetters[(u * u) / 26];
      }
      lengths[i] = static_cast<std::uint8_t>(length);
    }
  }
};

const Vocabulary& vocabulary() {
  // Built on first use. Initialisation of a local static is thread-safe, which matters because
  // several write workers may get here at once.
  static const Vocabulary v;
  return v;
}

void fill_random(Rng& rng, std::byte* out, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t r = rng.next();
    std::memcpy(out + i, &r, 8);
  }
  // The tail takes the first bytes of one more whole draw. A shorter fill therefore yields exactly
  // the start of a longer one, which reading a prefix of a piece relies on.
  if (i < size) {
    const std::uint64_t r = rng.next();
    std::memcpy(out + i, &r, size - i);
  }
}

// Bytes of a few bits each, like packed tables and machine code.
void fill_structured(Rng& rng, std::byte* out, std::size_t size) {
  const std::uint64_t mask = 0x0F0F0F0F0F0F0F0Full;
  // Fixes the upper four bits of each of the eight byte columns, somewhere from 4 to 7, for the
  // whole fill. Only the lower four bits vary from draw to draw, which leaves something to
  // compress.
  const std::uint64_t base = (rng.next() & 0x3030303030303030ull) | 0x4040404040404040ull;
  std::size_t i = 0;
  for (; i < size; i += 8) {
    const std::uint64_t r = (rng.next() & mask) | base;
    std::memcpy(out + i, &r, std::min<std::size_t>(8, size - i));
  }
}

void fill_text(Rng& rng, std::byte* out, std::size_t size) {
  const Vocabulary& v = vocabulary();
  std::size_t i = 0;
  while (i < size) {
    const std::uint64_t r = rng.next();
    // The product of two uniform draws makes low indexes frequent.
    const std::size_t index = ((r & 0xFFF) * ((r >> 12) & 0xFFF)) >> 12;
    // The last word is cut at the end of the buffer, so a short fill still matches the start of a
    // longer one.
    const std::size_t n = std::min<std::size_t>(v.lengths[index], size - i);
    std::memcpy(out + i, v.words[index].data(), n);
    i += n;
    // Uses bits of r that did not go into the index. About one separator in 14 is a line break.
    if (i < size) out[i++] = std::byte((r >> 24) % 14 == 0 ? '\n' : ' ');
  }
}

void fill_repeat(Rng& rng, std::byte* out, std::size_t size) {
  // 8 to 1024 bytes, so the longest period just fills the pattern array.
  const std::size_t period = 8 + rng.below(1017);
  std::array<std::byte, 1024> pattern{};
  fill_random(rng, pattern.data(), period);
  for (std::size_t i = 0; i < size; ++i) out[i] = pattern[i % period];
}

// Writes bytes [0, prefix) of one piece into `out`.
void make_piece(std::uint64_t stream, ContentKind kind, std::uint64_t piece, std::byte* out, std::size_t prefix) {
  std::array<Segment, 4> segments{};
  const std::size_t count = piece_segments(stream, kind, piece, segments);
  // Segments are in ascending order, so the loop can stop at the first one that begins at or past
  // the prefix.
  for (std::size_t s = 0; s < count && segments[s].begin < prefix; ++s) {
    const Segment& seg = segments[s];
    // A segment from 12800 to 40960 with a prefix of 20000 gets 7200 bytes.
    const std::size_t size = std::min(seg.end, prefix) - seg.begin;
    Rng rng(seg.seed);
    std::byte* at = out + seg.begin;
    switch (seg.fill) {
      case Fill::Random: fill_random(rng, at, size); break;
      case Fill::Structured: fill_structured(rng, at, size); break;
      case Fill::Text: fill_text(rng, at, size); break;
      case Fill::Repeat: fill_repeat(rng, at, size); break;
      case Fill::Zero: std::memset(at, 0, size); break;
    }
  }
}

void read_stream(const Extent& e, std::uint64_t offset, std::byte* out, std::size_t size) {
  // Gives the same bytes as the piece path would, without working out any segments.
  if (e.kind == ContentKind::Zeros) {
    std::memset(out, 0, size);
    return;
  }
  // One buffer per thread, so parallel workers need neither a lock nor an allocation per read.
  thread_local std::array<std::byte, kPieceBytes> scratch;
  std::uint64_t at = offset;
  const std::uint64_t end = offset + size;
  while (at < end) {
    const std::uint64_t piece = at / kPieceBytes;
    const std::size_t from = static_cast<std::size_t>(at % kPieceBytes);
    // Where the read stops within this piece. A read of 100000 bytes at 70000 takes 4464 to 65536
    // of piece 1 and then 0 to 38928 of piece 2.
    const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, end - piece * kPieceBytes));
    if (from == 0) {
      make_piece(e.stream, e.kind, piece, out, to);
    } else {
      // A piece can only be made from its start, so a read beginning inside it makes the earlier
      // bytes too and copies out just the wanted part.
      make_piece(e.stream, e.kind, piece, scratch.data(), to);
      std::memcpy(out, scratch.data() + from, to - from);
    }
    out += to - from;
    at += to - from;
  }
}

// ---------------------------------------------------------------------------
// Extent lists.

std::uint64_t total_length(const std::vector<Extent>& extents) {
  std::uint64_t n = 0;
  for (const Extent& e : extents) n += e.length;
  return n;
}

// Bytes [from, to) of the content that `extents` describe.
std::vector<Extent> slice(const std::vector<Extent>& extents, std::uint64_t from, std::uint64_t to) {
  // Intersects the range with each extent in turn. For extents of 10 and 20 bytes, the range 5 to
  // 15 gives the last 5 bytes of the first and the first 5 of the second. A range past the end is
  // cut short, and an empty one gives no extents.
  std::vector<Extent> out;
  std::uint64_t at = 0;
  for (const Extent& e : extents) {
    const std::uint64_t begin = std::max(from, at);
    const std::uint64_t end = std::min(to, at + e.length);
    if (begin < end) out.push_back({e.stream, e.kind, e.offset + (begin - at), end - begin});
    at += e.length;
  }
  return out;
}

std::vector<Extent> splice(const std::vector<Extent>& extents, std::uint64_t at, std::uint64_t removed,
                           const Extent& inserted) {
  // Replaces `removed` bytes at `at` with the new extent; 0 makes it a pure insertion. The extents
  // behind it keep their stream offsets, so their bytes stay the same and only move.
  std::vector<Extent> out = slice(extents, 0, at);
  out.push_back(inserted);
  const std::vector<Extent> rest = slice(extents, at + removed, total_length(extents));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// ---------------------------------------------------------------------------
// Planning.

// `budget` bytes split among `count` files in proportion to random weights;
// the sizes add up to `budget` exactly.
std::vector<std::uint64_t> split_budget(Rng& rng, std::uint64_t budget, std::size_t count,
                                        std::uint64_t min_weight, std::uint64_t max_weight) {
  // min_weight should be at least 1, since the sizes are divided by the sum of the weights. A
  // count of 0 returns an empty list.
  std::vector<std::uint64_t> weights(count);
  std::uint64_t total = 0;
  for (std::uint64_t& w : weights) total += (w = rng.between(min_weight, max_weight));
  std::vector<std::uint64_t> sizes(count);
  std::uint64_t given = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // budget < 2^41 and weights < 2^20: the product fits.
    sizes[i] = budget * weights[i] / total;
    given += sizes[i];
  }
  // The divisions round down and the last file takes the rest: 100 split by equal weights among
  // three gives 33, 33 and 34.
  if (count > 0) sizes.back() += budget - given;
  return sizes;
}

std::uint64_t clamp_size(std::uint64_t value, std::uint64_t lo, std::uint64_t hi) { return std::clamp(value, lo, hi); }

// Pads with zeros so that names sort in numeric order: 3 at width 2 becomes "03". A longer number
// is kept whole.
std::string numbered(std::string_view prefix, std::uint64_t n, int width, std::string_view suffix) {
  std::string digits = std::to_string(n);
  if (digits.size() < static_cast<std::size_t>(width)) digits.insert(0, width - digits.size(), '0');
  return std::string(prefix) + digits + std::string(suffix);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Holds two generators, one for sizes and choices and one for stream numbers, so an extra size
// draw does not renumber the streams planned after it.
class Planner {
 public:
  Planner(std::uint64_t seed, std::uint64_t salt) : rng_(mix(seed, salt)), streams_(mix(seed, salt + 1)) {}

  Rng& rng() { return rng_; }
  // Takes the next stream number and starts at its offset 0, so the content is not shared with an
  // earlier extent unless the caller copies the extent.
  Extent fresh(ContentKind kind, std::uint64_t length) { return {splitmix(streams_), kind, 0, length}; }
  // Each call moves on by 61 seconds and adds less than one second, so times strictly increase in
  // call order. The third call gives the base plus 122 seconds and a fraction.
  std::uint64_t mtime(std::uint64_t base_seconds) {
    return (base_seconds + mtime_step_++ * 61) * kSecond + rng_.below(kSecond);
  }

 private:
  Rng rng_;
  std::uint64_t streams_;
  std::uint64_t mtime_step_ = 0;
};

constexpr std::uint64_t kFirstVersionTime = 1'700'000'000;  // 2023-11-14
// A plan from plan_tree has a little over 20000 files at most, whose 61-second steps span about 14
// days. Files added 90 days on are therefore newer than all of them.
constexpr std::uint64_t kSecondVersionTime = kFirstVersionTime + 90 * 86'400;

// TreePlan::find does a binary search by path, so a plan's files must be in this order.
void sort_by_path(std::vector<PlannedFile>& files) {
  std::sort(files.begin(), files.end(), [](const PlannedFile& a, const PlannedFile& b) { return a.path < b.path; });
}

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool is_small_asset(std::string_view path) { return starts_with(path, "assets/") || starts_with(path, "locale/"); }

}  // namespace

std::uint64_t PlannedFile::size() const { return total_length(extents); }

std::uint64_t TreePlan::size() const {
  std::uint64_t n = 0;
  for (const PlannedFile& f : files) n += f.size();
  return n;
}

// Needs `files` sorted by path. The pointer refers into that vector and holds only until the
// vector changes; an absent path gives nullptr.
const PlannedFile* TreePlan::find(std::string_view path) const {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const PlannedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

// Places a few fixed files first and splits the remaining bytes 55, 25 and 20 percent between
// huge, medium and small files. The total comes near `size` without matching it, because tiny
// files ignore their share and one medium share goes unused.
TreePlan plan_tree(std::uint64_t seed, std::uint64_t size) {
  if (size < kMinTreeSize || size > kMaxTreeSize) {
    throw std::invalid_argument("tree size " + std::to_string(size) + " is outside [" + std::to_string(kMinTreeSize) +
                                ", " + std::to_string(kMaxTreeSize) + "]");
  }
  Planner p(seed, 1);
  Rng& rng = p.rng();
  TreePlan plan;
  plan.seed = seed;
  std::vector<PlannedFile>& files = plan.files;
  std::uint64_t used = 0;
  // Times are handed out in call order, so moving an add() call changes the times of the files
  // around it.
  auto add = [&](std::string path, std::vector<Extent> extents, bool read_only = false) {
    used += total_length(extents);
    files.push_back({std::move(path), std::move(extents), p.mtime(kFirstVersionTime), read_only});
  };

  add(std::string(kEmptyFile), {});
  add("bin/license.txt", {p.fresh(ContentKind::Text, clamp_size(size / 400, 256, 64 * KiB))}, true);
  add("config/default.ini", {p.fresh(ContentKind::Text, clamp_size(size / 1000, 128, 16 * KiB))});
  add("docs/readme.txt", {p.fresh(ContentKind::Text, clamp_size(size / 500, 200, 32 * KiB))});
  add(std::string(kUserSettingsFile), {p.fresh(ContentKind::Text, clamp_size(size / 2000, 64, 4 * KiB))});
  add(std::string(kUserProfileFile), {p.fresh(ContentKind::Binary, clamp_size(size / 1000, 128, 32 * KiB))});
  add(std::string(kFileBecomingDirectory), {p.fresh(ContentKind::Text, clamp_size(size / 2000, 100, 8 * KiB))});

  // min() keeps the unsigned subtraction from wrapping should the fixed files take more than
  // `size`.
  const std::uint64_t rest = size - std::min(size, used);
  const std::uint64_t huge_budget = rest * 55 / 100;
  const std::uint64_t medium_budget = rest * 25 / 100;
  // Taken as the remainder, so the rounding of the other two budgets is not lost.
  const std::uint64_t small_budget = rest - huge_budget - medium_budget;

  // Huge archives; the first holds an aligned zero run.
  const std::size_t huge_count = size < 32 * MiB ? 1 : size < 512 * MiB ? 2 : 3;
  const std::vector<std::uint64_t> huge = split_budget(rng, huge_budget, huge_count, 900, 1100);
  for (std::size_t i = 0; i < huge_count; ++i) {
    const std::uint64_t n = huge[i];
    std::vector<Extent> extents;
    if (i == 0) {
      // Grows to the largest power of two up to 1 MiB that is at most an eighth of the file. For
      // 10 MiB that is 1 MiB, so the zeros start at 5 MiB and run for 2 MiB.
      std::uint64_t align = 4 * KiB;
      while (align < MiB && align * 2 <= n / 8) align *= 2;
      const std::uint64_t zero_at = n / 2 / align * align;
      const std::uint64_t zero_length = std::min(2 * align, n - zero_at);
      // One stream is split around the zeros: the data after the run carries on exactly where the
      // data before it stopped.
      const Extent data = p.fresh(ContentKind::Mixed, n - zero_length);
      extents = slice({data}, 0, zero_at);
      extents.push_back(p.fresh(ContentKind::Zeros, zero_length));
      const std::vector<Extent> tail = slice({data}, zero_at, n - zero_length);
      extents.insert(extents.end(), tail.begin(), tail.end());
    } else {
      extents = {p.fresh(ContentKind::Mixed, n)};
    }
    add(numbered("data/pak", i, 2, ".pak"), std::move(extents));
  }

  // Medium files: the executable, then libraries, movies and levels in turn.
  const std::size_t medium_count = static_cast<std::size_t>(std::clamp<std::uint64_t>(medium_budget / (12 * MiB), 3, 48));
  // One share more than there are files: the copy of the first library
  // takes the share of the library, the last share goes unused.
  const std::vector<std::uint64_t> medium = split_budget(rng, medium_budget, medium_count + 1, 500, 1500);
  // Added again below under tools/. Sharing the same extents makes both files byte for byte equal,
  // and at least three medium files guarantee that a library was planned.
  std::vector<Extent> first_library;
  // Numbering follows i / 3: files 1, 2 and 3 are lib00, intro00 and level01, so levels start at
  // 01.
  for (std::size_t i = 0; i < medium_count; ++i) {
    const std::uint64_t n = medium[i];
    if (i == 0) {
      add("bin/game.exe", {p.fresh(ContentKind::Binary, n)});
    } else if (i % 3 == 1) {
      const Extent e = p.fresh(ContentKind::Binary, n);
      if (first_library.empty()) first_library = {e};
      add(numbered("bin/lib", i / 3, 2, ".so"), {e});
    } else if (i % 3 == 2) {
      add(numbered("data/movies/intro", i / 3, 2, ".bik"), {p.fresh(ContentKind::Media, n)});
    } else {
      add(numbered("data/levels/level", i / 3, 2, ".dat"), {p.fresh(ContentKind::Mixed, n)});
    }
  }
  add("tools/lib00.so", first_library);

  // Small files, a few bytes to a few hundred KiB, with a tenth of them tiny.
  const std::size_t small_count =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(small_budget / (48 * KiB), 24, 20000));
  std::vector<std::uint64_t> small = split_budget(rng, small_budget, small_count, 1, 1 << 16);
  static constexpr std::array<std::string_view, 3> kLanguages{"en", "de", "fr"};
  for (std::size_t i = 0; i < small_count; ++i) {
    // A tenth of the files drop their share for 0 to 199 bytes, so empty files can occur here too.
    const std::uint64_t n = rng.below(10) == 0 ? rng.below(200) : small[i];
    switch (i % 10) {
      case 0: case 1: case 2: case 3: case 4:
        add(numbered("assets/textures/tex_", i, 5, ".dds"), {p.fresh(ContentKind::Mixed, n)});
        break;
      case 5: case 6:
        add(numbered("assets/sounds/snd_", i, 5, ".ogg"), {p.fresh(ContentKind::Media, n)});
        break;
      case 7: case 8:
        add(numbered("assets/scripts/scr_", i, 5, ".lua"), {p.fresh(ContentKind::Text, n)});
        break;
      default:
        // Files 9, 19 and 29 go to fr, en and de. There are at least 24 small files, so fr, which
        // the second version removes, is present in any tree.
        add("locale/" + std::string(kLanguages[(i / 10 + 2) % 3]) + numbered("/strings_", i, 5, ".txt"),
            {p.fresh(ContentKind::Text, n)});
        break;
    }
  }
  sort_by_path(files);
  return plan;
}

// Expects a plan from plan_tree, because it looks up the executable, archives and licence by their
// names there. It edits a copy of the files keyed by path, and `touched` keeps later steps off
// files that an earlier step changed.
TreePlan plan_second_version(const TreePlan& first) {
  const TreeChanges none;
  if (!(first.changes == none)) throw std::invalid_argument("plan_second_version: the plan already is a second version");
  Planner p(first.seed, 2);
  Rng& rng = p.rng();
  const std::uint64_t total = first.size();
  std::map<std::string, PlannedFile> files;
  for (const PlannedFile& f : first.files) files.emplace(f.path, f);
  TreeChanges changes;
  std::set<std::string> touched;
  // New bytes come with a time one day later, so a changed file also differs in its modification
  // time.
  auto changed = [&](PlannedFile& f, std::vector<std::string>& list) {
    f.mtime_ns += 86'400 * kSecond;
    list.push_back(f.path);
    touched.insert(f.path);
  };
  auto add = [&](std::string path, std::vector<Extent> extents) {
    changes.added.push_back(path);
    touched.insert(path);
    files[path] = {path, std::move(extents), p.mtime(kSecondVersionTime), false};
  };
  auto remove = [&](const std::string& path) {
    changes.removed.push_back(path);
    touched.insert(path);
    files.erase(path);
  };

  // Bytes inserted into the executable 3% of the tree before its end, or a
  // quarter into it when it is smaller.
  std::uint64_t moved = 0;
  {
    PlannedFile& f = files["bin/game.exe"];
    const std::uint64_t n = f.size();
    const std::uint64_t tail = total * 3 / 100;
    const std::uint64_t at = n > tail ? n - tail : n / 4;
    const std::uint64_t inserted = 1 + rng.below(4096) + total / 1000;
    f.extents = splice(f.extents, at, 0, p.fresh(ContentKind::Binary, inserted));
    // The bytes that are new or sit at another offset than before; the edit budget below is
    // reduced by them.
    moved = n - at + inserted;
    changed(f, changes.shifted);
  }

  // Two ranges overwritten in each archive: with the insertion, about 6% of
  // the tree, so that a small executable does not shrink the change.
  std::vector<std::string> archives;
  for (const auto& [path, f] : files) {
    if (starts_with(path, "data/pak")) archives.push_back(path);
  }
  // The inner min() keeps the subtraction from wrapping. In a tree of 1000 MiB, 10 MiB moved
  // leaves 50 for the edits, while 45 moved would leave 15 and is raised to the floor of 30.
  const std::uint64_t edit_budget = std::max(total * 6 / 100 - std::min(moved, total * 6 / 100), total * 3 / 100);
  for (const std::string& path : archives) {
    PlannedFile& f = files[path];
    const std::uint64_t n = f.size();
    // At most a quarter of the archive, so one range fits in each half and the two cannot overlap.
    const std::uint64_t length = std::min(std::max<std::uint64_t>(edit_budget / (2 * archives.size()), 16), n / 4);
    const std::uint64_t first_at = rng.below(n / 2 - length + 1);
    const std::uint64_t second_at = n / 2 + rng.below(n - n / 2 - length + 1);
    // Removes and inserts the same length, so the archive keeps its size and second_at still
    // points at the right place after the first splice.
    for (std::uint64_t at : {first_at, second_at}) f.extents = splice(f.extents, at, length, p.fresh(ContentKind::Mixed, length));
    changed(f, changes.edited);
  }

  // Replaced: movies until about 2% of the tree, one texture in 37, the user settings.
  std::uint64_t replaced_bytes = 0;
  for (auto& [path, f] : files) {
    // The map is walked in path order, so textures under assets/ come before the movies, and their
    // replaced bytes already count towards the 2%.
    const bool movie = starts_with(path, "data/movies/") && replaced_bytes < total * 2 / 100;
    const bool texture = starts_with(path, "assets/textures/") && rng.below(37) == 0;
    if (!movie && !texture && path != kUserSettingsFile) continue;
    const std::uint64_t n = f.size();
    // Between nine and eleven tenths of the old size: 1000 bytes become 900 to 1100. The user
    // settings get 7 more.
    const std::uint64_t new_size = n - n / 10 + rng.below(n / 5 + 1) + (path == kUserSettingsFile ? 7 : 0);
    const ContentKind kind = movie ? ContentKind::Media : texture ? ContentKind::Mixed : ContentKind::Text;
    f.extents = {p.fresh(kind, new_size)};
    replaced_bytes += new_size;
    changed(f, changes.replaced);
  }

  // Removed: one small file in 41, a language, the second user-data file,
  // and the file whose name becomes a directory.
  std::vector<std::string> doomed = {std::string(kUserProfileFile), std::string(kFileBecomingDirectory)};
  std::size_t small_index = 0;
  for (const auto& [path, f] : files) {
    // Keeps the lists apart: a file already recorded as changed is not removed as well.
    if (touched.count(path)) continue;
    // small_index counts only small files that are untouched and not French, because the first
    // test ends the expression early. It also sets the number of dlc files below.
    if (starts_with(path, "locale/fr/") || (is_small_asset(path) && ++small_index % 41 == 0)) doomed.push_back(path);
  }
  // Removed only after the walk, since erasing an entry inside the loop would invalidate its
  // iterator.
  for (const std::string& path : doomed) remove(path);

  // Added: an archive and a few textures of about 1% of the tree each, and
  // two files inside the directory that replaces a file.
  add("data/pak_dlc.pak", {p.fresh(ContentKind::Mixed, std::max<std::uint64_t>(total / 100, KiB))});
  const std::size_t dlc_count = std::max<std::size_t>(3, small_index / 50);
  const std::vector<std::uint64_t> dlc = split_budget(rng, total / 100, dlc_count, 1, 1 << 16);
  for (std::size_t i = 0; i < dlc_count; ++i) add(numbered("assets/dlc/dlc_", i, 4, ".dds"), {p.fresh(ContentKind::Mixed, dlc[i])});
  const std::string dir(kFileBecomingDirectory);
  // The file with this name was removed above; otherwise the plan would hold one path as both a
  // file and a directory.
  add(dir + "/readme.txt", {p.fresh(ContentKind::Text, clamp_size(total / 2000, 100, 8 * KiB))});
  add(dir + "/bonus.dat", {p.fresh(ContentKind::Mixed, clamp_size(total / 500, 100, 256 * KiB))});

  // The licence keeps its bytes and time and loses its read-only flag.
  files["bin/license.txt"].read_only = false;
  changes.mode_changed.push_back("bin/license.txt");

  TreePlan second;
  second.seed = first.seed;
  // Map order is ascending by path, so the result is sorted as TreePlan::find needs.
  for (auto& [path, f] : files) second.files.push_back(std::move(f));
  // Filled by position, so this order must match the order of the fields in TreeChanges.
  second.changes = {sorted(changes.edited), sorted(changes.shifted), sorted(changes.replaced),
                    sorted(changes.added),  sorted(changes.removed), sorted(changes.mode_changed)};
  return second;
}

void read_planned(const PlannedFile& file, std::uint64_t offset, std::span<std::byte> out) {
  const std::uint64_t size = file.size();
  // Compares with the space left instead of adding offset and length, which could wrap. An empty
  // read exactly at the end is allowed.
  if (offset > size || out.size() > size - offset) {
    throw std::out_of_range("read of " + std::to_string(out.size()) + " bytes at " + std::to_string(offset) +
                            " runs past the end of " + file.path + " (" + std::to_string(size) + " bytes)");
  }
  std::uint64_t at = 0;
  std::byte* dest = out.data();
  const std::uint64_t end = offset + out.size();
  for (const Extent& e : file.extents) {
    // Clips the read to this extent, with `at` as the extent's start within the file, and then
    // shifts it into the stream's own offsets.
    const std::uint64_t begin = std::max(offset, at);
    const std::uint64_t stop = std::min(end, at + e.length);
    if (begin < stop) {
      read_stream(e, e.offset + (begin - at), dest, static_cast<std::size_t>(stop - begin));
      dest += stop - begin;
    }
    at += e.length;
    if (at >= end) break;
  }
}

namespace {

// The largest write of one unit, and the size of each worker's buffer.
constexpr std::uint64_t kWriteWindow = MiB;

struct WriteUnit {
  std::size_t file;
  std::uint64_t offset;
  std::uint64_t length;
};

// write_tree deletes whatever the directory holds when it fails, so the directory has to start out
// empty.
void check_empty_or_create(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) throw std::runtime_error("cannot write a tree into " + dir.string() + ": not a directory");
    if (!fs::is_empty(dir, ec)) throw std::runtime_error("cannot write a tree into " + dir.string() + ": it is not empty");
    if (ec) throw std::system_error(ec, "cannot list " + dir.string());
  } else {
    fs::create_directories(dir);
  }
}

// A plan may be made by hand: refuse any path that would leave `dir`.
void check_paths(const TreePlan& plan) {
  for (const PlannedFile& f : plan.files) {
    bool safe = !f.path.empty() && f.path.front() != '/' && f.path.back() != '/' && f.path.find('\0') == std::string::npos;
    // Checks each component between slashes: "a//b" fails on the empty one and "a/../b" on "..".
    // The last component ends at size(), which puts `at` past the end and stops the loop.
    for (std::size_t at = 0; safe && at <= f.path.size();) {
      const std::size_t end = std::min(f.path.find('/', at), f.path.size());
      const std::string_view part = std::string_view(f.path).substr(at, end - at);
      safe = !part.empty() && part != "." && part != "..";
      at = end + 1;
    }
    if (!safe) throw std::invalid_argument("planned path \"" + f.path + "\" is not a plain relative path");
  }
}

// Works in a fixed order: directories, then empty files, then the contents in parallel, then modes
// and times.
void write_files(const TreePlan& plan, const fs::path& dir, unsigned threads) {
  std::set<fs::path> dirs;
  std::vector<WriteUnit> units;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const PlannedFile& f = plan.files[i];
    const fs::path path = dir / f.path;
    // Climbs from the file towards `dir` and stops at the first directory already noted, whose own
    // parents were noted with it. "a/b/c" adds a/b and a.
    for (fs::path parent = path.parent_path(); parent != dir && dirs.insert(parent).second;) parent = parent.parent_path();
    const std::uint64_t size = f.size();
    // A file of 2.5 MiB becomes units of 1, 1 and 0.5 MiB. An empty file gets none and is complete
    // once created below.
    for (std::uint64_t at = 0; at < size; at += kWriteWindow) units.push_back({i, at, std::min(kWriteWindow, size - at)});
  }
  // Paths compare component by component, so the set yields a parent before its children and each
  // mkdir finds its parent in place.
  for (const fs::path& d : dirs) {
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) throw_errno(errno, "mkdir", d);
  }
  // O_EXCL makes a path that is planned twice fail here. Afterwards each file exists, so workers
  // can open it in any order without creating it.
  for (const PlannedFile& f : plan.files) open_file(dir / f.path, O_WRONLY | O_CREAT | O_EXCL);

  const unsigned workers = std::max(1u, threads == 0 ? processor_count() : threads);
  std::vector<std::vector<std::byte>> buffers(workers);
  parallel_for(units.size(), workers, [&](std::size_t index, unsigned worker) {
    const WriteUnit& unit = units[index];
    const PlannedFile& f = plan.files[unit.file];
    std::vector<std::byte>& buffer = buffers[worker];
    buffer.resize(kWriteWindow);
    const std::span<std::byte> bytes(buffer.data(), static_cast<std::size_t>(unit.length));
    read_planned(f, unit.offset, bytes);
    const fs::path path = dir / f.path;
    Fd fd = open_file(path, O_WRONLY);
    // Writes at an explicit offset, so several workers can fill different parts of one file at
    // once.
    pwrite_all(fd.get(), bytes.data(), bytes.size(), unit.offset, path);
  });

  // Modes and times last: writing the bytes would move the times again.
  for (const PlannedFile& f : plan.files) {
    const fs::path path = dir / f.path;
    // A file made read-only before its contents were written could not be opened for writing by an
    // ordinary user.
    if (::chmod(path.c_str(), f.read_only ? 0444 : 0644) != 0) throw_errno(errno, "chmod", path);
    // Access and modification time get the same value: 1'700'000'000'500'000'000 splits into
    // 1'700'000'000 seconds and 500'000'000 nanoseconds.
    const timespec times[2] = {
        {static_cast<time_t>(f.mtime_ns / kSecond), static_cast<long>(f.mtime_ns % kSecond)},
        {static_cast<time_t>(f.mtime_ns / kSecond), static_cast<long>(f.mtime_ns % kSecond)},
    };
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw_errno(errno, "utimensat", path);
  }
}

}  // namespace

// Paths are checked before the directory is touched, so a refused plan leaves nothing behind. A
// failure while writing empties the directory again but keeps the directory itself.
void write_tree(const TreePlan& plan, const fs::path& dir, unsigned threads) {
  check_paths(plan);
  check_empty_or_create(dir);
  try {
    write_files(plan, dir, threads);
  } catch (...) {
    // The directory was empty: everything in it now is ours to take back.
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
    throw;
  }
}

}  // namespace tessaron_testing
