#include "flush_helper.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron_parcel::writer::flush_helper");

namespace tessaron_parcel::writer::flush_helper {

using tessaron_error::Error;

std::string thread_name(std::size_t id) { return "parcel-flush-" + std::to_string(id); }

std::size_t pending_retire_bound(std::size_t shards, std::size_t cache_size) {
  struct rlimit limit {};
  std::uint64_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    descriptors = limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(limit.rlim_cur);
  }
  const std::uint64_t per_shard = descriptors / 2 / std::max<std::size_t>(shards, 1);
  const std::uint64_t room = per_shard > cache_size ? per_shard - cache_size : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, kMinPendingRetires, kMaxPendingRetires));
}

FlushHelper::FlushHelper(std::size_t id, std::shared_ptr<tessaron_journal::FileJournal> journal,
                         shard_manager::ShardManagerSender manager, file_cache::OpenFileTable& table,
                         file_system_sync::FileSystemSync& group_sync, std::size_t max_pending_retires)
    : id_(id),
      journal_(std::move(journal)),
      table_(table),
      group_sync_(group_sync),
      max_pending_retires_(max_pending_retires),
      manager_(manager) {
  thread_ = tessaron_error::spawn_monitor(thread_name(id),
                                          std::make_unique<shard_manager::ShardManagerMessageSender>(manager),
                                          [this] { run(); });
}

FlushHelper::~FlushHelper() { finish(); }

void FlushHelper::flush(const types::SharedPath& relative_path, std::shared_ptr<file_cache::FileWrapper> file) {
  submit(Job{.path = relative_path, .file = std::move(file), .retire = false, .needs_sync = true});
}

void FlushHelper::retire(const types::SharedPath& relative_path, std::shared_ptr<file_cache::FileWrapper> file,
                         bool needs_sync) {
  submit(Job{.path = relative_path, .file = std::move(file), .retire = true, .needs_sync = needs_sync});
}

void FlushHelper::submit(Job job) {
  thread_utils::MutexLock lock(mu_);
  if (job.retire) {
    while (!ended_ && pending_retires_ >= max_pending_retires_) room_.wait(lock);
    // A helper that has ended flushes nothing more: the file is closed
    // without its commit as the job goes.
    if (ended_) return;
    ++pending_retires_;
  } else if (ended_) {
    return;
  }
  jobs_.push_back(std::move(job));
  work_.notify_one();
}

void FlushHelper::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  {
    thread_utils::MutexLock lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  if (!thread_.joinable()) return;
  // A crash of the helper went to the manager through the monitor.
  (void)thread_.join();
  TLOG_DEBUG("[parcel-writer-flush] flush helper {} synced {} times, busy {:.3f} s", id_, syncs_ + group_syncs_,
             std::chrono::duration<double>(busy_).count());
}

std::optional<Error> FlushHelper::failure() const {
  thread_utils::MutexLock lock(mu_);
  return failure_;
}

void FlushHelper::run() {
  // However the helper ends, a shard waiting for room goes on.
  struct EndGuard {
    FlushHelper& self;
    ~EndGuard() {
      thread_utils::MutexLock lock(self.mu_);
      self.ended_ = true;
      self.jobs_.clear();
      self.room_.notify_all();
    }
  } end_guard{*this};

  std::vector<Job> batch;
  batch.reserve(kMaxBatch);
  while (true) {
    {
      thread_utils::MutexLock lock(mu_);
      while (!stopping_ && jobs_.empty()) work_.wait(lock);
      if (jobs_.empty()) return;  // stopping, and nothing left
      while (!jobs_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
      }
    }
    const auto begin = std::chrono::steady_clock::now();
    process(batch);
    busy_ += std::chrono::steady_clock::now() - begin;
    std::size_t retired = 0;
    for (const Job& job : batch) retired += job.retire ? 1 : 0;
    batch.clear();  // the retired files' last references go here
    thread_utils::MutexLock lock(mu_);
    pending_retires_ -= retired;
    room_.notify_all();
  }
}

