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
// or, with files whose sender stopped failing after INCOMING_STALL_LIMIT,
//
//   co_await run_file_receiver(std::move(rx), hub, outbound);
//
// Every blocking file step (creating the folder, creating, writing, flushing,
// moving and deleting files, the destination search) runs on the blocking
// pool, through the caller's FileStepHook when one is given: the service
// passes the run_as of the console user it took for the session, so that
// every file operation in that user's folder is done with that user's rights.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

// Where the service keeps one session's received files and how its file
// steps run: with a user at the console (`console_profile`), in that user's
// received-files folder, each step through `console_hook` (with that user's
// rights); at the log-on screen, with nobody there, in the data folder's
// "received" folder, as the service itself.
struct ServiceFileTarget {
    std::filesystem::path folder;
    FileStepHook hook;
};
ServiceFileTarget service_file_target(const std::optional<std::filesystem::path>& console_profile,
                                      const std::optional<std::filesystem::path>& data_dir,
                                      FileStepHook console_hook);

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

// Chunks of one file handed to one blocking job at most (1 MiB): a job per
// chunk would cost more in thread hand-overs than writing and hashing it.
inline constexpr std::size_t FILE_CHUNKS_PER_JOB = 16;

// The next message of `input` (waiting for it) and, when it is a FileChunk,
// the messages already waiting behind it while they are chunks of the same
// file (FILE_CHUNKS_PER_JOB at most; the first other message ends the list).
// nullopt once the channel is closed and empty, or when `until` passed first
// (input.is_closed() tells which).
asio::awaitable<std::optional<std::vector<SessionMessage>>> next_file_messages(
    rt::Receiver<SessionMessage>& input, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// How long an incoming file may go without a chunk while its session lives.
inline constexpr std::chrono::milliseconds INCOMING_STALL_LIMIT{60000};

// Fails every incoming file that has had no chunk (or none since its offer)
// for `limit`: its staging file is deleted, its row fails with "the sender
// stopped sending" and the sender gets the refusing FileAck; it no longer
// counts against MAX_INCOMING_TRANSFERS. Gives the number of such files.
asio::awaitable<std::size_t> expire_stalled_transfers(std::shared_ptr<TransferHub> hub,
                                                      rt::Sender<SessionMessage> outbound,
                                                      std::chrono::milliseconds limit, FileStepHook hook = {});

// How a session side's file task runs: the file steps' hook, what it does
// after each batch of messages (and after files failed for a stopped
// sender), and how long a file may wait for its next chunk.
struct FileReceiverOptions {
    FileStepHook hook;
    std::function<void()> after_each;
    std::chrono::milliseconds stall_limit = INCOMING_STALL_LIMIT;
};

// A session side's file task: hands every message of `input` to the engine,
// in order (several chunks of a file at a time), until the channel closes or
// the task is aborted. When a file has had no chunk for the stall limit and
// nothing is waiting in `input` (every chunk that came has been handled), the
// file fails as expire_stalled_transfers says.
asio::awaitable<void> run_file_receiver(rt::Receiver<SessionMessage> input, std::shared_ptr<TransferHub> hub,
                                        rt::Sender<SessionMessage> outbound, FileReceiverOptions options = {});

// file_transfer_engine for each message in order, except that consecutive
// chunks of one file are written and hashed in one blocking job. The error is
// the last ChannelClosed, if any.
asio::awaitable<Result<void, TransferError>> file_transfer_engine_run(std::shared_ptr<TransferHub> hub,
                                                                      std::vector<SessionMessage> messages,
                                                                      rt::Sender<SessionMessage> outbound,
                                                                      FileStepHook hook = {});

// The service's file task: run_file_receiver with the hook and nothing to
// do after each message.
asio::awaitable<void> service_file_transfer_task(rt::Receiver<SessionMessage> input,
                                                 std::shared_ptr<TransferHub> hub,
                                                 rt::Sender<SessionMessage> outbound, FileStepHook hook = {},
                                                 std::chrono::milliseconds stall_limit = INCOMING_STALL_LIMIT);

}  // namespace norva
