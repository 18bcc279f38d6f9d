/*
 * Saves one patch plan as a short text in the install directory: its intent, an inherits flag and,
 * per file path, a digest of the chunk list. A later run can then tell whether files already
 * rebuilt belong to the plan it holds now. make_record builds what encode and write_record put on
 * disk; read_record passes the bytes to decode, and matches compares the result with the current
 * files. A checksum over all that stands before it closes the text. A record that is absent,
 * unreadable or damaged comes back as none, which matches treats as a different plan.
 */
#include "tessaron/patch/plan_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "fs/fd.hpp"
#include "fs/no_follow.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_hash/hash_text.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::patch::plan_record");

namespace tessaron::patch::plan_record {

namespace {

using absolute_path::AbsolutePath;
using tessaron_error::with_path;
using tessaron_journal::model::PatchIntent;

// decode wants this line byte for byte, so a text that starts with another number is refused
// before any field is read.
constexpr std::string_view kMagic = "tessaron-plan-record 1\n";
// A record of a million files is some 100 MB; anything far beyond is no
// record of ours (a build's own file at that name, say) and is not read whole.
constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{1} << 30;

// Labels that name the failing step in an I/O error. kClearOp serves both the directory removal in
// write_record and remove_record; kFlushOp serves both directory syncs.
constexpr std::string_view kCreateDirectoryOp = "tessaron::patch::plan_record:61";
constexpr std::string_view kClearOp = "tessaron::patch::plan_record:66";
constexpr std::string_view kWriteOp = "tessaron::patch::plan_record:72";
constexpr std::string_view kRenameOp = "tessaron::patch::plan_record:79";
constexpr std::string_view kFlushOp = "tessaron::patch::plan_record:84";

// The byte order is fixed by the shifts and not by the machine, so a digest is the same
// everywhere: 258 is hashed as 2, 1 and six zeros.
void put_le64(tessaron_hash::Blake2b128& hasher, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes, sizeof bytes);
}

// The length goes first ("3:a b"), so a path or id may hold spaces, colons or line ends without
// any escaping.
void put_counted(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// A strict reader over the record's bytes: each call takes exactly what it
// names or fails (returns false) without a word.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  // Takes nothing when it fails, which lets decode try "1" and then "0" at the same place.
  bool literal(std::string_view text) {
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
  }
  // A decimal number without leading zeros.
  bool number(std::uint64_t& value) {
    if (rest_.empty() || rest_[0] < '0' || rest_[0] > '9') return false;
    // "0" passes and "07" does not, so a number has only one accepted spelling.
    if (rest_[0] == '0' && rest_.size() > 1 && rest_[1] >= '0' && rest_[1] <= '9') return false;
    // A value beyond 64 bits is an error here, not a wrapped number.
    const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
    if (error != std::errc()) return false;
    rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()));
    return true;
  }
  // A failure may come after the number or the colon was taken, so the reader is of no use
  // afterwards; decode gives up at the first false.
  bool counted(std::string& text) {
    std::uint64_t size = 0;
    // The size is compared with what is left before the cast and the copy: "9:abc" fails instead
    // of giving a shortened text.
    if (!number(size) || !literal(":") || size > rest_.size()) return false;
    text.assign(rest_.substr(0, static_cast<std::size_t>(size)));
    rest_.remove_prefix(static_cast<std::size_t>(size));
    return true;
  }
  bool digest(Digest& out) {
    if (rest_.size() < 2 * out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Two digits make a byte, high one first: "3F" gives 3 * 16 + 15 = 63. Lower-case digits are
      // refused.
      const int high = hex_value(rest_[2 * i]);
      const int low = hex_value(rest_[2 * i + 1]);
      if (high < 0 || low < 0) return false;
      out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    rest_.remove_prefix(2 * out.size());
    return true;
  }
  std::size_t consumed_from(std::string_view whole) const { return whole.size() - rest_.size(); }
  bool at_end() const { return rest_.empty(); }

 private:
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  std::string_view rest_;
};