void FlushHelper::process(std::vector<Job>& batch) {
  group_sync(batch);

  // Flush every file of the batch, taking each position first; close those
  // whose last reference the job holds.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Job& job = batch[i];
    job.raw = job.file.get();
    {
      std::lock_guard lock(job.raw->flush_mutex());
      flush_locked(job);
    }
    // A later job of the batch for the same file keeps it alive for this
    // one's commit: only the last of them counts when the file may close.
    for (std::size_t j = i + 1; j < batch.size(); ++j) {
      if (batch[j].file == job.file) {
        job.file.reset();
        break;
      }
    }
  }
  // Then commit them, in the same order.
  if (journal_) {
    for (Job& job : batch) {
      if (!job.position) continue;
      std::lock_guard lock(job.raw->flush_mutex());
      // A later flush of the file may have committed more already (on
      // another helper), or failed since: a commit is never taken back, and
      // after a failure nothing more is committed.
      if (job.raw->failed || *job.position < job.raw->committed) continue;
      try {
        journal_->commit_file_position(*job.path, *job.position);
        job.raw->committed = *job.position;
      } catch (const Error& e) {
        TLOG_WARN("[shard={}] Failed to commit file progress during file sync callback. error={}", id_, e.debug());
      }
    }
  }
  // Let go of the rest: whoever lets go of a file last closes it.
  for (Job& job : batch) {
    if (job.closed || !job.file) continue;
    std::shared_ptr<file_cache::FileWrapper> file = job.file;
    job.file.reset();
    if (!table_.release(job.path, file)) continue;
    std::lock_guard lock(file->flush_mutex());
    try {
      file->close();
    } catch (const Error& e) {
      fail(job.path, *file, e);
    }
  }
}

std::optional<std::uint64_t> FlushHelper::take_position(const Job& job) {
  if (!journal_) return std::nullopt;
  try {
    return journal_->file_progress(*job.path);
  } catch (const Error& e) {
    TLOG_WARN("[shard={}] Failed to commit file progress during file sync callback. error={}", id_, e.debug());
    return std::nullopt;
  }
}

void FlushHelper::group_sync(std::vector<Job>& batch) {
  std::size_t closing = 0;
  for (const Job& job : batch) closing += job.retire && job.needs_sync ? 1 : 0;
  if (closing < kGroupSyncMin) return;
  // Each position is taken before the sync begins, so that it names only
  // bytes the sync covers: a file evicted from the cache may be opened and
  // written again meanwhile.
  std::vector<Job*> synced;
  for (Job& job : batch) {
    if (!job.retire || !job.needs_sync) continue;
    std::lock_guard lock(job.file->flush_mutex());
    if (job.file->failed) continue;
    job.synced_position = take_position(job);
    // Read after the position, as in `flush_locked`: a file another shard
    // writes too is flushed on its own.
    if (!job.file->shared()) synced.push_back(&job);
  }
  if (synced.size() < kGroupSyncMin || !group_sync_.sync_after_now()) return;
  ++group_syncs_;
  for (Job* job : synced) job->synced = true;
}

void FlushHelper::flush_locked(Job& job) {
  if (job.file->failed) return;
  // A file the group's sync covered needs no fdatasync of its own, and its
  // position is the one taken before that sync began.
  std::optional<std::uint64_t> position = job.synced ? job.synced_position : take_position(job);
  // Read after the position: a shard that wrote any byte it counts had
  // taken the file, and marked it shared, before.
  const bool needs_sync = !job.synced && (job.needs_sync || job.file->shared());
  try {
    if (needs_sync) {
      job.file->flush_to_disk();
      ++syncs_;
    }
    if (table_.release_if_last(job.path, job.file)) {
      job.file->close();
      job.closed = true;
    }
  } catch (const Error& e) {
    fail(job.path, *job.file, e);
    return;
  }
  job.position = position;
}

void FlushHelper::fail(const types::SharedPath& path, file_cache::FileWrapper& file, const Error& error) {
  // After a failed fdatasync the kernel may have dropped the dirty pages, and
  // a later flush could succeed without them: the file is never committed
  // again in this writer.
  TLOG_ERROR("[parcel-writer-flush] failed to flush and close a file; its progress is not committed. error={}",
             error.debug());
  file.failed = true;
  table_.mark_failed(path);
  bool first = false;
  {
    thread_utils::MutexLock lock(mu_);
    if (!failure_) {
      failure_ = error;
      first = true;
    }
  }
  if (first) (void)manager_.send(shard_manager::FatalError{error});
}

}  // namespace tessaron_parcel::writer::flush_helper
