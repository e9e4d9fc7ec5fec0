// Frame operations for relay messages on a stream.
#pragma once

#include "proto/frame.hpp"
#include "proto/relay_messages.hpp"

namespace norva {

// Encodes, writes one frame and flushes. Encoder errors come back before
// anything is written.
template <class Stream>
asio::awaitable<VoidResult> frame_write(Stream& s, const RelayMessage& msg) {
    return frame_write_message(s, msg);
}

// Reads one frame and decodes it as a relay message.
template <class Stream>
asio::awaitable<Result<RelayMessage, ProtocolError>> frame_read(Stream& s) {
    return frame_read_message<RelayMessage>(s);
}

}  // namespace norva
