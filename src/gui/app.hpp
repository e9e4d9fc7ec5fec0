// The window's application record and the state it shares with its tasks:
// `App` (the window thread's own state), `AppUiState` (what the tasks publish
// and the window reads every frame), the commands the window sends to its
// backend task, and `app_new`, the window's whole start-up.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "control/host_state.hpp"
#include "control/ipc_records.hpp"
#include "control/process_signals.hpp"
#include "gui/window.hpp"
#include "gui/window_helpers.hpp"
#include "platform/pipe.hpp"
#include "platform/service_manager.hpp"
#include "proto/session_messages.hpp"
#include "runtime/runtime.hpp"
#include "session/transfer_hub.hpp"
#include "session/ui_state.hpp"

namespace norva {

// A file the viewer session could not start sending to its host: the send
// failed before the file had a row in the session's transfer list. The
// drawer shows it as a failed card among the rows.
struct UnsentFile {
    std::string filename;  // the name of the file as dropped or picked
    std::string reason;    // the send's error text
    // The list's newest row (direction, id) when the send failed; none: the
    // list was empty. The card goes above that row.
    std::optional<std::pair<TransferDirection, uint64_t>> after_row;
    bool operator==(const UnsentFile&) const = default;
};

// The whole shared state of the window: the part the viewer connection
// writes (connect status, recent peers, banner, viewer session; behind its
// mutex `mu`) and, under the same mutex, this machine's host as the window
// shows it and the service flags.
struct AppUiState : SharedUiState {
    IpcHostStatus status;
    // The portable host's incoming session, for sending files to its viewer.
    std::shared_ptr<TransferHub> host_transfer_hub;
    std::optional<rt::Sender<SessionMessage>> host_outbound;
    bool service_connected = false;
    bool service_installed = false;
    // Viewer sends that failed before they had a row, oldest first, with the
    // transfer hub of the session they were for; `shown` once the viewer
    // screen has opened its drawer for it.
    struct UnsentViewerFile {
        std::weak_ptr<TransferHub> hub;
        UnsentFile file;
        bool shown = false;
    };
    std::vector<UnsentViewerFile> unsent_files;
    // The service's incoming session as the service-mode window follows it
    // through the polled status: whether the last status showed one, and
    // one with its viewer let in (no approval pending), a token that names
    // it in the banner's notes, the person's sends seen in progress during
    // it whose outcome the banner may still have to name, and the ids of
    // the outgoing rows the last status listed (none before the first).
    struct ServiceSessionWatch {
        bool in_session = false;
        bool admitted = false;
        std::shared_ptr<const void> session;
        std::set<uint64_t> sends;
        std::optional<std::set<uint64_t>> listed;
    };
    ServiceSessionWatch service_session;
};

namespace ui_cmd {
struct RegenerateTempPassword {
    bool operator==(const RegenerateTempPassword&) const = default;
};
struct SetUnattendedPassword {
    std::string password;  // trimmed and checked by the dialog
    bool operator==(const SetUnattendedPassword&) const = default;
};
struct RespondApproval {
    uint64_t request_id = 0;
    ApprovalDecision decision = ApprovalDecision::Reject;
    bool operator==(const RespondApproval&) const = default;
};
struct Connect {
    PeerId peer_id;
    std::optional<std::string> password;
    std::optional<std::string> alias;
    bool ask_approval = false;
    bool operator==(const Connect&) const = default;
};
struct SendHostFile {
    std::filesystem::path path;
    bool operator==(const SendHostFile&) const = default;
};
struct SendViewerFile {
    std::filesystem::path path;
    bool operator==(const SendViewerFile&) const = default;
};
struct InstallService {
    bool operator==(const InstallService&) const = default;
};
}  // namespace ui_cmd

// The window's commands to its backend task, handled one at a time in order.
using UiCommand = std::variant<ui_cmd::RegenerateTempPassword, ui_cmd::SetUnattendedPassword,
                               ui_cmd::RespondApproval, ui_cmd::Connect, ui_cmd::SendHostFile,
                               ui_cmd::SendViewerFile, ui_cmd::InstallService>;

// Remote mouse buttons, in the order of App::buttons_held.
inline constexpr std::size_t MOUSE_BUTTON_COUNT = 5;

// The window thread's own state; one per process.
struct App {
    using Instant = std::chrono::steady_clock::time_point;

