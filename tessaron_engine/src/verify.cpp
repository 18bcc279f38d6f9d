#include "tessaron/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "fs/fd.hpp"
#include "tessaron/manifest/iterate_manifest_files.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_hash/blake2b.hpp"
#include "tessaron_logging/log.hpp"
#include "verify_ranges.hpp"
#include "thread_utils/available_parallelism.hpp"
#include "tessaron/util/execute_unordered.hpp"

TESSARON_LOG_TARGET("tessaron::verify");

namespace tessaron::verify {
namespace {

using verify_ranges::ChunkRange;
using verify_ranges::kStatsBytes;

using absolute_path::AbsolutePath;
using tessaron_error::Error;
using tessaron_error::IoFailure;
using tessaron_error::TessaronError;

// Files are read through a buffer of this size (smaller when less is left to
// read), and chunks are hashed straight out of it.
constexpr std::uint64_t kReadBufferBytes = 4 * 1024 * 1024;
// The name crash reports give the verification thread: it is unnamed.
constexpr const char* kThreadName = "<unnamed>";

Error closed_channel_failure() {
  return Error(tessaron_error::ForeignFailure("SendError", "sending on a closed channel", "SendError { .. }"));
}


// Opens `path` for reading, refusing anything but a regular file: opening a
// FIFO for reading would wait for a writer forever, and a device never ends.
tessaron_fs::Fd open_regular_file(const std::filesystem::path& path) {
  auto fd = tessaron_fs::Fd::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw tessaron_error::last_os_error();
  if (S_ISDIR(st.st_mode)) throw tessaron_error::io_error(EISDIR);
  if (!S_ISREG(st.st_mode)) throw Error(IoFailure(IoFailure::Kind::InvalidInput, "not a regular file"));
  return fd;
}

// Reads `bytes` bytes of a file from `offset` on, in order, through one
// buffer, and hands them to a hasher piece by piece (no chunk is copied).
class RangeReader {
 public:
  // Throws the open failure.
  RangeReader(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t bytes)
      : fd_(open_regular_file(path)),
        capacity_(static_cast<std::size_t>(std::min(kReadBufferBytes, bytes))),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)),
        next_offset_(offset),
        left_(bytes) {
    // Read-ahead helps a cold cache and costs nothing on a warm one.
    (void)::posix_fadvise(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(bytes),
                          POSIX_FADV_SEQUENTIAL);
  }

