#include "tessaron/patch/finalize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fs/fd.hpp"
#include "patch/file_workers.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/checked_join.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron/util/make_executable.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_logging/log.hpp"
#include "thread_utils/start_thread.hpp"

TESSARON_LOG_TARGET("tessaron::patch::patcher");

namespace tessaron::patch::patcher {

namespace {

namespace stdfs = std::filesystem;
using absolute_path::AbsolutePath;
using tessaron_error::Error;
using tessaron_error::with_path;

constexpr std::string_view kCreateParentOp = "tessaron::patch::patcher:338";
constexpr std::string_view kRenameDestinationOp = "tessaron::patch::patcher:343";
constexpr std::string_view kRenameSourceOp = "tessaron::patch::patcher:344";
constexpr std::string_view kFlushDirectoryOp = "tessaron::patch::patcher:352";
constexpr std::string_view kRemoveOp = "tessaron::patch::patcher:366";

enum class EntryKind { Missing, Directory, Other };

// What is at `path` itself (a symbolic link is not followed). A path under a
// file (ENOTDIR) is missing too. `regular_size`, when given, gets the size of
// a regular file found there (0 for anything else).
EntryKind entry_kind(const AbsolutePath& path, std::string_view op, std::uint64_t* regular_size = nullptr) {
  struct stat st {};
  if (::lstat(path.path().c_str(), &st) == 0) {
    if (regular_size != nullptr) *regular_size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
  }
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return EntryKind::Missing;
  tessaron_error::throw_io_with_path(error, op, path.path());
}

// Removes `relative` below the content directory as a file, never through a
// symbolic link (one in place of the content directory or of a directory on
// the way): what lies behind a link is not the install's. Gives what it did.
tessaron_fs::Unlinked remove_entry(const AbsolutePath& content_dir, const stdfs::path& relative,
                                   const tessaron_fs::FileSystem& fs) {
  const AbsolutePath path = checked_join(content_dir, relative.generic_string());
  const tessaron_fs::Unlinked outcome =
      with_path(kRemoveOp, path.path(), [&] { return fs.unlink_no_follow(content_dir, relative); });
  if (outcome == tessaron_fs::Unlinked::BehindLink) {
    TLOG_WARN("Not removing a file behind a symbolic link: it is not the install's. path={}", path.debug());
  }
  return outcome;
}

// The installed build's obsolete paths, the only entries a move may remove.
// The set is made on first use: most patches never need it.
class ObsoletePaths {
 public:
  explicit ObsoletePaths(const std::vector<std::string>& paths) : paths_(paths) {}
  bool contains(const std::string& path) {
    if (!set_) set_.emplace(paths_.begin(), paths_.end());
    return set_->contains(path);
  }

