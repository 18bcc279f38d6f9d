// The items of the parcel reader's channel, and the sender that reports a
// fatal error of a helper thread into it.
//
// The channel is unbounded and multi-producer; the reader thread is its only
// receiver. Producers: the owner (Stop, Pause, Resume), the download
// worker's completion function (NetworkResult) and exit function
// (FatalError), the disk worker (DiskResult, and FatalError through its
// thread monitor), the decode threads (Decoded, and FatalError through
// their monitors), and the signature refresh thread (SignaturesRefreshed, and
// FatalError through its monitor). A producer whose send fails because the reader has ended
// drops the item.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tessaron_curl_client/downloader/types.hpp"
#include "tessaron_error/spawn_monitor.hpp"
#include "tessaron_parcel/types.hpp"
#include "thread_utils/channel.hpp"

namespace tessaron_parcel::reader::reader_message {

using Payload = types::ChunkInfoWithParcelIdentifier;
using NetworkResult = tessaron_curl_client::downloader::DownloadResult<Payload>;

// End the reader normally.
struct Stop {};
// Stop taking new parcels into flight; chunks in flight go on.
struct Pause {};
// Take parcels into flight again.
struct Resume {};
// The outcome of one disk read: exactly `size` verified bytes, or nothing
// when no installed copy of the chunk could be read and verified.
struct DiskResult {
  Payload chunk;
  std::optional<types::ByteBuffer> bytes;
};
// A helper thread failed: end the reader with this error.
struct FatalError {
  tessaron_error::Error error;
};
// A downloaded body decoded into its place in the parcel buffer by a decode
// thread, or refused.
struct Decoded {
  Payload chunk;
  bool cache_hit = false;
  // None on success; otherwise what went wrong, as the reader's log line
  // words it after the chunk hash.
  std::optional<std::string> failure;
  // The refused body (empty on success), so that a bad copy can be evicted
  // from the request cache.
  types::ByteBuffer body;
};

// The signature refresh the reader started has ended, whatever its outcome:
// the chunks that waited for it are scheduled again. `asked_store`: the
// signer asked the store (traits.hpp), or threw; false when its rate rule
// held the fetch back.
struct SignaturesRefreshed {
  bool asked_store = true;
};

using ReaderMessage =
    std::variant<Stop, Pause, Resume, NetworkResult, DiskResult, FatalError, Decoded, SignaturesRefreshed>;
using ReaderSender = thread_utils::Sender<ReaderMessage>;
using ReaderReceiver = thread_utils::Receiver<ReaderMessage>;

// The failure of a send into a channel that has no receiver any more: "sending
// on a closed channel" (a foreign failure, code 9001).
tessaron_error::Error closed_channel_error();

// Sends `value` through `sender`. Throws: closed_channel_error() when the
// receiving thread has ended.
template <class T, class V>
void send_or_throw(const thread_utils::Sender<T>& sender, V&& value) {
  if (!sender.send(std::forward<V>(value))) throw closed_channel_error();
}

// The thread monitor's error reporter of the reader's helper threads: sends
// FatalError into the reader's channel; dropped when the reader has ended.
class ReaderMessageSender final : public tessaron_error::SpawnMonitorErrorReporter {
 public:
  explicit ReaderMessageSender(ReaderSender sender) : sender_(std::move(sender)) {}
  void report_fatal_error(tessaron_error::Error error) override { (void)sender_.send(FatalError{std::move(error)}); }

 private:
  ReaderSender sender_;
};

}  // namespace tessaron_parcel::reader::reader_message

namespace tessaron_parcel::reader {
using reader_message::ReaderMessage;
}
