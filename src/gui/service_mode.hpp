// The window while the background service hosts: every 250 ms the service's
// status is asked for over its pipe and shown, and the window's commands are
// carried out through the service (the viewer still runs in this process).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "control/ipc_client.hpp"
#include "control/ipc_records.hpp"
#include "control/process_signals.hpp"
#include "gui/app.hpp"
#include "gui/ui_tasks.hpp"
#include "platform/pipe.hpp"

namespace norva {

inline constexpr std::chrono::milliseconds SERVICE_POLL_INTERVAL{250};
// Consecutive failed polls after which the service is shown as lost.
inline constexpr uint32_t SERVICE_LOST_AFTER = 3;
inline constexpr std::string_view SERVICE_LOST_TEXT = "Background service IPC connection lost; waiting for service...";

struct ServiceModeInputs {
    std::shared_ptr<RepaintHandle> repaint;
    std::shared_ptr<AppUiState> shared;
    std::shared_ptr<Storage> storage;
    ConfigWatch relay;  // read when a Connect command arrives
    rt::Receiver<UiCommand> commands;
    IpcConnector connect;              // empty: connect_ipc_pipe
    ViewerConnector connect_viewer;    // empty: run_viewer_connection
    std::chrono::milliseconds poll_interval = SERVICE_POLL_INTERVAL;
    // One exchange with the service; one that takes longer counts as failed.
    std::chrono::milliseconds exchange_limit = IPC_EXCHANGE_LIMIT;
    // The service's limit for opening a file to send: a SendHostFile's answer
    // is waited for that long and an exchange's time more
    // (host_file_answer_wait).
    std::chrono::milliseconds host_file_open_limit = HOST_FILE_OPEN_LIMIT;
};

// Polls and serves commands, one event at a time (when a tick and a command
// are both ready, either may go first), until the command queue closes.
asio::awaitable<void> gui_service_mode_loop(ServiceModeInputs in);

// Shows a polled status: true when it changed the shared state (not when
// the service was shown already with an equal status). The banner stays,
// but for what follow_service_session says of the service's sessions.
bool store_service_status(AppUiState& shared, IpcHostStatus status);

// With the lock held: follows the service's incoming session through one
// polled status. Once a session is seen to end, the banner names the
// person's sends of it that did not arrive ("Send failed: {names}: {error}")
// or that left whole and were never confirmed ("Not confirmed: ..."), as
// their rows show them, in that status or a later one; when the next
// session is seen, a banner that still tells of the last one goes.
void follow_service_session(AppUiState& shared, const IpcHostStatus& status);

// Counts one more failed poll (saturating); from the third in a row the
// service is shown as lost, with the lost banner once per loss. True when it
// changed the shared state.
bool note_ipc_failure(AppUiState& shared, uint32_t& failures);

// Hashes the password, sends it to the service on a connection of its own
// and shows the outcome; an unreachable service shows nothing.
asio::awaitable<void> service_set_unattended_password_task(
    std::string password, std::shared_ptr<AppUiState> shared, std::shared_ptr<RepaintHandle> repaint,
    IpcConnector connect = {}, std::chrono::milliseconds exchange_limit = IPC_EXCHANGE_LIMIT);

}  // namespace norva
