#include "tessaron_json/large_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace tessaron_json {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::uintptr_t kPage = 4096;
// More than the string's terminating zero and the C library's block header
// and rounding take from a mapping of its own.
constexpr std::size_t kBlockOverhead = 64;

}  // namespace

void reserve_large(std::string& text, std::size_t capacity) {
  if (text.capacity() >= capacity) return;
  // Beyond what a string can hold: its own refusal, before the rounding
  // below could overflow.
  if (capacity > text.max_size() - kHugePage) text.reserve(capacity);
  // A mapping that is a whole number of huge pages long is placed on a
  // huge-page boundary by the system, so its first and last bytes can be in
  // huge pages too; otherwise up to two huge pages' worth at its ends would be
  // faulted in page by page.
  const std::size_t wanted = std::max(capacity, kMappedBuffer) + kBlockOverhead;
  const std::size_t room = (wanted + kHugePage - 1) / kHugePage * kHugePage - kBlockOverhead;
  std::string bigger;
  bigger.reserve(room);
  // The hint covers the pages of the block; with a mapping of its own these
  // belong to no other allocation.
  const auto start = reinterpret_cast<std::uintptr_t>(bigger.data());
  const std::uintptr_t first = start & ~(kPage - 1);
  const std::uintptr_t last = (start + room + kPage - 1) & ~(kPage - 1);
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  // The C library wrote its block header into the first page before the
  // hint, so the huge page that holds it is made of ordinary pages: they are
  // faulted in here with one call rather than one fault each.
  const std::uintptr_t head_end = std::min(last, (start + kHugePage) & ~(kHugePage - 1));
  if (head_end > first) (void)madvise(reinterpret_cast<void*>(first), head_end - first, MADV_POPULATE_WRITE);
  bigger.append(text);
  text.swap(bigger);
}

}  // namespace tessaron_json
