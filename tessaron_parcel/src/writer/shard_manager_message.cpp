/*
 * Builds the error for a send on a closed queue, so that logging and throwing describe it alike.
 */
#include "tessaron_parcel/writer/shard_manager_message.hpp"

namespace tessaron_parcel::writer::shard_manager {

tessaron_error::Error closed_channel_error() {
  return tessaron_error::Error(tessaron_error::ForeignFailure(
      "thread_utils::channel::SendError", "sending on a closed channel", "SendError { .. }"));
}

}  // namespace tessaron_parcel::writer::shard_manager
