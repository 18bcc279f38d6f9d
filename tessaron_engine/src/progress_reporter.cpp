/*
 * Turns the transfer's callbacks about chunks and parcels into patch events and passes them to one
 * sender. Every handler ends in send(), so each of them can throw into the code that called it
 * once the channel is closed.
 */
#include "tessaron/progress_reporter.hpp"

#include <string>
#include <utility>

namespace tessaron::progress_reporter {

using tessaron_parcel::types::ChunkReadSummary;
using tessaron_parcel::types::ParcelWriteSummary;

void ProgressReporter::handle_chunk_read_from_network(bool cache_hit, ChunkReadSummary summary) {
  send(patch::ParcelReaderEvent(patch::ChunkReadFromNetwork{cache_hit, summary}));
}

void ProgressReporter::handle_chunk_read_from_disk(ChunkReadSummary summary) {
  send(patch::ParcelReaderEvent(patch::ChunkReadFromDisk{summary}));
}

void ProgressReporter::handle_parcel_written_to_disk(ParcelWriteSummary summary) {
  send(patch::ParcelWriterEvent(patch::ParcelWrittenToDisk{std::move(summary)}));
}

void ProgressReporter::handle_parcel_writer_buffer_high_watermark_hit() {
  send(patch::ParcelWriterEvent(patch::HighWatermarkHit{}));
}

void ProgressReporter::handle_parcel_writer_buffer_low_watermark_hit() {
  send(patch::ParcelWriterEvent(patch::LowWatermarkHit{}));
}

// The caller owns the result, which holds its own copy of the sender.
std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> ProgressReporter::get_failure_reporter() {
  return std::make_unique<patch::PatchEventSender>(sender_);
}

void ProgressReporter::send(patch::PatchEvent event) {
  // A false result is taken as a closed channel and raised as an error, so a lost event does not
  // go unnoticed.
  if (sender_.send(std::move(event))) return;
  throw tessaron_error::Error(tessaron_error::ForeignFailure(
      "thread_utils::SendError", "sending on a closed channel", "SendError { .. }"));
}

}  // namespace tessaron::progress_reporter
