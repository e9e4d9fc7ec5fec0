// Sending one local file to the peer of a session.
//
// send_file hashes the file, offers it (FileOffer with size and SHA-256) and
// streams it as FileChunk messages of at most 64 KiB into the session's
// outbound file channel, under an Outgoing row of the hub. The row's progress
// counts what the session's link has written to the connection
// (note_outgoing_written), not what waits in the channel or the session's
// queues; send_file returns once it has handed every message over
// (note_outgoing_handed). It never waits for the peer's answer: the FileAck
// arrives through the receiving engine, which applies it to the row.
//
// At most MAX_STREAMING_SENDS files of one hub stream at once. A send takes
// its place in the hub's line when send_file is called (not when it is first
// awaited); it checks its file at once, then waits for its turn, and only
// then opens (send_file), hashes and offers it: a waiting send has no row
// yet. Sends start one after another, in the order the calls were made; one
// whose session's channel closed while it waited ends with ChannelClosed
// without ever starting. A send whose channel closes because its session
// ended fails with the end reason the session noted in the hub
// (note_session_end).
//
//   auto sent = co_await send_file(hub, outbound, path);
//   if (!sent) banner(fmt::format("Send failed: {}", sent.error()));
#pragma once

#include <filesystem>
#include <memory>
#include <string>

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

// The name a send's failure gives the file: the path's last part (the
// folder's name for a path that ends in a separator), else the whole path.
std::string sent_file_name(const std::filesystem::path& path);

// Lists a send of `path` that failed before its file had a row
// (`error.listed` false) as a Failed Outgoing row (CutOff when its channel
// closed): sent_file_name(path), 0 bytes of 0, the error's text as the
// reason. Its id is drawn as a send's is: the peer never sees it, and no
// send in progress has it.
void list_unsent_file(TransferHub& hub, const std::filesystem::path& path, const TransferError& error);

}  // namespace norva