// The whole regular file `name` in the directory `dir_fd`, no link followed.
// Gives false (and `why`) when it cannot be read.
bool read_small_file(int dir_fd, const char* name, std::string& bytes, std::string& why) {
  // Without O_NONBLOCK, opening a named pipe at this name could wait forever for a writer; here it
  // opens and the regular file check below turns it down.
  tessaron_fs::Fd fd(tessaron_fs::retry_on_eintr(
      [&] { return ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) {
    why = errno == ENOENT ? "there is none" : std::error_code(errno, std::generic_category()).message();
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) {
    why = "not a regular file of a record's size";
    return false;
  }
  // The buffer takes the size seen by fstat. A file that shrinks meanwhile makes pread give 0 and
  // fails; bytes added later are not read.
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One pread may give less than was asked: of 10 bytes, a first read of 6 is followed by one
    // for 4 at offset 6.
    const ssize_t n = tessaron_fs::retry_on_eintr(
        [&] { return ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done)); });
    if (n <= 0) {
      why = n == 0 ? "it ended early" : std::error_code(errno, std::generic_category()).message();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Covers the file's size and each chunk's offset, size and hash in list order, so the same chunks
// in another order give another digest. Offsets are running sums: chunks of 100 and 50 bytes are
// hashed at 0 and 100. The path is not part of it; the record keeps it as the key.
Digest chunk_list_digest(const manifest::File& file) {
  tessaron_hash::Blake2b128 hasher;
  put_le64(hasher, file.size);
  std::uint64_t offset = 0;
  for (const manifest::Chunk& chunk : file.chunks) {
    put_le64(hasher, offset);
    put_le64(hasher, chunk.size);
    const Digest hash = tessaron_hash::from_u128(chunk.hash);
    hasher.update(hash.data(), hash.size());
    offset += chunk.size;
  }
  return hasher.finish();
}

PlanRecord make_record(const PatchIntent& intent, bool inherits, const std::map<std::string, manifest::File>& files) {
  PlanRecord record{intent, inherits, {}};
  for (const auto& [path, file] : files) {
    // The source map is walked in path order, so each entry belongs at the end and the hint spares
    // a search.
    record.digests.emplace_hint(record.digests.end(), path, chunk_list_digest(file));
  }
  return record;
}

bool matches(const std::optional<PlanRecord>& record, const PatchIntent& intent,
             const std::map<std::string, manifest::File>& files) {
  // Equal sizes are settled first, because the loop below moves `digest` in step with `files` and
  // checks for no end of its own. The inherits flag takes no part in the comparison.
  if (!record || record->intent != intent || record->digests.size() != files.size()) return false;
  auto digest = record->digests.begin();
  for (const auto& [path, file] : files) {
    if (digest->first != path || digest->second != chunk_list_digest(file)) return false;
    ++digest;
  }
  return true;
}

std::string encode(const PlanRecord& record) {
  std::string out(kMagic);
  out += "intent ";
  put_counted(out, record.intent.application_id);
  out += ' ';
  put_counted(out, record.intent.branch_id);
  out += ' ';
  put_counted(out, record.intent.build_id);
  out += ' ';
  out += std::to_string(record.intent.manifest_ids.size());
  for (const std::string& id : record.intent.manifest_ids) {
    out += ' ';
    put_counted(out, id);
  }
  // The leading line end closes the intent line, whose number of ids varies. decode takes it as
  // part of "\ninherits ".
  out += record.inherits ? "\ninherits 1\n" : "\ninherits 0\n";
  out += "files " + std::to_string(record.digests.size()) + "\n";
  for (const auto& [path, digest] : record.digests) {
    out += tessaron_hash::hash_text(digest);
    out += ' ';
    put_counted(out, path);
    out += '\n';
  }
  // The digest is computed before anything of this line is appended, so it covers the text up to
  // and including the last file's line end.
  out += "check " + tessaron_hash::hash_text(tessaron_hash::blake2b_128_digest(out)) + "\n";
  return out;
}

std::optional<PlanRecord> decode(std::string_view bytes) {
  Reader in(bytes);
  PlanRecord record;
  std::uint64_t count = 0;
  if (!in.literal(kMagic) || !in.literal("intent ") || !in.counted(record.intent.application_id) ||
      !in.literal(" ") || !in.counted(record.intent.branch_id) || !in.literal(" ") ||
      !in.counted(record.intent.build_id) || !in.literal(" ") || !in.number(count)) {
    return std::nullopt;
  }
  // The count reserves no memory: one that is too large fails at the first entry that is not
  // there.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string id;
    if (!in.literal(" ") || !in.counted(id)) return std::nullopt;
    // Ids must rise strictly. A repeated one would otherwise vanish in the set and leave fewer ids
    // than the count says. The paths below keep the same rule.
    if (!record.intent.manifest_ids.empty() && id <= *record.intent.manifest_ids.rbegin()) return std::nullopt;
    record.intent.manifest_ids.insert(record.intent.manifest_ids.end(), std::move(id));
  }
  if (!in.literal("\ninherits ")) return std::nullopt;
  if (in.literal("1")) {
    record.inherits = true;
  } else if (!in.literal("0")) {
    return std::nullopt;
  }
  if (!in.literal("\nfiles ") || !in.number(count) || !in.literal("\n")) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    Digest digest{};
    std::string path;
    if (!in.digest(digest) || !in.literal(" ") || !in.counted(path) || !in.literal("\n")) return std::nullopt;
    if (!record.digests.empty() && path <= record.digests.rbegin()->first) return std::nullopt;
    record.digests.emplace_hint(record.digests.end(), std::move(path), digest);
  }
  // Measured before "check " is taken, so it marks the same stretch of text that encode hashed.
  const std::size_t checked = in.consumed_from(bytes);
  Digest check{};
  // at_end refuses bytes after the checksum line, which the checksum itself does not cover.
  if (!in.literal("check ") || !in.digest(check) || !in.literal("\n") || !in.at_end()) return std::nullopt;
  if (check != tessaron_hash::blake2b_128_digest(bytes.substr(0, checked))) return std::nullopt;
  return record;
}

