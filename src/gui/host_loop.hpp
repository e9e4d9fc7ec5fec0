// The window's own host (portable mode): keeps this machine registered with
// the relay, serves one viewer at a time on the local desktop and registers
// again after every pairing; the approval prompt that a session asks the
// person at the window for; and the task that takes the files a viewer sends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "control/loop_race.hpp"
#include "gui/backend_task.hpp"
#include "session/direct_link.hpp"
#include "session/host_session.hpp"
#include "session/relay_client.hpp"

namespace norva {

inline constexpr std::chrono::seconds GUI_APPROVAL_TIMEOUT{45};

// The loop's timings and parts; the defaults are the product's, tests
// replace them.
struct GuiHostLoopOptions {
    std::chrono::milliseconds first_backoff{1000};  // after a failed connection attempt, doubled each time
    std::chrono::milliseconds max_backoff{10000};
    std::chrono::milliseconds pairing_retry{1000};  // after a failed wait for a pairing
    std::chrono::milliseconds connect_limit = RELAY_CONNECT_LIMIT;
    std::chrono::milliseconds direct_link_limit = DIRECT_LINK_LIMIT;
    std::chrono::milliseconds approval_timeout = GUI_APPROVAL_TIMEOUT;
    std::chrono::milliseconds file_task_grace{5000};  // for the aborted file receiver after a session
    HostSessionLimits session_limits;
    LoopWait wait;                           // empty: a steady timer
    std::function<DesktopBackend()> desktop;  // empty: this machine's desktop
    std::optional<std::filesystem::path> received_dir;  // empty: the user's received-files folder
};

// The host loop: runs until the stop signal is set (or its sender is gone);
// never fails. The relay status, the viewer, the transfers and the approval
// prompt reach the window through the shared state; a session that ends
// with an error leaves the banner "Incoming session ended: {}", an info one
// unless it names sends the end cut off (note_session_end_banner), and the
// next admitted viewer takes away what an end left there; a pairing that let
// nobody in shows its end beside the last end's note of its files
// (note_host_session_end_banner).
asio::awaitable<void> gui_host_relay_loop(HostLoopInputs in, GuiHostLoopOptions options = {});

// The product's host loop for the backend task.
HostLoop gui_host_loop(GuiHostLoopOptions options = {});

// Copies the host's status into the shared state (the shared state's lock
// first, the host state's inside it) and asks for a repaint.
void publish_host_status(AppUiState& shared, HostState& host, RepaintHandle& repaint);

// Interactive approval at the window: the request is published in the host
// state, the window shows it from the status, and the answer comes back
// through handle_host_request; no answer within the timeout rejects.
class GuiApprovalHandler final : public ApprovalHandler {
public:
    GuiApprovalHandler(std::shared_ptr<RepaintHandle> repaint, std::shared_ptr<AppUiState> shared,
                       std::shared_ptr<HostState> host, std::chrono::milliseconds timeout = GUI_APPROVAL_TIMEOUT)
        : repaint_(std::move(repaint)), shared_(std::move(shared)), host_(std::move(host)), timeout_(timeout) {}

    asio::awaitable<std::optional<AccessMode>> request(PeerId viewer, Key32 viewer_pubkey) override {
        return gui_request_approval(*this, viewer, viewer_pubkey);
    }

    friend asio::awaitable<std::optional<AccessMode>> gui_request_approval(GuiApprovalHandler& handler,
                                                                           PeerId viewer, Key32 viewer_pubkey);

private:
    std::shared_ptr<RepaintHandle> repaint_;
    std::shared_ptr<AppUiState> shared_;
    std::shared_ptr<HostState> host_;
    std::chrono::milliseconds timeout_;
};

// The approval handler's request: the prompt below for this handler's
// window, host state and timeout.
asio::awaitable<std::optional<AccessMode>> gui_request_approval(GuiApprovalHandler& handler, PeerId viewer,
                                                                Key32 viewer_pubkey);

// The prompt itself: publishes the request and the status, waits for the
// answer or the timeout, withdraws an unanswered request and publishes the
// status again. Nothing happens until it is awaited.
asio::awaitable<std::optional<AccessMode>> approval_prompt_task(std::shared_ptr<RepaintHandle> repaint,
                                                                std::shared_ptr<AppUiState> shared,
                                                                std::shared_ptr<HostState> host,
                                                                std::chrono::milliseconds timeout, PeerId viewer,
                                                                Key32 viewer_pubkey);

// Hands every file message from the viewer to the transfer engine and
// publishes the status after each, until the viewer's queue closes.
asio::awaitable<void> run_host_file_receiver(rt::Receiver<SessionMessage> inbound,
                                             rt::Sender<SessionMessage> outbound, std::shared_ptr<TransferHub> hub,
                                             std::shared_ptr<AppUiState> shared, std::shared_ptr<HostState> host,
                                             std::shared_ptr<RepaintHandle> repaint);

}  // namespace norva
