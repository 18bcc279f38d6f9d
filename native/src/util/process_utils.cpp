#include "native/util/process_utils.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::util {

ProcessMemReader::ProcessMemReader(int pid, std::size_t blockSize)
    : sizeOfPointer_(IsProcess64Bit(pid) ? 8 : 4), processHandle_(pid), scanBuffer_(std::max<std::size_t>(blockSize, 1)) {}

bool ProcessMemReader::ScanPage(const MemPageInfo& page, const Scanner& scanner) {
  for (std::size_t offset = 0; offset < page.regionSize; offset += scanBuffer_.size()) {
    const std::size_t length = std::min(scanBuffer_.size(), page.regionSize - offset);
    const std::uintptr_t address = page.baseAddress + offset;
    // A block that cannot be read ends this page; the scan goes on.
    if (!CopyBlock(address, scanBuffer_.data(), length)) return true;
    if (!scanner(scanBuffer_.data(), length, address)) return false;
  }
  return true;
}

void ProcessMemReader::ScanMemory(const Scanner& scanner, const PageFilter& filter) {
  for (const MemPageInfo& page : cachedPageInfos_) {
    if (filter && !filter(page)) continue;
    if (!ScanPage(page, scanner)) return;
  }
}

std::vector<std::uintptr_t> ProcessMemReader::FindPointersTo(std::uintptr_t target, std::size_t limit,
                                                             const PageFilter& filter) {
  std::vector<std::uintptr_t> found;
  ScanMemory(
      [&](const std::uint8_t* block, std::size_t length, std::uintptr_t base) {
        return detail::ScanBlockForPointer(block, length, base, sizeOfPointer_, target, limit, found);
      },
      filter);
  return found;
}

std::vector<std::uintptr_t> ProcessMemReader::FindPattern(std::string_view pattern, std::size_t limit,
                                                          const PageFilter& filter) {
  std::vector<std::uintptr_t> found;
  ScanMemory(
      [&](const std::uint8_t* block, std::size_t length, std::uintptr_t base) {
        return detail::ScanBlockForPattern(block, length, base, pattern, limit, found);
      },
      filter);
  return found;
}

namespace detail {

bool ScanBlockForPointer(const std::uint8_t* block, std::size_t length, std::uintptr_t base,
                         std::size_t sizeOfPointer, std::uintptr_t target, std::size_t limit,
                         std::vector<std::uintptr_t>& found) {
  const std::size_t step = sizeOfPointer == 4 ? 4 : 8;
  for (std::size_t offset = 0; offset + step <= length; offset += step) {
    bool match = false;
    if (step == 4) {
      std::uint32_t word = 0;
      std::memcpy(&word, block + offset, 4);
      match = word == static_cast<std::uint32_t>(target);
    } else {
      std::uint64_t word = 0;
      std::memcpy(&word, block + offset, 8);
      match = word == static_cast<std::uint64_t>(target);
    }
    if (!match) continue;
    found.push_back(base + offset);
    if (found.size() >= limit) return false;
  }
  return found.size() < limit;
}

bool ScanBlockForPattern(const std::uint8_t* block, std::size_t length, std::uintptr_t base,
                         std::string_view pattern, std::size_t limit, std::vector<std::uintptr_t>& found) {
  if (pattern.empty()) return found.size() < limit;
  const std::string_view text(reinterpret_cast<const char*>(block), length);
  for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + pattern.size())) {
    found.push_back(base + at);
    if (found.size() >= limit) return false;
  }
  return found.size() < limit;
}

}  // namespace detail
}  // namespace corvane::util
