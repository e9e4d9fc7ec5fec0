// The viewer session's file side: its transfer hub and the task that hands
// the host's file messages to the file engine.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "proto/session_messages.hpp"
#include "runtime/channel.hpp"
#include "session/file_receive.hpp"
#include "session/ui_state.hpp"

namespace norva {

class TransferHub;

// The session's own hub, for `download_dir` or the user's received-files
// folder.
std::shared_ptr<TransferHub> new_viewer_transfer_hub(const std::optional<std::filesystem::path>& download_dir);

// Runs the file engine on each arriving file message, in order, each file
// step through `steps`, asking for a repaint after each (run_file_receiver);
// ends when the channel closes.
asio::awaitable<void> run_viewer_file_receiver(rt::Receiver<SessionMessage> incoming,
                                               rt::Sender<SessionMessage> outgoing, std::shared_ptr<TransferHub> hub,
                                               std::shared_ptr<RepaintHandle> repaint, FileStepHook steps = {});

// Fails every unfinished incoming transfer (the session has ended).
void cancel_viewer_transfers(const std::shared_ptr<TransferHub>& hub);

}  // namespace norva
