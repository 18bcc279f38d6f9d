/*
 * Reads a modification time as unsigned nanoseconds since the Unix epoch; the path overload stats
 * the file and passes the result to the other, which refuses earlier times.
 */
#include "tessaron/util/file_metadata_ext.hpp"

#include <string>

#include "tessaron_error/failure.hpp"

namespace tessaron::util::file_metadata_ext {

std::uint64_t mtime_ns(const struct ::stat& metadata) {
  const struct timespec& t = metadata.st_mtim;
  // Must precede the casts below: a negative second count would turn into a huge unsigned one.
  if (t.tv_sec < 0) {
    throw tessaron_error::Error(tessaron_error::ForeignFailure(
        "tessaron::util::file_metadata_ext::TimeBeforeEpoch",
        "modification time lies before the Unix epoch",
        "TimeBeforeEpoch { seconds: " + std::to_string(t.tv_sec) +
            ", nanoseconds: " + std::to_string(t.tv_nsec) + " }"));
  }
  // Unsigned arithmetic on purpose: times from the year 2554 on wrap instead
  // of being undefined.
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(t.tv_nsec);
}

std::uint64_t mtime_ns(const std::filesystem::path& path) {
  struct ::stat metadata {};
  // Follows symbolic links, so the time is the link target's.
  if (::stat(path.c_str(), &metadata) != 0) throw tessaron_error::last_os_error();
  return mtime_ns(metadata);
}

}  // namespace tessaron::util::file_metadata_ext
