#include "flush_helper.hpp"

#include <utility>

#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron_parcel::writer::flush_helper");

namespace tessaron_parcel::writer::flush_helper {

using tessaron_error::Error;

std::string thread_name(std::size_t id) { return "parcel-flush-" + std::to_string(id); }

FlushHelper::FlushHelper(std::size_t id, std::shared_ptr<tessaron_journal::FileJournal> journal,
                         shard_manager::ShardManagerSender manager)
    : id_(id), journal_(std::move(journal)), manager_(manager) {
  thread_ = tessaron_error::spawn_monitor(thread_name(id),
                                          std::make_unique<shard_manager::ShardManagerMessageSender>(manager),
                                          [this] { run(); });
}

FlushHelper::~FlushHelper() { finish(); }

void FlushHelper::flush(const types::SharedPath& relative_path, std::shared_ptr<file_cache::FileWrapper> file) {
  submit(Job{relative_path, std::move(file), false, true, std::nullopt});
}

void FlushHelper::retire(const types::SharedPath& relative_path, std::shared_ptr<file_cache::FileWrapper> file,
                         bool needs_sync) {
  submit(Job{relative_path, std::move(file), true, needs_sync, std::nullopt});
}

void FlushHelper::submit(Job job) {
  std::unique_lock lock(mu_);
  if (job.retire) {
    room_.wait(lock, [&] { return ended_ || pending_retires_ < kMaxPendingRetires; });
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
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  if (!thread_.joinable()) return;
  // A crash of the helper went to the manager through the monitor.
  (void)thread_.join();
  TLOG_DEBUG("[parcel-writer-flush] flush helper {} synced {} times, busy {:.3f} s", id_, syncs_,
             std::chrono::duration<double>(busy_).count());
}

std::optional<Error> FlushHelper::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void FlushHelper::run() {
  // However the helper ends, a shard waiting for room goes on.
  struct EndGuard {
    FlushHelper& self;
    ~EndGuard() {
      std::lock_guard lock(self.mu_);
      self.ended_ = true;
      self.jobs_.clear();
      self.room_.notify_all();
    }
  } end_guard{*this};

  std::vector<Job> batch;
  batch.reserve(kMaxBatch);
  while (true) {
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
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
    std::lock_guard lock(mu_);
    pending_retires_ -= retired;
    room_.notify_all();
  }
}

void FlushHelper::process(std::vector<Job>& batch) {
  // Flush every file of the batch, taking each position first.
  for (Job& job : batch) {
    if (failed_paths_.contains(*job.path)) continue;
    std::optional<std::uint64_t> position;
    if (journal_) {
      try {
        position = journal_->file_progress(*job.path);
      } catch (const Error& e) {
        TLOG_WARN("[shard={}] Failed to commit file progress during file sync callback. error={}", id_, e.debug());
      }
    }
    try {
      if (job.needs_sync) {
        job.file->flush_to_disk();
        ++syncs_;
      }
      if (job.retire) job.file->close();
    } catch (const Error& e) {
      fail(job, e);
      continue;
    }
    job.position = position;
  }
  // Then commit them, in the same order.
  if (!journal_) return;
  for (const Job& job : batch) {
    if (!job.position) continue;
    try {
      journal_->commit_file_position(*job.path, *job.position);
    } catch (const Error& e) {
      TLOG_WARN("[shard={}] Failed to commit file progress during file sync callback. error={}", id_, e.debug());
    }
  }
}

void FlushHelper::fail(const Job& job, const Error& error) {
  // After a failed fdatasync the kernel may have dropped the dirty pages, and
  // a later flush could succeed without them: the file is never committed
  // again here.
  TLOG_ERROR("[parcel-writer-flush] failed to flush and close a file; its progress is not committed. error={}",
             error.debug());
  failed_paths_.insert(*job.path);
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!failure_) {
      failure_ = error;
      first = true;
    }
  }
  if (first) (void)manager_.send(shard_manager::FatalError{error});
}

}  // namespace tessaron_parcel::writer::flush_helper
