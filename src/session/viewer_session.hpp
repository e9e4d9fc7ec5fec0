// The running viewer session: the shared cells the window reads, the tasks
// that move messages between the link and those cells, and the connection
// task's loop (keep-alive pings, clipboard sync, the window's commands, the
// status snapshot) with the end of the session.
//
// Tasks of one session: the receive task (link -> state), the send task
// (pacer -> link, through host_send_loop), the file forwarder (outgoing
// file channel -> pacer), the file task (incoming file channel -> file
// engine), and the loop itself. Every outbound message goes through the
// pacer; `ended` is the one-way switch between running and ending. The
// receive task also ends the session when nothing at all comes from the
// host for ViewerOptions::host_silence.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/task.hpp"
#include "runtime/shared_mutex.hpp"
#include "session/pacer.hpp"
#include "session/session_error.hpp"
#include "session/viewer_connection.hpp"

namespace norva {

// rtt_ms before the first SessionPong.
inline constexpr uint64_t RTT_UNKNOWN = std::numeric_limits<uint64_t>::max();
// The reason of every end the user did not choose; shown as no banner.
inline constexpr std::string_view VIEWER_CLOSED = "viewer closed";

// The cells the session's tasks share.
struct ViewerShared {
    std::shared_ptr<FrameBuffer> screen = std::make_shared<FrameBuffer>();
    mutable rt::SharedMutex monitors_mu;
    std::vector<MonitorInfo> monitors;
    mutable rt::SharedMutex elevation_mu;
    std::optional<std::string> elevation_detail;
    mutable rt::SharedMutex end_mu;
    std::optional<std::string> end_reason;  // written once, by the receive task
    std::atomic<uint64_t> rtt_ms{RTT_UNKNOWN};
    std::atomic<uint64_t> answered_ping_ms{0};  // the highest stamp a SessionPong carried (receive task)
    std::atomic<bool> ended{false};
    std::shared_ptr<Pacer> pacer;
    std::shared_ptr<SessionCipher> cipher;
    std::shared_ptr<RepaintHandle> repaint;  // may be null
    // The session's transfers, told why the session ended before its file
    // channel closes. May be null.
    std::shared_ptr<TransferHub> hub;
};

// Something the connection task's loop reacts to.
namespace viewer_event {
struct PingTick {};
struct PollTick {};
struct HostClipboard {
    std::string text;
};
struct Command {
    ViewerCommand command;
};
struct CommandsClosed {};
}  // namespace viewer_event
using ViewerEvent = std::variant<viewer_event::PingTick, viewer_event::PollTick, viewer_event::HostClipboard,
                                 viewer_event::Command, viewer_event::CommandsClosed>;

struct ViewerSessionState {
    std::shared_ptr<ViewerShared> shared;
    PeerId peer_id;
    AccessMode access_mode = AccessMode::ViewOnly;
    RememberOutcome trust;
    uint64_t session_id = 0;
    std::shared_ptr<LinkWriter> writer;
    rt::TaskHandle<void> send_task;
    rt::AbortOnDrop<void> receive_task;
    rt::AbortOnDrop<void> forwarder;
    // Until handed to their users.
    rt::Receiver<SessionMessage> incoming_files;
    rt::Sender<SessionMessage> file_sender;
    // The loop's event queue; the receive task puts the host's clipboard
    // texts on it.
    rt::Receiver<ViewerEvent> events;
    rt::Sender<ViewerEvent> event_sender;
};

// Splits the link, builds the state and starts the send task, the
// forwarder and the receive task; `hub` holds the session's transfers.
ViewerSessionState start_viewer_session(AuthenticatedViewer auth, std::shared_ptr<RepaintHandle> repaint,
                                        const ViewerOptions& options, std::shared_ptr<TransferHub> hub);

// The pings sent and not answered yet, oldest first. A SessionPong answers
// the ping with its stamp and every earlier one.
class UnansweredPings {
public:
    // Pings beyond this many unanswered ones are not kept: only the oldest
    // is of use while nothing is answered.
    static constexpr std::size_t KEPT = 64;

    void sent(uint64_t stamp_ms);
    void answered(uint64_t stamp_ms);
    std::optional<uint64_t> oldest() const;

private:
    std::deque<uint64_t> stamps_;
};

// The round trip the toolbar shows: the last one measured, but no less than
// the time the oldest unanswered ping has waited, so that a host that stops
// answering shows a growing figure rather than its last one. None before the
// first measurement.
std::optional<uint64_t> shown_rtt_ms(std::optional<uint64_t> measured, std::optional<uint64_t> oldest_unanswered_ms,
                                     uint64_t now_ms);

// Queues one message for the host. Closed (the end reason, or "session
// closed") once the session has ended; the message is then dropped.
Result<void, SessionError> viewer_send(const ViewerShared& shared, SessionMessage message);

// The host's monitor list as the viewer keeps it: each name as shown_text
// gives it.
std::vector<MonitorInfo> shown_monitors(std::vector<MonitorInfo> monitors);

std::vector<MonitorInfo> viewer_monitors_snapshot(const ViewerShared& shared);
std::optional<std::string> viewer_elevation_snapshot(const ViewerShared& shared);
std::optional<std::string> viewer_end_reason_snapshot(const ViewerShared& shared);

// Wall-clock milliseconds since 1970 (0 before).
uint64_t now_unix_ms();

// The end sequence: Disconnect with `reason` through the pacer, up to
// `send_grace` for the send task to drain it, PairClosed on a relay link,
// then every task stopped, `ended` set, and up to `send_grace` for the link
// to write what was queued (finish_link): what it has not written by then
// never leaves.
asio::awaitable<void> close_viewer_session(ViewerSessionState& state, std::string reason,
                                           std::chrono::milliseconds send_grace);

// The session after AuthOk, until it ends: publishes the handle in
// `ui_state`, runs the loop and the file task, and ends the session.
asio::awaitable<void> run_viewer_session(AuthenticatedViewer auth, std::shared_ptr<SharedUiState> ui_state,
                                         std::shared_ptr<RepaintHandle> repaint, std::shared_ptr<Storage> storage,
                                         ViewerOptions options);

}  // namespace norva
