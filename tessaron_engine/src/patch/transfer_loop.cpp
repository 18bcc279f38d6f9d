#include "tessaron/patch/transfer_loop.hpp"

#include <utility>
#include <variant>

#include "tessaron/message/overloaded.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/patch_event.hpp"
#include "tessaron/util/elapsed.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_journal/wal_checkpoint_scope_guard.hpp"
#include "tessaron_logging/log.hpp"
#include "tessaron_parcel/reader/parcel_reader.hpp"
#include "tessaron_parcel/writer/parcel_writer.hpp"

TESSARON_LOG_TARGET("tessaron::patch::patcher");

namespace tessaron::patch::patcher {

namespace {

using Clock = std::chrono::steady_clock;
using tessaron_error::Error;

// Runs one stop or join step of the shutdown; a failure is only logged.
template <class Fn>
void shutdown_step(const char* what, Fn&& step) noexcept {
  try {
    step();
  } catch (const Error& e) {
    TLOG_WARN("{}{}", what, e.debug());
  } catch (const std::exception& e) {
    TLOG_WARN("{}{}", what, e.what());
  } catch (...) {
    TLOG_WARN("{}unknown exception", what);
  }
}

// The fixed shutdown order over the threads that were started.
void shutdown_started(TransferThreads& threads, bool reader, bool writer) noexcept {
  TLOG_INFO("[patcher] shutting down threads.");
  if (reader) shutdown_step("Failed to stop parcel-downloader thread, error: ", [&] { threads.stop_reader(); });
  if (writer) {
    shutdown_step("Failed to stop parcel-writer thread, error: ", [&] { threads.stop_writer(); });
    shutdown_step("Failed to join on parcel-writer thread, error: ", [&] { threads.join_writer(); });
  }
  if (reader) shutdown_step("Failed to join on parcel-reader thread, error: ", [&] { threads.join_reader(); });
}

// The threads a transfer has started; stops and joins them once, on the
// first of `shutdown` or the destructor, so that no way out of the loop
// leaves a thread running.
class StartedThreads {
 public:
  explicit StartedThreads(TransferThreads& threads) : threads_(threads) {}
  StartedThreads(const StartedThreads&) = delete;
  StartedThreads& operator=(const StartedThreads&) = delete;
  ~StartedThreads() { shutdown(); }

  void start_writer(progress_reporter::ProgressReporter reporter) {
    threads_.start_writer(std::move(reporter));
    writer_ = true;
  }
  void start_reader(std::vector<plan::PatchChunk> requests, progress_reporter::ProgressReporter reporter) {
    threads_.start_reader(std::move(requests), std::move(reporter));
    reader_ = true;
  }

  void shutdown() noexcept {
    if (!reader_ && !writer_) return;
    shutdown_started(threads_, reader_, writer_);
    reader_ = writer_ = false;
  }