  // Feeds the next `size` bytes to `hasher`. Throws the read failure, or
  // UnexpectedEof when the file ends first.
  void hash_next(std::uint64_t size, tessaron_hash::Blake2b128& hasher) {
    while (size > 0) {
      if (pos_ == len_) fill();
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, len_ - pos_));
      hasher.update(buffer_.get() + pos_, take);
      pos_ += take;
      size -= take;
    }
  }

 private:
  void fill() {
    // Requires: the chunks asked for lie inside the range given.
    assert(left_ > 0);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, left_));
    ssize_t n = 0;
    do {
      n = ::pread(fd_.get(), buffer_.get(), want, static_cast<off_t>(next_offset_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw tessaron_error::last_os_error();
    if (n == 0) throw Error(IoFailure(IoFailure::Kind::UnexpectedEof, "failed to fill whole buffer"));
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    next_offset_ += static_cast<std::uint64_t>(n);
    left_ -= static_cast<std::uint64_t>(n);
  }

  tessaron_fs::Fd fd_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t pos_ = 0;  // next unread byte in the buffer
  std::size_t len_ = 0;  // bytes in the buffer
  std::uint64_t next_offset_;  // file offset of the next read
  std::uint64_t left_;         // range bytes not yet read from the file
};

// One file to check, shared by the work items of its ranges.
struct Target {
  const manifest::File* file;
  AbsolutePath path;
  patch::SharedRelativePath relative_path;
};

// Every chunk of the file corrupt at its own offset: what an unreadable file
// gives.
VerificationResult all_corrupt(const Target& target) {
  VerificationResult result;
  std::uint64_t offset = 0;
  for (const manifest::Chunk& chunk : target.file->chunks) {
    result.mark_corrupt(chunk.hash, ChunkLocation{target.relative_path, offset, chunk.size});
    offset += chunk.size;
  }
  return result;
}

struct RangeOutcome {
  // The chunks of the range that hashed differently.
  VerificationResult result;
  // Set when the file could not be opened or read to the end of the range.
  bool read_failed = false;
  // Set when a `Stats` event found nobody listening; reading stopped there.
  bool listener_gone = false;
};

RangeOutcome verify_range(const EventSender& sender, const Target& target, const ChunkRange& range) {
  RangeOutcome out;
  std::uint64_t unreported = 0;
  try {
    RangeReader reader(target.path.path(), range.offset, range.bytes);
    std::uint64_t offset = range.offset;
    for (std::size_t i = range.first; i < range.end; ++i) {
      const manifest::Chunk& chunk = target.file->chunks[i];
      tessaron_hash::Blake2b128 hasher;
      reader.hash_next(chunk.size, hasher);
      if (tessaron_hash::to_u128(hasher.finish()) != chunk.hash) {
        out.result.mark_corrupt(chunk.hash, ChunkLocation{target.relative_path, offset, chunk.size});
      }
      unreported += chunk.size;
      if (unreported > kStatsBytes) {
        if (!sender.send(Stats{unreported})) {
          out.listener_gone = true;
          return out;
        }
        unreported = 0;
      }
      offset += chunk.size;
    }
  } catch (const Error& e) {
    TLOG_DEBUG("Failed to open or read file. file_path={}, err={}", target.path.debug(), e.failure().debug());
    out.read_failed = true;
    return out;
  }
  if (unreported != 0 && !sender.send(Stats{unreported})) out.listener_gone = true;
  return out;
}

// One range of one file, for one worker.
struct WorkItem {
  EventSender sender;
  std::size_t target = 0;
  std::size_t part = 0;  // the range's number within its file
  ChunkRange range;
};

struct PartOutcome {
  std::size_t target = 0;
  std::size_t part = 0;
  RangeOutcome outcome;
};

// The ranges of one file as they come back.
struct FileParts {
  std::size_t missing = 0;
  bool read_failed = false;
  std::vector<VerificationResult> results;  // by part number
};

std::size_t default_workers() { return std::max<std::size_t>(thread_utils::available_parallelism(), 2) - 1; }

}  // namespace

void VerificationResult::merge(VerificationResult other) {
  for (auto& [hash, locations] : other.corrupt_chunks) {
    std::vector<ChunkLocation>& into = corrupt_chunks[hash];
    if (into.empty()) {
      into = std::move(locations);
    } else {
      into.insert(into.end(), std::make_move_iterator(locations.begin()),
                  std::make_move_iterator(locations.end()));
    }
  }
}

void VerificationResult::mark_corrupt(ChunkHash hash, ChunkLocation location) {
  corrupt_chunks[hash].push_back(std::move(location));
}

std::size_t VerificationResult::corrupt_chunk_count() const noexcept {
  std::size_t count = 0;
  for (const auto& entry : corrupt_chunks) count += entry.second.size();
  return count;
}

std::string debug_string(const VerificationResult& result) {
  std::string out = "VerificationResult { corrupt_chunks: {";
  bool first_hash = true;
  for (const auto& [hash, locations] : result.corrupt_chunks) {
    if (!first_hash) out += ", ";
    first_hash = false;
    out += manifest::chunk_hash::to_decimal(hash);
    out += ": [";
    for (std::size_t i = 0; i < locations.size(); ++i) {
      if (i > 0) out += ", ";
      out += patch::debug_string(locations[i]);
    }
    out += ']';
  }
  out += "} }";
  return out;
}

std::string debug_string(const VerificationEvent& event) {
  struct Visitor {
    std::string operator()(const Stats& stats) const {
      return "Stats { bytes_verified: " + std::to_string(stats.bytes_verified) + " }";
    }
    std::string operator()(const Complete& complete) const {
      return "Complete { result: " + debug_string(complete.result) + " }";
    }
    std::string operator()(const FatalError& fatal) const { return "FatalError(" + fatal.error.failure().debug() + ")"; }
  };
  return std::visit(Visitor{}, event);
}