    // Every task of the window runs here; lives as long as the App.
    std::unique_ptr<rt::Runtime> runtime;
    std::optional<TextureInfo> brand_icon;
    std::string unattended_password_input;
    std::string unattended_confirm_input;
    std::string peer_id_input;
    std::string connect_password_input;
    std::string alias_input;
    std::optional<std::string> unattended_error;
    std::optional<std::string> connect_error;
    std::optional<Instant> id_copied_at;
    std::optional<Instant> password_copied_at;
    bool show_temp_password = false;
    bool unattended_dialog_open = false;
    bool ask_approval = false;
    std::optional<TextureInfo> remote_texture;
    std::optional<uint32_t> selected_monitor;
    Instant fps_window_start = std::chrono::steady_clock::now();
    uint64_t last_frame_seq = 0;
    std::optional<std::pair<float, float>> last_pointer;
    uint32_t frames_in_window = 0;
    uint32_t fps = 0;
    bool toolbar_expanded = true;
    bool scale_to_fit = true;
    bool file_drawer_open = false;
    float file_drawer_width = 290.0f;  // the drawer's width as last dragged
    float drawer_drag_start_width = 0;  // the width when the current drag of its edge began
    bool sas_notice_open = false;
    bool window_focused = true;
    std::array<bool, MOUSE_BUTTON_COUNT> buttons_held{};
    std::array<bool, 3> combo_keys_held{};  // copy, cut, paste
    std::bitset<256> character_keys_down;   // letters, digits and Space the host holds down, by virtual-key code
    QualityPreset quality = QualityPreset::Balanced;
    std::optional<FilePickReceiver> file_pick_rx;
    std::optional<FilePickPurpose> pick_purpose;
    // The open-file dialog behind "Send File...": the system's; empty where
    // there is none (the Linux stand-in).
    FileDialog file_dialog = system_file_dialog();
    rt::Sender<UiCommand> commands;
    std::shared_ptr<AppUiState> shared;
    bool viewer_screen = false;
    // The approval prompt on screen and since when; its answer buttons take
    // clicks only once it has been shown for `approval_arm_delay`.
    std::optional<uint64_t> approval_shown_id;
    Instant approval_shown_since{};
    std::chrono::milliseconds approval_arm_delay{1000};
    // The time the screens read (copy feedback, frame rate, the arming of
    // the approval buttons); tests move it.
    std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };

    App() = default;
    App(App&&) = delete;
    // Stops the runtime first: every task ends before the queues close.
    ~App();
};

// What the window's host loop is started with (backend_task.hpp).
struct HostLoopInputs;
using HostLoop = std::function<asio::awaitable<void>(HostLoopInputs)>;

// Opens a connection to the service's pipe (the real one: connect_ipc_pipe,
// which talks only to a server of LocalSystem or this user).
using IpcConnector = std::function<asio::awaitable<Result<PipeStream, IoError>>()>;

// What app_new needs besides the configuration; tests replace parts.
struct AppDeps {
    ServiceControl* services = nullptr;  // none: the system's service manager
    HostLoop host_loop{};                // empty: the window's own host loop
    IpcConnector ipc{};                  // empty: the service's pipe
};

// The window's start-up: the runtime, the stored state (recent peers,
// whether an unattended password is set, identity, a temporary password,
// the received-files folder), the service probe, the shared state and the
// command queue, and the backend task started on the runtime. The fonts and
// the theme are installed by the window shell before this runs. An error
// text when the runtime cannot be built or the random source fails.
Result<std::unique_ptr<App>, std::string> app_new(WindowContext& ctx, const AppConfig& config,
                                                  const AppDeps& deps = {});

// Pushes a command to the backend task; dropped without a message when the
// task has ended.
void send_ui_command(App& app, UiCommand command);
// Pushes a command to a viewer session; a closed queue hands it back and
// the caller drops it.
std::optional<ViewerCommand> send_viewer_command(const rt::Sender<ViewerCommand>& commands, ViewerCommand command);

// Whether the background service is registered: the service manager and the
// service open; any failure means not installed.
bool probe_service_installed(ServiceControl& services);

// Overwrites a text entry's characters before emptying it (password entries
// once their password has been sent).
void wipe_text(std::string& text);

// Sends the checked new unattended password to the backend task and wipes
// both password entries of the dialog at once.
void send_unattended_password(App& app, std::string password);

// The window's application: draws `app` every frame.
std::unique_ptr<WindowApp> app_window(std::unique_ptr<App> app);

// The window mode: opens the window with the application's settings and
// runs it until it closes; the error is the toolkit's or app_new's text.
Result<void, std::string> open_app_window(AppConfig config);

}  // namespace norva