 private:
  TransferThreads& threads_;
  bool writer_ = false;
  bool reader_ = false;
};

// The first fatal error still queued on the channel, if any.
std::optional<Error> queued_fatal_error(PatchEventReceiver& events) {
  while (auto event = events.try_recv()) {
    if (auto* fatal = std::get_if<FatalError>(&*event)) return fatal->error;
  }
  return std::nullopt;
}

// Adds a reader's or writer's counter event to `stats`. Returns the watermark
// request it carries, if any.
enum class Watermark { None, High, Low };

Watermark apply_event(stats::PatchStats& stats, const ParcelReaderEvent& event) {
  std::visit(message::Overloaded{
                 [&](const ChunkReadFromNetwork& e) {
                   stats.add_network_read(e.cache_hit, e.chunk_read_summary.uncompressed_size,
                                          e.chunk_read_summary.compressed_size);
                 },
                 [&](const ChunkReadFromDisk& e) {
                   stats.add_disk_read(e.chunk_read_summary.uncompressed_size, e.chunk_read_summary.compressed_size);
                 },
             },
             event);
  return Watermark::None;
}

Watermark apply_event(stats::PatchStats& stats, const ParcelWriterEvent& event) {
  return std::visit(message::Overloaded{
                        [&](const ParcelWrittenToDisk& e) {
                          stats.add_parcel_written(e.summary.uncompressed_size, e.summary.compressed_size,
                                                   e.summary.num_chunks);
                          return Watermark::None;
                        },
                        [](const HighWatermarkHit&) { return Watermark::High; },
                        [](const LowWatermarkHit&) { return Watermark::Low; },
                    },
                    event);
}

}  // namespace

struct ParcelTransferThreads::Threads {
  absolute_path::AbsolutePath target_dir;
  std::optional<tessaron_journal::journal::Journal> journal;
  std::optional<tessaron_parcel::reader::chunk_index::ChunkIndex> index;
  std::unique_ptr<tessaron_parcel::traits::ChunkRequestSigner> signer;
  TransferConfig config;
  // Declared in this order so that, should the loop not have joined them,
  // the reader (which hands parcels to the writer) goes first.
  std::optional<tessaron_parcel::writer::ParcelWriter> writer;
  std::optional<tessaron_parcel::reader::ParcelReader> reader;
};

ParcelTransferThreads::ParcelTransferThreads(absolute_path::AbsolutePath target_dir,
                                             std::optional<tessaron_journal::journal::Journal> journal,
                                             std::optional<tessaron_parcel::reader::chunk_index::ChunkIndex> index,
                                             std::unique_ptr<tessaron_parcel::traits::ChunkRequestSigner> signer,
                                             TransferConfig config)
    : threads_(std::make_unique<Threads>(Threads{std::move(target_dir), std::move(journal), std::move(index),
                                                 std::move(signer), std::move(config), std::nullopt,
                                                 std::nullopt})) {}

ParcelTransferThreads::~ParcelTransferThreads() {
  // The reader's and the writer's own destructors stop and join them.
  threads_->reader.reset();
  threads_->writer.reset();
}

void ParcelTransferThreads::start_writer(progress_reporter::ProgressReporter reporter) {
  std::shared_ptr<tessaron_journal::FileJournal> journal;
  if (threads_->journal) journal = std::make_shared<tessaron_journal::journal::Journal>(*threads_->journal);
  threads_->writer.emplace(threads_->config.writer, std::make_unique<progress_reporter::ProgressReporter>(reporter),
                           threads_->target_dir, std::move(journal), *threads_->config.file_system);
}

void ParcelTransferThreads::start_reader(std::vector<plan::PatchChunk> requests,
                                         progress_reporter::ProgressReporter reporter) {
  threads_->reader.emplace(tessaron_parcel::reader::spawn(
      threads_->config.reader, std::move(requests), threads_->index, std::move(threads_->signer),
      std::make_unique<progress_reporter::ProgressReporter>(reporter), threads_->writer->get_handle()));
}

void ParcelTransferThreads::pause_reader() { threads_->reader->pause_enqueueing_parcels(); }
void ParcelTransferThreads::resume_reader() { threads_->reader->resume_enqueueing_parcels(); }
void ParcelTransferThreads::stop_reader() { threads_->reader->stop(); }
void ParcelTransferThreads::stop_writer() { threads_->writer->stop(); }
void ParcelTransferThreads::join_writer() { threads_->writer->join(); }
void ParcelTransferThreads::join_reader() { threads_->reader->join(); }

void download(const absolute_path::AbsolutePath& target_dir, app_sender::AppSender& app_sender, plan::Plan plan,
              std::optional<tessaron_journal::journal::Journal> journal,
              std::optional<tessaron_parcel::reader::chunk_index::ChunkIndex> index,
              std::unique_ptr<tessaron_parcel::traits::ChunkRequestSigner> signer, Stage stage,
              const interrupt::Interrupt& interrupt, TransferConfig config) {
  ParcelTransferThreads threads(target_dir, journal, std::move(index), std::move(signer), std::move(config));
  run_transfer(threads, app_sender, std::move(plan), journal, stage, interrupt);
}

void shutdown_threads(TransferThreads& threads) noexcept { shutdown_started(threads, true, true); }

void print_stats(const stats::PatchStats& stats, Clock::time_point start) {
  if (!tessaron_logging::enabled(tessaron_logging::Level::Trace, tessaron_log_target_)) return;
  const double elapsed =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(util::elapsed(start)).count());
  constexpr double kMegabyte = 1'048'576.0;
  const double network = static_cast<double>(stats.network_compressed_bytes) / kMegabyte / elapsed;
  const double write = static_cast<double>(stats.written_uncompressed_bytes) / kMegabyte / elapsed;
  TLOG_TRACE("IO(net={:.2f}MB/s write={:.2f}MB/s) {}", network, write, stats.summary());
}

