// What the window holds of the running viewer session: the shared frame
// buffer, the status snapshot, the clipboard switch, the file-transfer
// handles and the command queue into the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/recent_peers.hpp"
#include "proto/peer_id.hpp"
#include "proto/session_messages.hpp"
#include "runtime/channel.hpp"
#include "session/frame_buffer.hpp"

namespace norva {

class TransferHub;

namespace viewer_cmd {
struct Input {
    InputEvent event;
};
struct ClipboardText {
    std::string text;
};
struct SetQuality {
    QualityPreset preset = QualityPreset::Balanced;
};
struct SelectMonitor {
    uint32_t monitor_id = 0;
};
struct RequestKeyframe {};
struct DismissElevationNotice {};
struct Disconnect {
    std::string reason;  // the toolbar sends USER_DISCONNECTED
};
}  // namespace viewer_cmd

// The viewer screen's commands to its session, in the order sent.
using ViewerCommand = std::variant<viewer_cmd::Input, viewer_cmd::ClipboardText, viewer_cmd::SetQuality,
                                   viewer_cmd::SelectMonitor, viewer_cmd::RequestKeyframe,
                                   viewer_cmd::DismissElevationNotice, viewer_cmd::Disconnect>;

inline constexpr std::string_view USER_DISCONNECTED = "user disconnected";

// What the toolbar and banners are drawn from; refreshed by the session.
struct ViewerStatus {
    std::optional<uint64_t> rtt_ms;  // none before the first measurement
    std::vector<MonitorInfo> monitors;
    std::optional<std::string> elevation_detail;
    std::optional<std::string> end_reason;
    bool ended = false;
};

struct SharedViewerStatus {
    mutable std::mutex mu;
    ViewerStatus value;

    ViewerStatus snapshot() const {
        std::lock_guard lk(mu);
        return value;
    }
};

// Copied by the window under the SharedUiState lock; its members are shared
// objects with their own locks.
struct ViewerHandle {
    std::shared_ptr<FrameBuffer> screen;
    std::shared_ptr<TransferHub> hub;
    rt::Sender<SessionMessage> file_sender;  // into the session's outgoing-file channel
    std::shared_ptr<std::atomic<bool>> clipboard_sync;
    std::shared_ptr<SharedViewerStatus> status_snapshot;
    rt::Sender<ViewerCommand> commands;
    PeerId peer_id;
    RememberOutcome trust;
    AccessMode access_mode = AccessMode::ViewOnly;
};

}  // namespace norva
