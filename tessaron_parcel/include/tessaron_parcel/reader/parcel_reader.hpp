// The parcel reader as the transfer loop uses it: one thread,
// "parcel-downloader", that fetches a list of chunk requests from the
// installed files or the network and hands the completed parcels to the
// parcel writer in parcel id order (reader.hpp tells how).
//
//   ParcelReader reader = ParcelReader::spawn(Config{}, requests, index, std::move(signer),
//                                             std::move(reporter), writer.get_handle());
//   ...progress reaches `reporter`, one report per chunk, on the reader thread...
//   reader.pause_enqueueing_parcels();   // writer's high watermark
//   reader.resume_enqueueing_parcels();  // writer's low watermark
//   reader.stop();                       // once every chunk is written, or to pause/cancel
//   reader.join();
//
// Failures: `spawn` fails only when the thread cannot start. Everything
// else (planning, starting the disk source, the download client and the
// decode threads) happens on the thread, and every failure of the reader
// (and a crash of it, as ThreadPanic "parcel-downloader") goes to the
// reporter's failure reporter, once; `join` does not return it. A failure of
// the download worker or of a decode or disk thread ends the reader the same
// way. The reader does not end by itself when every parcel is delivered: it
// waits for `stop`.
//
// Stopping: the thread ends at once on `stop`, dropping the parcels in
// flight (their data is never delivered, so nothing false is reported; the
// chunks of them it had fetched stay in the configuration's fetched chunk
// store, when it has one, for the next reader to take); it
// tells the download worker to stop, which ends its active transfers at once
// (what they had received stays in the partial body store of the network
// configuration, for the next reader to ask only for the rest), waits (up to
// 5 s) until the worker has let go of its connections, and waits for its
// disk worker (which first reads the batches it was given) and decode
// threads. So once `join` returns, no transfer of the reader still receives.
//
// Thread rule: the owner's thread calls every member function.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tessaron_error/spawn_monitor.hpp"
#include "tessaron_parcel/reader/chunk_index.hpp"
#include "tessaron_parcel/reader/config.hpp"
#include "tessaron_parcel/reader/reader.hpp"
#include "tessaron_parcel/reader/reader_message.hpp"
#include "tessaron_parcel/traits.hpp"
#include "tessaron_parcel/utils.hpp"

namespace tessaron_parcel::reader {

using reader::ParcelSink;

// What completed parcels may be handed to: the parcel writer's handle, or
// anything else with `write_parcel` (a stand-in in tests).
template <class T>
concept ParcelWriterLike = std::copy_constructible<T> && requires(const T& writer, types::DownloadedParcel parcel) {
  writer.write_parcel(std::move(parcel));
};

// Plans the parcels on the reader thread; gives them with the number of
// requests they came from.
using PlanParcels = std::function<std::pair<std::vector<types::ChunkParcel>, std::size_t>()>;

class ParcelReader {
 public:
  // Starts the reader on `requests` (planned on its thread), with the
  // installed build's chunk index when there is one.
  // Throws: Error holding the OS's failure when the thread cannot start.
  template <::tessaron_parcel::utils::ParcelRequest Request, ParcelWriterLike Writer>
  static ParcelReader spawn(config::Config config, std::vector<Request> requests,
                            std::optional<chunk_index::ChunkIndex> index,
                            std::unique_ptr<traits::ChunkRequestSigner> signer,
                            std::unique_ptr<traits::ParcelReaderProgressReporter> reporter, Writer writer) {
    auto shared = std::make_shared<std::vector<Request>>(std::move(requests));
    PlanParcels plan = [shared, max = config.max_parcel_bytes] {
      auto parcels = ::tessaron_parcel::utils::compute_parcels(*shared, max);
      const std::size_t count = shared->size();
      shared->clear();
      shared->shrink_to_fit();
      return std::pair(std::move(parcels), count);
    };
    ParcelSink sink = [writer = std::move(writer)](types::DownloadedParcel parcel) {
      writer.write_parcel(std::move(parcel));
    };
    return spawn_planned(std::move(config), std::move(plan), std::move(index), std::move(signer),
                         std::move(reporter), std::move(sink));
  }

  // The same with the planning given as a function.
  static ParcelReader spawn_planned(config::Config config, PlanParcels plan,
                                    std::optional<chunk_index::ChunkIndex> index,
                                    std::unique_ptr<traits::ChunkRequestSigner> signer,
                                    std::unique_ptr<traits::ParcelReaderProgressReporter> reporter, ParcelSink sink);

  ParcelReader(ParcelReader&&) noexcept = default;
  ParcelReader& operator=(ParcelReader&&) = delete;
  ParcelReader(const ParcelReader&) = delete;
  ParcelReader& operator=(const ParcelReader&) = delete;
  // A reader that was not joined is stopped and joined here.
  ~ParcelReader();

  // Logs "[parcel-reader] sending stop request to reader thread." (debug)
  // and asks the thread to end.
  // Throws: Error "sending on a closed channel" when it has already ended
  // (the same for the two below).
  void stop();
  // Stops taking new parcels into flight; chunks in flight go on.
  void pause_enqueueing_parcels();
  // Takes parcels into flight again.
  void resume_enqueueing_parcels();

  // Logs "[parcel-reader] waiting for reader thread to stop.", waits for
  // the thread (send `stop` first), then logs "[parcel-reader] worker thread
  // has stopped successfully.". The reader's own failure went to the failure
  // reporter and does not fail `join`.
  // Throws: Error ThreadPanic "parcel-downloader" when the thread ended
  // abnormally outside its monitored body. A second call does nothing.
  void join();

 private:
  ParcelReader(reader_message::ReaderSender sender, tessaron_error::JoinHandle thread)
      : sender_(std::move(sender)), thread_(std::move(thread)) {}

  reader_message::ReaderSender sender_;
  tessaron_error::JoinHandle thread_;
};

// The reader's thread name.
inline constexpr const char* kReaderThreadName = "parcel-downloader";

// ParcelReader::spawn, under the name the transfer loop calls it by.
template <::tessaron_parcel::utils::ParcelRequest Request, ParcelWriterLike Writer>
ParcelReader spawn(config::Config config, std::vector<Request> requests, std::optional<chunk_index::ChunkIndex> index,
                   std::unique_ptr<traits::ChunkRequestSigner> signer,
                   std::unique_ptr<traits::ParcelReaderProgressReporter> reporter, Writer writer) {
  return ParcelReader::spawn(std::move(config), std::move(requests), std::move(index), std::move(signer),
                             std::move(reporter), std::move(writer));
}

}  // namespace tessaron_parcel::reader
