// Receiving files from the peer of a session.
//
// file_transfer_engine handles one arriving FileOffer, FileChunk or FileAck.
// An accepted file is written to a staging file ".norva-{id:016x}.part" in
// the hub's download folder, hashed as it arrives, forced to the disk, checked
// against the offered SHA-256 and moved to a free name: the move never
// replaces an existing file. The sender gets one FileAck per offered file:
// refusing, with the reason, as soon as something is wrong, or accepting once
// the file is in place.
//
//   while (auto m = co_await rx.recv()) (void)co_await file_transfer_engine(hub, std::move(*m), outbound);
//
// Every blocking file step (creating the folder, creating, writing, flushing,
// moving and deleting files, the destination search) runs on the blocking
// pool, through the caller's FileStepHook when one is given: the service
// passes sys::run_as_console_user so that every file operation in the
// console user's folder is done with that user's rights.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/session_messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"
#include "session/transfer_hub.hpp"

namespace norva {

// Runs one blocking file step on the calling thread, or says why it could not
// (the step then has not run). An empty hook runs steps as they are.
using FileStepHook = std::function<Result<void, IoError>(const std::function<void()>& step)>;

// The staging file name of a transfer id: ".norva-00000000000000ff.part".
std::string staging_file_name(uint64_t transfer_id);

// The first free path for `name` in `folder`: the name itself, then
// "stem (1).ext", "stem (2).ext", ... up to "stem (9999).ext"; AlreadyExists
// when all are taken. A path is free when nothing is there (any failure to
// look counts as nothing) and it is not in `reserved`.
Result<std::filesystem::path, IoError> unique_destination_path(const std::filesystem::path& folder,
                                                              std::string_view name,
                                                              const std::vector<std::filesystem::path>& reserved);

// Handles one arriving file message for `hub`, replying into `outbound`.
// Other messages are ignored. The error is ChannelClosed, only when a reply
// could not be queued.
asio::awaitable<Result<void, TransferError>> file_transfer_engine(std::shared_ptr<TransferHub> hub,
                                                                  SessionMessage message,
                                                                  rt::Sender<SessionMessage> outbound,
                                                                  FileStepHook hook = {});

// The service's file task: hands every message of `input` to the engine, in
// order, until the channel closes or the task is aborted.
asio::awaitable<void> service_file_transfer_task(rt::Receiver<SessionMessage> input,
                                                 std::shared_ptr<TransferHub> hub,
                                                 rt::Sender<SessionMessage> outbound, FileStepHook hook = {});

}  // namespace norva