// No failure to open, read or decode is raised to the caller; the reason only goes to the debug
// log.
std::optional<PlanRecord> read_record(const AbsolutePath& install_dir) {
  std::string bytes;
  std::string why;
  int error = 0;
  const tessaron_fs::Fd dir =
      tessaron_fs::no_follow::open_directory_at(AT_FDCWD, install_dir.path().c_str(), error);
  if (!dir) {
    why = error == ENOENT ? "there is none" : std::error_code(error, std::generic_category()).message();
  } else if (read_small_file(dir.get(), std::string(kRecordName).c_str(), bytes, why)) {
    if (auto record = decode(bytes)) return record;
    why = "it is not a record of this version, or is damaged";
  }
  TLOG_DEBUG("[plan_record] no plan record in {}: {}", install_dir.debug(), why);
  return std::nullopt;
}

void write_record(const AbsolutePath& install_dir, const PlanRecord& record, const tessaron_fs::FileSystem& fs) {
  // Only the record's own names are the engine's (reached without following
  // a link): the install directory may be the user's link to another drive.
  const std::filesystem::path inside = disk::inside_install_dir(install_dir);
  bool made = false;
  with_path(kCreateDirectoryOp, install_dir.path(), [&] {
    // Must be asked before the directories are created, since afterwards the answer is always yes.
    made = !fs.status(install_dir.path());
    fs.create_directories_owned(inside, {});
  });

  const std::filesystem::path final_path = install_dir.path() / kRecordName;
  const std::filesystem::path temp_path = install_dir.path() / kRecordTempName;
  // A file cannot be renamed over a directory, so one standing at the record's name is removed
  // with its contents first.
  if (const auto there = fs.status_no_follow(inside, kRecordName); there && there->is_directory()) {
    std::error_code ec;
    std::filesystem::remove_all(final_path, ec);
    if (ec) tessaron_error::throw_io_with_path(ec.value(), kClearOp, final_path);
  }

  const std::string bytes = encode(record);
  // The new text is written and synced under the temporary name before the rename, so a crash
  // leaves the old record or the whole new one at the final name, not half of one.
  try {
    with_path(kWriteOp, temp_path, [&] {
      auto file = fs.open_owned(inside, kRecordTempName, tessaron_fs::OpenMode::CreateOrTruncate);
      file->write_at(0, bytes);
      file->sync();
      file->close();
    });
    with_path(kRenameOp, final_path, [&] { fs.rename(temp_path, final_path); });
  } catch (const tessaron_error::Error&) {
    // A failed cleanup is only logged, so that the caller gets the error that stopped the write.
    try {
      (void)fs.unlink_no_follow(inside, kRecordTempName);
    } catch (const tessaron_error::Error& e) {
      TLOG_DEBUG("[plan_record] could not remove {}: {}", tessaron_error::debug_text::quote(temp_path.native()),
                 e.display());
    }
    throw;
  }
  // The rename is an entry in the directory, which needs its own sync to outlast a power loss.
  with_path(kFlushOp, install_dir.path(), [&] { fs.sync_directory(install_dir.path()); });
  // A directory just made is itself an entry in its parent, so the parent is synced too.
  if (made) {
    if (const auto parent = install_dir.parent()) {
      with_path(kFlushOp, parent->path(), [&] { fs.sync_directory(parent->path()); });
    }
  }
}

void remove_record(const AbsolutePath& install_dir, const tessaron_fs::FileSystem& fs) {
  const std::filesystem::path inside = disk::inside_install_dir(install_dir);
  // The record goes before the temporary file: if the second removal fails, what stays is a name
  // read_record does not open and the next write truncates.
  for (const std::string_view name : {kRecordName, kRecordTempName}) {
    with_path(kClearOp, install_dir.path() / name, [&] { (void)fs.unlink_no_follow(inside, name); });
  }
}

}  // namespace tessaron::patch::plan_record