 private:
  const std::vector<std::string>& paths_;
  std::optional<std::unordered_set<std::string>> set_;
};

// Removes the first obsolete file found among the ancestors of `relative`
// under `content_dir`, where the new file's parent directory must go. False
// when none is in the way or the one in the way may not be removed.
bool clear_file_above(const AbsolutePath& content_dir, const stdfs::path& relative, ObsoletePaths& obsolete,
                      const tessaron_fs::FileSystem& fs) {
  stdfs::path prefix;
  for (const stdfs::path& component : relative.parent_path()) {
    prefix /= component;
    const AbsolutePath ancestor = checked_join(content_dir, prefix);
    switch (entry_kind(ancestor, kRemoveOp)) {
      case EntryKind::Missing:
        return false;
      case EntryKind::Directory:
        continue;
      case EntryKind::Other:
        if (!obsolete.contains(prefix.generic_string())) return false;
        TLOG_INFO("[do_patch] removing the obsolete file {} where the directory of {} goes.", ancestor.debug(),
                  tessaron_error::debug_text::quote(relative.generic_string()));
        return remove_entry(content_dir, prefix, fs) == tessaron_fs::Unlinked::Removed;
    }
  }
  return false;
}

// The failure of a directory in the way of a move that holds `entry`, which
// the installed build does not list as obsolete.
Error directory_in_the_way(const AbsolutePath& destination, const AbsolutePath& source, const std::string& entry) {
  using tessaron_error::IoFailure;
  Error failure(IoFailure(IoFailure::Kind::AlreadyExists,
                          "a directory stands where the file goes and holds " +
                              tessaron_error::debug_text::quote(entry) +
                              ", which the installed build does not list as obsolete; it is left in place"));
  return tessaron_error::annotate(tessaron_error::annotate(failure, kRenameDestinationOp, destination.path()),
                                  kRenameSourceOp, source.path());
}

// Removes the directory `destination` (at `relative` under the content
// directory) when every file below it is obsolete and it is not reached
// through a symbolic link: the files, then the emptied directories, deepest
// first. Throws `directory_in_the_way` before touching anything when one is
// not.
void clear_directory_at(const AbsolutePath& content_dir, const AbsolutePath& destination, const AbsolutePath& source,
                        const stdfs::path& relative, ObsoletePaths& obsolete, const tessaron_fs::FileSystem& fs) {
  const auto itself = fs.status_no_follow(content_dir, relative);
  if (!itself || !itself->is_directory()) {
    using tessaron_error::IoFailure;
    Error failure(IoFailure(IoFailure::Kind::AlreadyExists,
                            "a directory stands where the file goes, reached through a symbolic link; nothing is "
                            "removed through a link, so it is left in place"));
    throw tessaron_error::annotate(tessaron_error::annotate(failure, kRenameDestinationOp, destination.path()),
                                   kRenameSourceOp, source.path());
  }
  std::vector<stdfs::path> files;
  std::vector<AbsolutePath> directories{destination};
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(destination.path(), ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path inner = it->path().lexically_relative(destination.path());
    const std::string entry = (relative / inner).generic_string();
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      directories.push_back(checked_join(destination, inner));
    } else if (obsolete.contains(entry)) {
      files.push_back(relative / inner);
    } else {
      throw directory_in_the_way(destination, source, entry);
    }
  }
  if (ec) tessaron_error::throw_io_with_path(ec.value(), kRemoveOp, destination.path());

  TLOG_INFO("[do_patch] removing the obsolete directory {} where {} goes ({} files).", destination.debug(),
            tessaron_error::debug_text::quote(relative.generic_string()), files.size());
  for (const stdfs::path& file : files) remove_entry(content_dir, file, fs);
  // Parents come before their children in the walk.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    if (::rmdir(it->path().c_str()) != 0) tessaron_error::throw_io_with_path(errno, kRemoveOp, it->path());
  }
}

// Below this many records `move_files` runs on the calling thread alone.
constexpr std::size_t kParallelFrom = 64;
// How far the checks may run ahead of the moves.
constexpr std::size_t kLookAhead = 64;

// One record's paths.
struct Move {
  AbsolutePath source;
  AbsolutePath destination;
};

// What the workers found before a move.
struct MoveCheck {
  bool source_present = false;
  // Anything at the destination, a directory too (links not followed).
  bool destination_present = false;
  bool destination_is_directory = false;
  tessaron_fs::Fd replaced;  // the large file the move replaces, held open (ReplacedFiles)
};

void rename_into_place(const AbsolutePath& source, const AbsolutePath& destination, const tessaron_fs::FileSystem& fs) {
  with_path(kRenameSourceOp, source.path(), [&] {
    with_path(kRenameDestinationOp, destination.path(), [&] { fs.rename(source.path(), destination.path()); });
  });
}

// Makes `parent` with every missing directory above it. Each directory made
// is a new entry of the one above it, which `flush` then holds, so that the
// entry is flushed with the moves: without it the new directory, and every
// file moved into it, could be gone after a power cut although the journal
// records the moves as done.
void create_parent(const AbsolutePath& parent, std::set<stdfs::path>& flush, const tessaron_fs::FileSystem& fs) {
  with_path(kCreateParentOp, parent.path(), [&] {
    // Noted before they are made: a creation that fails half-way and is
    // tried again finds some of them there already.
    for (stdfs::path dir = parent.path(); dir.has_relative_path() && !fs.status(dir); dir = dir.parent_path()) {
      flush.insert(dir.parent_path());
    }
    fs.create_directories(parent.path());
  });
}

