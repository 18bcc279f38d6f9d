/*
 * Renders drive values as one-line text, with the Drive form nesting the other two and strings
 * passing through a shared quoting helper.
 */
#include "sysinfo/disk.hpp"

#include <fmt/format.h>

#include "tessaron_error/debug_text.hpp"

namespace sysinfo::disk {

std::string debug(const Volume& volume) {
  // Doubled braces are fmt's escape for literal ones; each plain pair takes an argument.
  return fmt::format("Volume {{ human_readable_name: {}, file_system_type: {}, max_file_name_length: {} }}",
                     tessaron_error::debug_text::quote(volume.human_readable_name),
                     tessaron_error::debug_text::quote(volume.file_system_type),
                     volume.max_file_name_length);
}

std::string debug(const DiskSpace& space) {
  return fmt::format("DiskSpace {{ total: {}, available: {}, free: {} }}", space.total, space.available,
                     space.free);
}

std::string debug(const Drive& drive) {
  // Each optional is dereferenced only when it holds a value; otherwise None is printed.
  return fmt::format("Drive {{ volume: {}, disk_space: {}, name: {} }}",
                     drive.volume ? "Some(" + debug(*drive.volume) + ")" : std::string("None"),
                     drive.disk_space ? "Some(" + debug(*drive.disk_space) + ")" : std::string("None"),
                     tessaron_error::debug_text::quote(drive.name));
}

}  // namespace sysinfo::disk
