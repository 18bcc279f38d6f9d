/*
 * Turns patch events into one line of debug text and sends fatal errors into the event channel.
 * The public function picks the outer wrapper, and the reader and writer helpers then unpack the
 * variant nested inside it, so a disk read comes out as
 * ReaderEvent(ChunkReadFromDisk(ChunkReadSummary { ... })). No visitor has a catch-all, so an
 * event type added to a variant needs a text here before the code compiles.
 */
#include "tessaron/patch/patch_event.hpp"

#include <fmt/format.h>

#include "tessaron/message/overloaded.hpp"
#include "tessaron_error/debug_text.hpp"

namespace tessaron::patch {
namespace {

using message::Overloaded;
using tessaron_parcel::types::ChunkReadSummary;

std::string summary_text(const ChunkReadSummary& s) {
  return fmt::format("ChunkReadSummary {{ uncompressed_size: {}, compressed_size: {} }}", s.uncompressed_size,
                     s.compressed_size);
}

std::string reader_text(const ParcelReaderEvent& event) {
  return std::visit(Overloaded{
                        [](const ChunkReadFromNetwork& e) {
                          return fmt::format("ChunkReadFromNetwork {{ cache_hit: {}, chunk_read_summary: {} }}",
                                             e.cache_hit, summary_text(e.chunk_read_summary));
                        },
                        [](const ChunkReadFromDisk& e) {
                          return fmt::format("ChunkReadFromDisk({})", summary_text(e.chunk_read_summary));
                        },
                    },
                    event);
}

std::string writer_text(const ParcelWriterEvent& event) {
  return std::visit(
      Overloaded{
          [](const ParcelWrittenToDisk& e) {
            const auto& s = e.summary;
            // The path may be null and then reads as a bare None; a real path is quoted, so a file
            // called None still looks different.
            const std::string path =
                s.relative_path ? tessaron_error::debug_text::quote(s.relative_path->native()) : "None";
            return fmt::format(
                "ParcelWrittenToDisk(ParcelWriteSummary {{ relative_path: {}, uncompressed_size: {}, "
                "compressed_size: {}, num_chunks: {} }})",
                path, s.uncompressed_size, s.compressed_size, s.num_chunks);
          },
          [](const HighWatermarkHit&) { return std::string("HighWatermarkHit"); },
          [](const LowWatermarkHit&) { return std::string("LowWatermarkHit"); },
      },
      event);
}

}  // namespace

std::string debug_string(const PatchEvent& event) {
  // PatchEvent derives from its variant, and the cast below hands that base to the visitor by
  // reference, without copying the event.
  return std::visit(Overloaded{
                        [](const ParcelReaderEvent& e) { return "ReaderEvent(" + reader_text(e) + ")"; },
                        [](const ParcelWriterEvent& e) { return "WriterEvent(" + writer_text(e) + ")"; },
                        [](const FatalError& e) { return "FatalError(" + e.error.debug() + ")"; },
                    },
                    static_cast<const PatchEvent::Base&>(event));
}

// The error is taken by value and moved into the event, so a caller that still needs it afterwards
// must pass a copy.
void PatchEventSender::report_fatal_error(tessaron_error::Error error) {
  // A closed channel means the transfer loop has ended; the error has no
  // reader left, so dropping it is all there is to do.
  (void)sender_.send(PatchEvent(FatalError{std::move(error)}));
}

}  // namespace tessaron::patch