// Reads what is at a record's source and destination before its move, and
// makes the rebuilt file executable: the file the rename puts in place, so
// this may run ahead of the move, off the thread that moves.
MoveCheck check_move(const AbsolutePath& downloading_dir, const stdfs::path& relative, const Move& move,
                     const tessaron_fs::FileSystem& fs) {
  MoveCheck check;
  // Nothing in "downloading" is reached through a symbolic link: a link
  // there was not rebuilt by the transfer, and is not moved.
  check.source_present = fs.status_no_follow(downloading_dir, relative).has_value();
  if (!check.source_present) return check;
  std::uint64_t replaced_size = 0;
  const EntryKind destination = entry_kind(move.destination, kRenameDestinationOp, &replaced_size);
  check.destination_present = destination != EntryKind::Missing;
  switch (destination) {
    case EntryKind::Directory: check.destination_is_directory = true; break;
    case EntryKind::Other:
      // Only a large file is worth the descriptor; the stat above says which.
      if (replaced_size >= ReplacedFiles::kHoldFromBytes) check.replaced = ReplacedFiles::hold(move.destination);
      break;
    case EntryKind::Missing: break;
  }
  util::make_executable(move.source);
  return check;
}

// Moves a record's file after `check_move`. A source that is gone was moved
// by an earlier run: its destination is made executable (it fails when that
// is missing too).
void finish_move(const AbsolutePath& content_dir, const stdfs::path& relative, const Move& move, MoveCheck& check,
                 ObsoletePaths& obsolete, ReplacedFiles& replaced, const tessaron_fs::FileSystem& fs) {
  if (check.source_present) {
    if (check.destination_is_directory) {
      clear_directory_at(content_dir, move.destination, move.source, relative, obsolete, fs);
    }
    rename_into_place(move.source, move.destination, fs);
    replaced.add(std::move(check.replaced));
  } else {
    TLOG_WARN("Attempted to move file but it didn't exist. path={}", move.source.debug());
    util::make_executable(move.destination);
  }
}

}  // namespace

