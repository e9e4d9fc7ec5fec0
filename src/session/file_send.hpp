// Sending one local file to the peer of a session.
//
// send_file hashes the file, offers it (FileOffer with size and SHA-256) and
// streams it as FileChunk messages of at most 64 KiB into the session's
// outbound file channel, keeping an Outgoing row of the hub up to date. It
// never waits for the peer's answer: the FileAck arrives through the
// receiving engine, which applies it to the row.
//
// At most MAX_STREAMING_SENDS files of one hub stream at once. A send takes
// its place in the hub's line when send_file is called (not when it is first
// awaited); it checks its file at once, then waits for its turn, and only
// then opens (send_file), hashes and offers it: a waiting send has no row
// yet. Sends start one after another, in the order the calls were made; one
// whose session's channel closed while it waited ends with ChannelClosed
// without ever starting.
//
//   auto sent = co_await send_file(hub, outbound, path);
//   if (!sent) banner(fmt::format("Send failed: {}", sent.error()));
#pragma once

#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "platform/file_sys.hpp"
#include "proto/session_messages.hpp"
#include "runtime/buffer_shelf.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"
#include "session/transfer_hub.hpp"

namespace norva {

// The buffers file chunk data is read into: whoever is done with a chunk's
// data (the link once it is encoded, the receiving engine once it is stored)
// gives the buffer back, so the memory of the chunks is reused rather than
// allocated afresh for each.
rt::BufferShelf& file_chunk_buffers();

// Sends the regular file at `path` (at most MAX_TRANSFER_SIZE bytes), in its
// turn, which it takes in the hub's line now. Errors before the offer leave
// no row; later ones end the row as Failed.
asio::awaitable<Result<void, TransferError>> send_file(std::shared_ptr<TransferHub> hub,
                                                       rt::Sender<SessionMessage> outbound,
                                                       std::filesystem::path path);

// Sends the file already open as `file`, announced under the last part of
// `path`: the same as send_file (its turn taken now too), without opening
// anything by path again.
asio::awaitable<Result<void, TransferError>> send_open_file(std::shared_ptr<TransferHub> hub,
                                                            rt::Sender<SessionMessage> outbound,
                                                            std::filesystem::path path, sys::FileHandle file);

}  // namespace norva
