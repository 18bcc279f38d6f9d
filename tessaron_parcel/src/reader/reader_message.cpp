/*
 * Builds the error for sending on a closed channel: a foreign failure made from fixed strings,
 * with no state behind it.
 */
#include "tessaron_parcel/reader/reader_message.hpp"

namespace tessaron_parcel::reader::reader_message {

tessaron_error::Error closed_channel_error() {
  return tessaron_error::Error(tessaron_error::ForeignFailure("thread_utils::channel::SendError",
                                                              "sending on a closed channel", "SendError { .. }"));
}

}  // namespace tessaron_parcel::reader::reader_message