tessaron_fs::Fd ReplacedFiles::hold(const AbsolutePath& path) noexcept {
  tessaron_fs::Fd fd(::open(path.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < kHoldFromBytes) {
    return tessaron_fs::Fd();
  }
  return fd;
}

ReplacedFiles::~ReplacedFiles() {
  if (held_.empty()) return;
  try {
    auto held = std::make_shared<std::vector<tessaron_fs::Fd>>(std::move(held_));
    thread_utils::start_thread(
        thread_utils::ThreadEnd::Detached, "patch-free", [held] { held->clear(); },
        [](std::exception_ptr) noexcept {});
  } catch (...) {
    // No thread: the blocks are freed here, as the renames would have.
  }
}

void ReplacedFiles::add(tessaron_fs::Fd fd) {
  if (fd.get() >= 0) held_.push_back(std::move(fd));
}

FinalizingProgress::FinalizingProgress(app_sender::AppSender& app_sender, std::uint64_t moves,
                                       std::uint64_t removals)
    : app_sender_(app_sender) {
  progress_.progress = 1;
  progress_.total = moves + removals + 5;
  app_sender_.force_transition(progress_, Stage::Finalizing);
}

void FinalizingProgress::advance() {
  ++progress_.progress;
  app_sender_.transition(progress_, Stage::Finalizing);
}

void FinalizingProgress::advance_forced() {
  ++progress_.progress;
  app_sender_.force_transition(progress_, Stage::Finalizing);
}

void move_files(const std::vector<plan::MoveRecord>& records, const AbsolutePath& downloading_dir,
                const AbsolutePath& content_dir, const std::vector<std::string>& obsolete_paths,
                FinalizingProgress& progress, const tessaron_fs::FileSystem& fs, const StepObserver& observer) {
  ReplacedFiles replaced;
  move_files(records, downloading_dir, content_dir, obsolete_paths, progress, fs, observer, replaced);
}

void move_files(const std::vector<plan::MoveRecord>& records, const AbsolutePath& downloading_dir,
                const AbsolutePath& content_dir, const std::vector<std::string>& obsolete_paths,
                FinalizingProgress& progress, const tessaron_fs::FileSystem& fs, const StepObserver& observer,
                ReplacedFiles& replaced, const MoveMarks& marks) {
  TLOG_DEBUG("[do_patch] moving {} files.", records.size());
  ObsoletePaths obsolete(obsolete_paths);
  const auto path_of = [&](std::size_t index) { return records[index].relative_path->generic_string(); };
  // The records [0, marked) have been handed to `marks.mark`.
  std::size_t marked = 0;

  // The parent directories first, in the records' order, up to the first
  // record whose path is refused or whose directory cannot simply be made
  // (an obsolete file may stand in its way): from that one on, the records
  // are moved one by one as they always were.
  std::vector<Move> moves;
  moves.reserve(records.size());
  // The parent directory of each destination, made when missing.
  std::set<stdfs::path> made;
  // The directories whose entries the moves change: those parents, and the
  // parent of every directory made.
  std::set<stdfs::path> flush;
  std::optional<Error> parent_failure;
  for (const plan::MoveRecord& record : records) {
    std::optional<Move> move;
    try {
      move.emplace(Move{checked_join(downloading_dir, *record.relative_path),
                        checked_join(content_dir, *record.relative_path)});
    } catch (const Error&) {
      break;  // refused again, in order, below
    }
    if (auto parent = move->destination.parent(); parent && !made.contains(parent->path())) {
      try {
        create_parent(*parent, flush, fs);
      } catch (const Error& e) {
        parent_failure = e;
        break;
      }
      made.insert(parent->path());
    }
    moves.push_back(std::move(*move));
  }

  // What is at each source and destination is read ahead on workers; the
  // renames stay on this thread, in order (the kernel takes them one at a
  // time anyway), so that a run stopped at any point has moved a leading run
  // of the records, which is what a resumed run expects to find.
  std::vector<MoveCheck> checks(moves.size());
  {
    file_workers::FileWorkers checking(
        moves.size(), file_workers::threads_for(moves.size(), kParallelFrom),
        [&](std::size_t index) {
          checks[index] = check_move(downloading_dir, *records[index].relative_path, moves[index], fs);
        },
        kLookAhead);
    // Whether the record's place holds something the installed build does
    // not list (its check has run).
    const auto takes_unlisted_place = [&](std::size_t index) {
      return checks[index].source_present && checks[index].destination_present && marks.installed_lists &&
             !marks.installed_lists(path_of(index));
    };
    for (std::size_t index = 0; index < moves.size(); ++index) {
      if (const Error* failure = checking.wait_for(index)) throw *failure;
      if (marks.mark && index >= marked) {
        std::vector<std::string> batch;
        std::size_t end = index;
        while (end < moves.size() && end < index + kMoveMarkBatch) {
          // A record whose check failed ends the batch; its failure is met
          // when the moves reach it.
          if (end > index && checking.wait_for(end) != nullptr) break;
          const bool alone = takes_unlisted_place(end);
          if (alone && end > index) break;
          batch.push_back(path_of(end++));
          if (alone) break;
        }
        marks.mark(batch);
        marked = end;
      }
      finish_move(content_dir, *records[index].relative_path, moves[index], checks[index], obsolete, replaced, fs);
      progress.advance();
      if (observer) observer("moved_file");
    }
  }

  for (std::size_t index = moves.size(); index < records.size(); ++index) {
    const stdfs::path& relative = *records[index].relative_path;
    const Move move{checked_join(downloading_dir, relative), checked_join(content_dir, relative)};
    if (auto parent = move.destination.parent()) {
      if (made.insert(parent->path()).second) {
        try {
          // The first of these records failed to make its directory above.
          if (index == moves.size() && parent_failure) throw *parent_failure;
          create_parent(*parent, flush, fs);
        } catch (const Error&) {
          if (!clear_file_above(content_dir, relative, obsolete, fs)) throw;
          create_parent(*parent, flush, fs);
        }
      }
    }
    MoveCheck check = check_move(downloading_dir, relative, move, fs);
    // The records left after a directory that could not be made are few:
    // each is marked alone.
    if (marks.mark) marks.mark({path_of(index)});
    finish_move(content_dir, relative, move, check, obsolete, replaced, fs);
    progress.advance();
    if (observer) observer("moved_file");
  }

  // The renames, and the directories made for them, reach the disk before
  // anything records them as done. The flushes run at once (the file system
  // can fold them into one commit); the failure reported is the one of the
  // first directory in path order.
  flush.insert(made.begin(), made.end());
  const std::vector<stdfs::path> parents(flush.begin(), flush.end());
  file_workers::FileWorkers flushing(parents.size(), file_workers::threads_for(parents.size(), 2),
                                     [&](std::size_t index) {
                                       with_path(kFlushDirectoryOp, parents[index],
                                                 [&] { fs.sync_directory(parents[index]); });
                                     });
  if (auto failure = flushing.finish()) throw *failure;
}

void remove_files(const std::vector<std::string>& paths, const AbsolutePath& content_dir,
                  FinalizingProgress& progress, const tessaron_fs::FileSystem& fs, const StepObserver& observer) {
  TLOG_DEBUG("[do_patch] removing {} files", paths.size());
  for (const std::string& path : paths) {
    if (remove_entry(content_dir, path, fs) == tessaron_fs::Unlinked::Directory) {
      TLOG_DEBUG("[do_patch] {} is a directory of the new build now; left in place.",
                 checked_join(content_dir, path).debug());
    }
    progress.advance();
    if (observer) observer("removed_file");
  }
}

std::optional<std::string> find_move_mismatch(const std::vector<tessaron_journal::model::FileIntent>& intents,
                                              const std::map<std::string, manifest::File>& files,
                                              const AbsolutePath& downloading_dir, const AbsolutePath& content_dir,
                                              const tessaron_fs::FileSystem& fs, bool moves_marked) {
  using tessaron_error::debug_text::quote;
  const std::string* unmoved = nullptr;  // the first file found still in "downloading"
  for (const auto& intent : intents) {
    if (intent.committed && !moves_marked) continue;
    const auto file = files.find(intent.relative_path);
    if (file == files.end()) continue;
    const AbsolutePath source = checked_join(downloading_dir, intent.relative_path);
    // Nothing in "downloading" is reached through a symbolic link. A link
    // there (or on the way) is no rebuilt file, nor the trace of a move: the
    // rebuilt file was replaced from outside.
    const auto status = fs.status_no_follow(downloading_dir, intent.relative_path);
    if (!status && (entry_kind(downloading_dir, kRenameSourceOp) == EntryKind::Other ||
                    entry_kind(source, kRenameSourceOp) != EntryKind::Missing)) {
      return fmt::format("{} in {} is a symbolic link or lies behind one", quote(intent.relative_path),
                         downloading_dir.debug());
    }
    if (status) {
      if (status->size != file->second.size) {
        return fmt::format("{} in {} is {} bytes long, not {}", quote(intent.relative_path), downloading_dir.debug(),
                           status->size, file->second.size);
      }
      if (unmoved == nullptr) unmoved = &intent.relative_path;
      continue;
    }
    if (unmoved != nullptr) {
      return fmt::format("{} is missing from {} although {}, which is moved before it, is still there",
                         quote(intent.relative_path), downloading_dir.debug(), quote(*unmoved));
    }
    if (moves_marked && !intent.committed) {
      return fmt::format("{} is missing from {} although its move has not begun", quote(intent.relative_path),
                         downloading_dir.debug());
    }
    const AbsolutePath destination = checked_join(content_dir, intent.relative_path);
    if (entry_kind(destination, kRenameDestinationOp) == EntryKind::Missing) {
      return fmt::format("{} is neither in {} nor in {}", quote(intent.relative_path), downloading_dir.debug(),
                         content_dir.debug());
    }
    // A moved file has its new length; another length is the installed
    // build's file, whose rebuilt copy went missing before its move.
    const auto moved = fs.status(destination.path());
    if (moved && moved->is_regular() && moved->size != file->second.size) {
      return fmt::format("{} is missing from {} and {} holds {} bytes of it, not {}", quote(intent.relative_path),
                         downloading_dir.debug(), content_dir.debug(), moved->size, file->second.size);
    }
  }
  return std::nullopt;
}

}  // namespace tessaron::patch::patcher
