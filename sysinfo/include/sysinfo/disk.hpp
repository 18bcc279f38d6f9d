// The description of a drive: its volume, its sizes and its name.
//
// Thread rule: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sysinfo::disk {

struct Volume {
  std::string human_readable_name;  // the volume's label
  std::string file_system_type;     // the file system's name
  std::uint64_t max_file_name_length = 0;

  friend bool operator==(const Volume&, const Volume&) = default;
};

// Byte counts of a drive.
struct DiskSpace {
  std::uint64_t total = 0;      // the size of the drive
  std::uint64_t available = 0;  // the space this process may use
  std::uint64_t free = 0;       // the space not in use (including space reserved for root)

  DiskSpace() = default;
  DiskSpace(std::uint64_t total_bytes, std::uint64_t available_bytes, std::uint64_t free_bytes)
      : total(total_bytes), available(available_bytes), free(free_bytes) {}

  friend bool operator==(const DiskSpace&, const DiskSpace&) = default;
};

struct Drive {
  std::optional<Volume> volume;
  std::optional<DiskSpace> disk_space;
  std::string name;

  friend bool operator==(const Drive&, const Drive&) = default;
};

// Debug forms: the type name and its fields in declaration order, as in
// Drive { volume: None, disk_space: Some(DiskSpace { total: 1, available: 2, free: 3 }), name: "unknown" }
std::string debug(const Volume& volume);
std::string debug(const DiskSpace& space);
std::string debug(const Drive& drive);

}  // namespace sysinfo::disk
