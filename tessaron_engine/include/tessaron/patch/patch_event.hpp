// `PatchEvent`: what the threads of one transfer report to the operation's
// transfer loop, and `PatchEventSender`, which puts the fatal error of a
// monitored transfer thread on the same channel.
//
// Variants, in tag order:
//   0 ParcelReaderEvent  ChunkReadFromNetwork {cache_hit, summary}
//                        ChunkReadFromDisk {summary}
//   1 ParcelWriterEvent  ParcelWrittenToDisk {summary}, HighWatermarkHit,
//                        LowWatermarkHit
//   2 FatalError         the error that ended a reader or writer thread (any
//                        error, a crash arriving as ThreadPanic)
//
// The channel: one per transfer, unbounded, multi-producer (the reader and the
// writer's manager thread through their `ProgressReporter` copies, the spawn
// monitors of both through `PatchEventSender`), one consumer (the transfer
// loop). A send never blocks; it fails once the loop has dropped its
// receiving end. Events of one producer arrive in the order sent.
//
// Thread rule: an event is moved, never shared. A `PatchEventSender` is moved
// into the monitored thread and used there.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "tessaron_error/failure.hpp"
#include "tessaron_error/spawn_monitor.hpp"
#include "tessaron_parcel/types.hpp"
#include "thread_utils/channel.hpp"

namespace tessaron::patch {

// A chunk arrived intact from the network; `cache_hit` when the request cache
// answered it.
struct ChunkReadFromNetwork {
  bool cache_hit = false;
  tessaron_parcel::types::ChunkReadSummary chunk_read_summary;
};

// A chunk was read and verified from an installed file.
struct ChunkReadFromDisk {
  tessaron_parcel::types::ChunkReadSummary chunk_read_summary;
};

using ParcelReaderEvent = std::variant<ChunkReadFromNetwork, ChunkReadFromDisk>;

// A parcel was written to its file.
struct ParcelWrittenToDisk {
  tessaron_parcel::types::ParcelWriteSummary summary;
};

// The bytes waiting to be written reached the high watermark: pause the reader.
struct HighWatermarkHit {};
// They fell below the low watermark: the reader may resume.
struct LowWatermarkHit {};

using ParcelWriterEvent = std::variant<ParcelWrittenToDisk, HighWatermarkHit, LowWatermarkHit>;

// The failure that ended a transfer thread.
struct FatalError {
  tessaron_error::Error error;
};

class PatchEvent : public std::variant<ParcelReaderEvent, ParcelWriterEvent, FatalError> {
 public:
  using Base = std::variant<ParcelReaderEvent, ParcelWriterEvent, FatalError>;
  using Base::Base;
};

using PatchEventSenderEnd = thread_utils::Sender<PatchEvent>;
using PatchEventReceiver = thread_utils::Receiver<PatchEvent>;

// A new channel of one transfer.
inline std::pair<PatchEventSenderEnd, PatchEventReceiver> patch_event_channel() {
  return thread_utils::channel<PatchEvent>();
}

// Text form for log lines and test messages, e.g.
//   ReaderEvent(ChunkReadFromNetwork { cache_hit: true, chunk_read_summary: ChunkReadSummary { ... } })
//   WriterEvent(HighWatermarkHit)
//   FatalError(<the error's debug text>)
std::string debug_string(const PatchEvent& event);

// The fatal-error receiver of the reader's and the writer's monitored threads.
class PatchEventSender final : public tessaron_error::SpawnMonitorErrorReporter {
 public:
  explicit PatchEventSender(PatchEventSenderEnd sender) : sender_(std::move(sender)) {}

  // Sends FatalError with `error`. When the transfer loop has already gone,
  // the error is dropped without a trace: nobody is left to act on it.
  void report_fatal_error(tessaron_error::Error error) override;

 private:
  PatchEventSenderEnd sender_;
};

}  // namespace tessaron::patch
