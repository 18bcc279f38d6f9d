/*
 * Runs the shard manager on a monitored thread of its own and talks to it only through a channel:
 * handles queue parcels, and stopping is one more message. A caller that wants the outcome calls
 * `stop` and then `join`; `join` sends nothing, so by itself it waits until something else ends
 * the manager. The destructor does both when no one has joined, but drops the outcome.
 */
#include "tessaron_parcel/writer/parcel_writer.hpp"

#include <cassert>
#include <utility>

#include "shard_manager.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron_parcel::writer");

namespace tessaron_parcel::writer {

using shard_manager::ShardManager;
using tessaron_error::Error;

// Only queues the parcel: a normal return does not mean it was written, and later failures don't
// surface here. Throws when the manager's channel is closed.
void ParcelWriterHandle::write_parcel(types::DownloadedParcel parcel) const {
  if (!sender_.send(shard_manager::WriteParcel{std::move(parcel)})) throw shard_manager::closed_channel_error();
}

// Makes the channel as an argument, so that the other constructor can keep the sender and move the
// receiver into the thread.
ParcelWriter::ParcelWriter(Config config, std::unique_ptr<traits::ParcelWriterProgressReporter> reporter,
                           absolute_path::AbsolutePath downloading_directory,
                           std::shared_ptr<tessaron_journal::FileJournal> journal,
                           const tessaron_fs::FileSystem& file_system)
    : ParcelWriter(thread_utils::channel<shard_manager::ShardManagerMessage>(), config, std::move(reporter),
                   std::move(downloading_directory), std::move(journal), file_system) {}

ParcelWriter::ParcelWriter(
    std::pair<shard_manager::ShardManagerSender, shard_manager::ShardManagerReceiver> queue, Config config,
    std::unique_ptr<traits::ParcelWriterProgressReporter> reporter, absolute_path::AbsolutePath downloading_directory,
    std::shared_ptr<tessaron_journal::FileJournal> journal, const tessaron_fs::FileSystem& file_system)
    : sender_(std::move(queue.first)) {
  assert(reporter != nullptr);
  // Fetched in a statement of its own because `reporter` is moved into the lambda below, and the
  // order in which call arguments are evaluated is not fixed.
  std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> failure_reporter = reporter->get_failure_reporter();
  thread_ = tessaron_error::spawn_monitor(
      std::string(shard_manager::kThreadName), std::move(failure_reporter),
      [config, reporter = std::move(reporter), receiver = std::move(queue.second), self = sender_,
       downloading_directory = std::move(downloading_directory), journal = std::move(journal),
       &file_system]() mutable {
        // Built on the new thread, so an exception from its constructor ends that thread and not
        // the caller's. `file_system` is held by reference and must outlive the thread.
        ShardManager manager(config, std::move(reporter), std::move(receiver), std::move(self),
                             downloading_directory, std::move(journal), file_system);
        manager.run();
      });
}

ParcelWriter::~ParcelWriter() {
  // Nothing is left to do after `join`. Otherwise both results are ignored, since a destructor
  // must not throw.
  if (!thread_.joinable()) return;
  (void)sender_.send(shard_manager::Stop{});
  (void)thread_.join();
}

void ParcelWriter::stop() {
  TLOG_DEBUG("[parcel-writer] sending stop request to shard manager thread.");
  if (!sender_.send(shard_manager::Stop{})) throw shard_manager::closed_channel_error();
}

void ParcelWriter::join() {
  if (!thread_.joinable()) return;
  TLOG_DEBUG("[parcel-writer] waiting for shard manager to stop.");
  // The exception that ended the thread comes back as its text and the thread's name inside an
  // Error; its original type is lost to the caller.
  if (const std::exception_ptr crash = thread_.join()) {
    throw Error(tessaron_error::TessaronError::ThreadPanic(tessaron_error::panic_err_to_string(crash),
                                                           std::string(shard_manager::kThreadName)));
  }
  TLOG_DEBUG("[parcel-writer] shard manager has stopped successfully.");
}

}  // namespace tessaron_parcel::writer
