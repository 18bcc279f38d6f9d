#include "tessaron/util/replace_file.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "fs/file_system.hpp"
#include "tessaron_error/failure.hpp"

namespace tessaron::util {
namespace {

std::atomic<unsigned> g_temp_counter{0};

struct Temp {
  std::filesystem::path path;
  std::unique_ptr<tessaron_fs::File> file;
};

bool is_os_error(const tessaron_error::Error& e, int error) {
  const auto* io = e.as<tessaron_error::IoFailure>();
  return io != nullptr && io->raw_os_error() == error;
}

// Creates the temporary file beside `target`, under a name nobody else holds.
Temp create_temp(const tessaron_fs::FileSystem& fs, const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path();
  const std::string base = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = dir / (base + std::to_string(g_temp_counter.fetch_add(1)));
    try {
      std::unique_ptr<tessaron_fs::File> file = fs.open(temp, tessaron_fs::OpenMode::CreateNew);
      return Temp{std::move(temp), std::move(file)};
    } catch (const tessaron_error::Error& e) {
      // Left behind by a process that had our id before us: take another name.
      if (!is_os_error(e, EEXIST) || attempt == 999) throw;
    }
  }
}

// The permission bits of the file at `target`; none when it is missing or
// cannot be asked (the new file then keeps the plain create mode).
std::optional<mode_t> permissions_of(const tessaron_fs::FileSystem& fs, const std::filesystem::path& target) {
  try {
    if (const std::optional<tessaron_fs::FileStatus> status = fs.status(target)) return status->mode & 07777;
  } catch (const tessaron_error::Error&) {
  }
  return std::nullopt;
}

}  // namespace

void replace_file(const tessaron_fs::FileSystem& fs, const std::filesystem::path& target,
                  std::string_view bytes) {
  Temp temp = create_temp(fs, target);
  try {
    if (const std::optional<mode_t> mode = permissions_of(fs, target)) temp.file->set_permissions(*mode);
    temp.file->write_at(0, bytes);
    temp.file->sync();
    temp.file->close();
    fs.rename(temp.path, target);
  } catch (...) {
    temp.file.reset();
    try {
      fs.unlink(temp.path);
    } catch (const tessaron_error::Error&) {
      // The failure that brought us here is the one to report.
    }
    throw;
  }
  fs.sync_directory(target.parent_path());
}

void replace_file(const std::filesystem::path& target, std::string_view bytes) {
  replace_file(tessaron_fs::system_file_system(), target, bytes);
}

}  // namespace tessaron::util
