/*
 * Keeps a marker file in the install directory while the content there may not match the manifest.
 * The patch driver calls make_sure_present before its first rename and remove once the new
 * manifest is written, so a marker found later tells of a patch that stopped in between. No state
 * is held in memory: the file's existence is the answer that present gives.
 */
#include "tessaron/patch/content_witness.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "tessaron/patch/disk.hpp"
#include "tessaron/util/replace_file.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::patch::content_witness");

namespace tessaron::patch::content_witness {

namespace {

using absolute_path::AbsolutePath;

constexpr std::string_view kWriteOp = "tessaron::patch::content_witness:1";
constexpr std::string_view kRemoveOp = "tessaron::patch::content_witness:2";

// The byte count goes first, so an id holding spaces or colons stays unambiguous: "ab c" becomes
// "4:ab c".
void put_counted(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

std::string encode(const tessaron_journal::model::PatchIntent& intent) {
  std::string out = "tessaron-content-changed 1\nintent ";
  put_counted(out, intent.application_id);
  out += ' ';
  put_counted(out, intent.branch_id);
  out += ' ';
  put_counted(out, intent.build_id);
  out += '\n';
  return out;
}

}  // namespace

bool present(const AbsolutePath& install_dir) noexcept {
  struct stat st {};
  const std::string path = (install_dir.path() / kWitnessName).native();
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only a missing name or a non-directory in the path counts as absent. Any other error, such as
  // EACCES, reports the witness as present, so doubt is not taken for unchanged content.
  return errno != ENOENT && errno != ENOTDIR;
}

void make_sure_present(const AbsolutePath& install_dir, const tessaron_journal::model::PatchIntent& intent,
                       const tessaron_fs::FileSystem& fs) {
  // A witness already there is kept as it is, even if it was written for another intent.
  if (present(install_dir)) return;
  const std::filesystem::path path = install_dir.path() / kWitnessName;
  TLOG_DEBUG("[content_witness] {} may change from here on; writing {}", install_dir.debug(),
             tessaron_error::debug_text::quote(path.native()));
  // The replacement flushes the file and then its directory: the witness is
  // on the disk before anything it vouches for happens.
  tessaron_error::with_path(kWriteOp, path, [&] { util::replace_file(fs, path, encode(intent)); });
}

void remove(const AbsolutePath& install_dir, const tessaron_fs::FileSystem& fs) {
  const std::filesystem::path path = install_dir.path() / kWitnessName;
  tessaron_error::with_path(kRemoveOp, path, [&] {
    // The install directory may be the user's link to another drive: only
    // the witness's own name is reached without following a link.
    const tessaron_fs::Unlinked outcome = fs.unlink_no_follow(disk::inside_install_dir(install_dir), kWitnessName);
    if (outcome == tessaron_fs::Unlinked::Missing) return;
    if (outcome == tessaron_fs::Unlinked::Directory) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) tessaron_error::raise(tessaron_error::io_error(ec.value()));
    }
    // Flushes the removal itself, as otherwise a power cut could bring the witness back.
    fs.sync_directory(install_dir.path());
  });
}

}  // namespace tessaron::patch::content_witness
