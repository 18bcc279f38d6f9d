// The transfer loop: moves every chunk of one plan into place, driving a
// reader and a writer thread.
//
// `download` runs it on the engine's parcel reader and parcel writer;
// `run_transfer` runs it on any `TransferThreads` (tests give a fake). It starts the writer, then the reader, on the plan's read
// requests; it listens to what they report on one event channel, adds their
// reports to the plan's statistics, turns those into progress transitions,
// relays the writer's watermarks to the reader (high: pause its intake of
// parcels, low: resume it), and stops both threads in a fixed order (stop
// reader, stop writer, join writer, join reader) when every chunk is written
// or skipped, when the operation is interrupted, or when a thread fails.
//
// One turn of the loop: test the interrupt; wait up to 100 ms for an event;
// apply it; send a throttled transition (at most one per 250 ms goes out).
// The start and the end of a transfer are forced transitions. On an
// interrupt: a `Pausing` transition, the shutdown, a paused transition with
// the transfer's stage, then `Interrupted`. The paused transition comes only
// once the threads are joined, and the reader is joined only once its
// download transfers have ended (parcel_reader.hpp): when the host sees the
// record paused, no byte of the transfer flows any more. What the transfers
// in flight had received stays in the configuration's partial body store
// (`TransferConfig::reader`), which the engine keeps across operations. The writer writes the parcels
// queued before its stop first, so chunks already fetched are not lost.
//
// Every way out (success, interrupt, a thread's failure, a failed start of
// the reader, a send to a manager that has ended) stops and joins every
// thread that was started, and drops the journal's write-ahead-log checkpoint
// guard only after the threads, so that the last commits of the writer's
// shards are folded into the database.
//
// Completion is decided by chunk counts alone: the transfer is done when the
// chunks skipped at planning plus the chunks written reach the plan's total.
// The writer flushes and closes its files while it stops, after its last
// report: a failure it reports then fails the transfer that had otherwise
// completed (its bytes may not be on disk); after an interrupt it is logged
// and the transfer still ends as interrupted (nothing of it was recorded as
// written).
// Chunks written before a failure or an interrupt stay on disk and, with a
// journal, are recorded there for the next run.
//
// Thread rule: runs on the operation thread; the transfer's threads report
// only through the event channel.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"

#include "tessaron/interrupt.hpp"
#include "tessaron/patch/patch_chunk.hpp"
#include "tessaron/patch/patch_stats.hpp"
#include "tessaron/patch/plan.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron/progress_reporter.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_parcel/reader/chunk_index.hpp"
#include "tessaron_parcel/reader/config.hpp"
#include "tessaron_parcel/writer/config.hpp"

namespace tessaron::patch::app_sender {
class AppSender;
}  // namespace tessaron::patch::app_sender

