// The items of the parcel writer's manager queue, in tag order. The queue is
// an unbounded multi-producer channel with one consumer, the manager thread;
// its producers are the owner (`Stop`), the reader through its handle
// (`WriteParcel`), the shards (`ParcelWritten`) and the shards' monitors
// (`FatalError`).
#pragma once

#include <variant>

#include "tessaron_error/failure.hpp"
#include "tessaron_error/spawn_monitor.hpp"
#include "tessaron_parcel/types.hpp"
#include "thread_utils/channel.hpp"

namespace tessaron_parcel::writer::shard_manager {

// End the writer: every parcel queued before it is still written.
struct Stop {};
// Write this parcel.
struct WriteParcel {
  types::DownloadedParcel parcel;
};
// A shard has written a parcel.
struct ParcelWritten {
  types::ParcelWriteSummary summary;
};
// A shard has ended with this error (or crashed: `ThreadPanic`).
struct FatalError {
  tessaron_error::Error error;
};

using ShardManagerMessage = std::variant<Stop, WriteParcel, ParcelWritten, FatalError>;
using ShardManagerSender = thread_utils::Sender<ShardManagerMessage>;
using ShardManagerReceiver = thread_utils::Receiver<ShardManagerMessage>;

// The error reporter of every shard thread's monitor: hands the shard's fatal
// error to the manager as `FatalError`. When the manager has already ended
// the error has nobody left to go to and is dropped.
class ShardManagerMessageSender final : public tessaron_error::SpawnMonitorErrorReporter {
 public:
  explicit ShardManagerMessageSender(ShardManagerSender sender) : sender_(std::move(sender)) {}
  void report_fatal_error(tessaron_error::Error error) override {
    (void)sender_.send(FatalError{std::move(error)});
  }

 private:
  ShardManagerSender sender_;
};

// The failure of a send on a channel whose receiver is gone.
tessaron_error::Error closed_channel_error();

}  // namespace tessaron_parcel::writer::shard_manager