void run_transfer(TransferThreads& threads, app_sender::AppSender& app_sender, plan::Plan plan,
                  const std::optional<tessaron_journal::journal::Journal>& journal, Stage stage,
                  const interrupt::Interrupt& interrupt) {
  TLOG_DEBUG("[download] starting. stage={}", debug_string(stage));
  // Declared first so that they go last: the threads report until they are
  // joined, and the checkpoint must fold in the shards' last commits.
  auto [events_sender, events] = patch_event_channel();
  std::optional<tessaron_journal::journal::WalCheckpointScopeGuard> checkpoint_guard;
  if (journal) checkpoint_guard.emplace(journal->get_wal_checkpoint_scopeguard());

  StartedThreads started(threads);
  started.start_writer(progress_reporter::ProgressReporter(events_sender));
  started.start_reader(std::move(plan.read_requests), progress_reporter::ProgressReporter(events_sender));

  stats::PatchStats& stats = plan.stats;
  app_sender.force_transition(stats.to_progress(), stage);
  const Clock::time_point start = Clock::now();

  while (!stats.is_complete()) {
    print_stats(stats, start);
    if (interrupt.is_interrupted()) {
      app_sender.pausing(stats.to_progress());
      print_stats(stats, start);
      started.shutdown();
      // What the writer could not flush while it stopped was not recorded
      // as written either: the next run fetches it again. The pause stands.
      if (auto late = queued_fatal_error(events)) {
        TLOG_WARN("[patcher] the writer failed while it stopped for the interrupt. error={}", late->debug());
      }
      app_sender.paused(stats.to_progress(), stage);
      throw Error(tessaron_error::TessaronError::Interrupted());
    }

    auto event = events.recv_timeout(kPollInterval);
    if (event) {
      Watermark watermark = Watermark::None;
      if (auto* fatal = std::get_if<FatalError>(&*event)) {
        TLOG_DEBUG("Fatal error. error={}", fatal->error.debug());
        started.shutdown();
        throw fatal->error;
      } else if (auto* reader_event = std::get_if<ParcelReaderEvent>(&*event)) {
        watermark = apply_event(stats, *reader_event);
      } else {
        watermark = apply_event(stats, std::get<ParcelWriterEvent>(*event));
      }
      if (watermark != Watermark::None) {
        try {
          if (watermark == Watermark::High) {
            threads.pause_reader();
          } else {
            threads.resume_reader();
          }
        } catch (const Error& e) {
          // The reader has ended; its own failure, reported before it ended,
          // says more than the closed queue does.
          started.shutdown();
          if (auto reported = queued_fatal_error(events)) throw *reported;
          throw;
        }
      }
    }
    app_sender.transition(stats.to_progress(), stage);
  }

  app_sender.force_transition(stats.to_progress(), stage);
  print_stats(stats, start);
  started.shutdown();
  // The writer flushes and closes its files as it stops, after it reported
  // the last parcel written: a failure there means that bytes counted as
  // written may never have reached the disk, and fails the transfer.
  if (auto late = queued_fatal_error(events)) {
    TLOG_DEBUG("Fatal error. error={}", late->debug());
    throw *late;
  }
  TLOG_DEBUG("[download] finished in {} seconds.",
             std::chrono::duration_cast<std::chrono::seconds>(util::elapsed(start)).count());
}

}  // namespace tessaron::patch::patcher
