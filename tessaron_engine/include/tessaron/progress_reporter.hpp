// `ProgressReporter`: the reports of the parcel reader and the parcel writer,
// turned into `PatchEvent`s on the transfer's event channel (patch_event.hpp),
// which the operation's transfer loop reads.
//
// The transfer loop makes the channel, gives one copy of the reporter to the
// reader and one to the writer, and drops its receiving end when the transfer
// ends. From then on every report throws, and the reader and the writer stop
// their work on that error.
//
// Failure: each report throws `Error` holding the channel's send error
// "sending on a closed channel" (not a TessaronError kind: code 9001) once the
// loop has gone; the event is dropped.
//
// Thread rule: copies share the channel; each copy is used by one thread (the
// reader thread, the writer's manager thread).
#pragma once

#include <memory>

#include "tessaron/patch/patch_event.hpp"
#include "tessaron_parcel/traits.hpp"

namespace tessaron::progress_reporter {

class ProgressReporter final : public tessaron_parcel::traits::ParcelReaderProgressReporter,
                               public tessaron_parcel::traits::ParcelWriterProgressReporter {
 public:
  explicit ProgressReporter(patch::PatchEventSenderEnd sender) : sender_(std::move(sender)) {}
  ProgressReporter(const ProgressReporter&) = default;
  ProgressReporter& operator=(const ProgressReporter&) = default;

  // Reader reports (the reader thread).
  void handle_chunk_read_from_network(bool cache_hit, tessaron_parcel::types::ChunkReadSummary summary) override;
  void handle_chunk_read_from_disk(tessaron_parcel::types::ChunkReadSummary summary) override;

  // Writer reports (the writer's manager thread).
  void handle_parcel_written_to_disk(tessaron_parcel::types::ParcelWriteSummary summary) override;
  void handle_parcel_writer_buffer_high_watermark_hit() override;
  void handle_parcel_writer_buffer_low_watermark_hit() override;

  // A `PatchEventSender` on the same channel, for either thread's monitor.
  std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> get_failure_reporter() override;

 private:
  void send(patch::PatchEvent event);

  patch::PatchEventSenderEnd sender_;
};

}  // namespace tessaron::progress_reporter