VerificationResult verify_chunks(const EventSender& sender, const manifest::File& file,
                                 const AbsolutePath& file_path, std::string_view relative_path) {
  const Target target{&file, file_path, std::make_shared<const std::filesystem::path>(relative_path)};
  RangeOutcome outcome = verify_range(sender, target, verify_ranges::whole_file(file));
  if (outcome.read_failed) return all_corrupt(target);
  return std::move(outcome.result);
}

VerificationResult verify_files(const AbsolutePath& directory, const std::map<std::string, manifest::File>& files,
                                const EventSender& sender, const VerifyOptions& options) {
  std::vector<Target> targets;
  std::vector<FileParts> parts;
  std::deque<WorkItem> items;
  for (const auto& [relative, file] : files) {
    // A file without chunks has nothing to check and nothing to report.
    if (file.chunks.empty()) continue;
    const std::size_t index = targets.size();
    targets.push_back(Target{&file, directory.join(relative), std::make_shared<const std::filesystem::path>(relative)});
    std::vector<ChunkRange> ranges = verify_ranges::split_into_ranges(file, options.range_bytes);
    parts.push_back(FileParts{ranges.size(), false, std::vector<VerificationResult>(ranges.size())});
    for (std::size_t part = 0; part < ranges.size(); ++part) {
      items.push_back(WorkItem{sender, index, part, ranges[part]});
    }
  }

  const std::size_t workers = options.workers != 0 ? options.workers : default_workers();
  std::vector<PartOutcome> outcomes = tessaron::util::execute_unordered(
      std::move(items), workers, [&targets](WorkItem item) {
        RangeOutcome outcome = verify_range(item.sender, targets[item.target], item.range);
        // Nobody wants the result any more: stop this worker and, through the
        // failure, every other one.
        if (outcome.listener_gone) throw closed_channel_failure();
        return PartOutcome{item.target, item.part, std::move(outcome)};
      });

  VerificationResult merged;
  for (PartOutcome& done : outcomes) {
    FileParts& file = parts[done.target];
    if (done.outcome.read_failed) {
      file.read_failed = true;
    } else {
      file.results[done.part] = std::move(done.outcome.result);
    }
    if (--file.missing != 0) continue;
    // Every range of the file is in: its result joins in chunk order.
    if (file.read_failed) {
      merged.merge(all_corrupt(targets[done.target]));
    } else {
      for (VerificationResult& result : file.results) merged.merge(std::move(result));
    }
    std::vector<VerificationResult>().swap(file.results);
  }
  return merged;
}

VerificationResult verify(const AbsolutePath& install_directory, const EventSender& sender) {
  const manifest::Manifest manifest = manifest::Manifest::read(manifest::Manifest::path(install_directory));
  const std::map<std::string, manifest::File> files = manifest::get_files_excluding_user_data(manifest);
  return verify_files(install_directory.join("content"), files, sender);
}

void run_verification(AbsolutePath content_directory, std::map<std::string, manifest::File> files,
                      EventSender sender, VerifyOptions options) noexcept {
  std::optional<Error> failure;
  try {
    VerificationResult result = verify_files(content_directory, files, sender, options);
    (void)sender.send(Complete{std::move(result)});
    return;
  } catch (const Error& e) {
    failure = e;
  } catch (...) {
    const std::exception_ptr crash = std::current_exception();
    tessaron_error::report_crash(crash);
    try {
      failure = Error(TessaronError::ThreadPanic(tessaron_error::panic_err_to_string(crash), kThreadName));
    } catch (...) {
      return;  // out of memory even for the report: the listener sees the channel close
    }
  }
  try {
    const std::string inner = failure->failure().debug();
    (void)sender.send(FatalError{Error(TessaronError::VerifierFailed(inner))});
    TLOG_WARN("Failed to verify. error={}", inner);
  } catch (...) {
    tessaron_error::report_crash(std::current_exception());
  }
}

}  // namespace tessaron::verify