namespace tessaron::patch::patcher {

// How long one turn of the loop waits for an event.
inline constexpr std::chrono::milliseconds kPollInterval{100};

// The reader and the writer of one transfer, as the loop drives them. The
// real pair is `ParcelTransferThreads` (below); tests give a fake.
// Thread rule: every call comes from the operation thread.
class TransferThreads {
 public:
  virtual ~TransferThreads() = default;
  // Starts the writer; its reports go to `reporter`.
  // Throws: the failure to start it.
  virtual void start_writer(progress_reporter::ProgressReporter reporter) = 0;
  // Starts the reader on `requests`, handing its parcels to the writer.
  // Requires: the writer was started. Throws: the failure to start it.
  virtual void start_reader(std::vector<plan::PatchChunk> requests, progress_reporter::ProgressReporter reporter) = 0;
  // The writer's watermarks. Throw when the reader has ended.
  virtual void pause_reader() = 0;
  virtual void resume_reader() = 0;
  // Stopping throws when the thread has ended already, joining when it ended
  // abnormally. The loop calls them only for threads it started.
  virtual void stop_reader() = 0;
  virtual void stop_writer() = 0;
  virtual void join_writer() = 0;
  virtual void join_reader() = 0;
};

// Runs the transfer of `plan` on `threads` (not started yet), showing `stage`.
// `journal`, when given, is checkpointed once the threads are joined.
// Throws: `Interrupted` when `interrupt` is set (after the paused
// transition); a thread's fatal error (its own failure, or `ThreadPanic`
// naming it), also one the writer reports while it stops at the end; the failure to start a thread; the failure of a pause or
// resume request when the reader has ended (the reader's own failure instead
// when it reported one). `SendFailed` (a crash) passes through once the
// threads are stopped.
void run_transfer(TransferThreads& threads, app_sender::AppSender& app_sender, plan::Plan plan,
                  const std::optional<tessaron_journal::journal::Journal>& journal, Stage stage,
                  const interrupt::Interrupt& interrupt);

// The settings of the engine's reader and writer: their defaults in the
// engine; tests and benchmarks shrink the writer's backlog or the reader's
// budget, or write through a failing file system.
struct TransferConfig {
  tessaron_parcel::reader::Config reader;
  tessaron_parcel::writer::Config writer;
  // Must outlive the transfer.
  const tessaron_fs::FileSystem* file_system = &tessaron_fs::system_file_system();
};

// The engine's parcel writer and parcel reader for one transfer into
// `target_dir`. The writer records its writes in `journal` when given; the
// reader takes chunks from `index` when given and signs the others with
// `signer`. A thread not joined by the loop is stopped and joined when this
// object goes.
class ParcelTransferThreads final : public TransferThreads {
 public:
  ParcelTransferThreads(absolute_path::AbsolutePath target_dir,
                        std::optional<tessaron_journal::journal::Journal> journal,
                        std::optional<tessaron_parcel::reader::chunk_index::ChunkIndex> index,
                        std::unique_ptr<tessaron_parcel::traits::ChunkRequestSigner> signer,
                        TransferConfig config = {});
  ~ParcelTransferThreads() override;
  ParcelTransferThreads(const ParcelTransferThreads&) = delete;
  ParcelTransferThreads& operator=(const ParcelTransferThreads&) = delete;

  void start_writer(progress_reporter::ProgressReporter reporter) override;
  void start_reader(std::vector<plan::PatchChunk> requests, progress_reporter::ProgressReporter reporter) override;
  void pause_reader() override;
  void resume_reader() override;
  void stop_reader() override;
  void stop_writer() override;
  void join_writer() override;
  void join_reader() override;

 private:
  struct Threads;
  std::unique_ptr<Threads> threads_;
};

// The transfer of `plan` into `target_dir` ("downloading" for an update, the
// directory being repaired for a repair) on the engine's reader and writer:
// `run_transfer` over `ParcelTransferThreads`. Throws as `run_transfer`.
void download(const absolute_path::AbsolutePath& target_dir, app_sender::AppSender& app_sender, plan::Plan plan,
              std::optional<tessaron_journal::journal::Journal> journal,
              std::optional<tessaron_parcel::reader::chunk_index::ChunkIndex> index,
              std::unique_ptr<tessaron_parcel::traits::ChunkRequestSigner> signer, Stage stage,
              const interrupt::Interrupt& interrupt, TransferConfig config = {});

// Stops and joins both threads in the fixed order: stop reader, stop writer,
// join writer, join reader. Each failure is logged at warn level and
// dropped. Never throws.
void shutdown_threads(TransferThreads& threads) noexcept;

// Writes the statistics trace line: "IO(net=N.NNMB/s write=N.NNMB/s) " and
// the statistics' one-line form, the rates over the whole seconds since
// `start` (1 MB = 1,048,576 bytes). Formats nothing unless trace logging is
// on.
void print_stats(const stats::PatchStats& stats, std::chrono::steady_clock::time_point start);

}  // namespace tessaron::patch::patcher
