// The transfer loop: moves every chunk of one plan into place, driving a
// reader and a writer thread (transfer.hpp starts the real pair).
//
// `run_transfer` starts the writer, then the reader, on the plan's read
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
// the transfer's stage, then `Interrupted`. The writer writes the parcels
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
// Chunks written before a failure or an interrupt stay on disk and, with a
// journal, are recorded there for the next run.
//
// Thread rule: runs on the operation thread; the transfer's threads report
// only through the event channel.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "tessaron/interrupt.hpp"
#include "tessaron/patch/patch_chunk.hpp"
#include "tessaron/patch/patch_stats.hpp"
#include "tessaron/patch/plan.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron/progress_reporter.hpp"
#include "tessaron_journal/journal.hpp"

namespace tessaron::patch::app_sender {
class AppSender;
}  // namespace tessaron::patch::app_sender

namespace tessaron::patch::patcher {

// How long one turn of the loop waits for an event.
inline constexpr std::chrono::milliseconds kPollInterval{100};

// The reader and the writer of one transfer, as the loop drives them. The
// real pair is `ParcelTransferThreads` (transfer.hpp); tests give a fake.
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
// naming it); the failure to start a thread; the failure of a pause or
// resume request when the reader has ended (the reader's own failure instead
// when it reported one). `SendFailed` (a crash) passes through once the
// threads are stopped.
void run_transfer(TransferThreads& threads, app_sender::AppSender& app_sender, plan::Plan plan,
                  const std::optional<tessaron_journal::journal::Journal>& journal, Stage stage,
                  const interrupt::Interrupt& interrupt);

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
