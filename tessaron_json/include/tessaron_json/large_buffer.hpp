// Room for texts of tens of megabytes (a large manifest) in one string.
//
// Touching fresh memory page by page costs more than formatting, parsing or
// decompressing the text on a virtual machine with costly page faults. Room of
// `kMappedBuffer` and more is served by the C library from a mapping of its
// own, unmapped when freed, so a hint for transparent huge pages given for it
// reaches no other allocation and cuts the faults by a factor of 512. The
// hint is only advice: where the system refuses it, ordinary pages are used.
// The C library's allocation settings are left as they are.
//
// Room never touched costs address space only, so a string given large room
// may have a capacity far beyond its size.
//
// Thread rule: pure functions (on the caller's string).
#pragma once

#include <cstddef>
#include <string>

namespace tessaron_json {

// The least room asked for by `reserve_large`: the C library maps blocks of
// this size and more on their own, whatever its adaptive threshold has become.
inline constexpr std::size_t kMappedBuffer = std::size_t{32} << 20;

// Gives `text` room for at least `capacity` bytes in all, keeping its content.
// When it lacks that room, the new room is at least `kMappedBuffer` bytes,
// rounded up so that its mapping is a whole number of huge pages (the system
// then places it on a huge-page boundary), hinted for huge pages, and the
// content is copied into it once. The part of the first huge page that the C
// library's block header keeps on ordinary pages (less than 2 MiB) is made
// resident at once: one call costs less than a fault per page.
// Throws: std::bad_alloc (or std::length_error) when the room cannot be had;
// `text` is then unchanged.
void reserve_large(std::string& text, std::size_t capacity);

}  // namespace tessaron_json
