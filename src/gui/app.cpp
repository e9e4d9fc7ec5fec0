/*
 * Builds the window's application at start-up and wraps it in a window object that draws it every
 * frame. app_new creates the runtime and loads the stored state, then probes the service and fills
 * a shared AppUiState. It then opens the command channel, starts the backend task with the
 * receiving end, and keeps the sending end and the shared state in App. The other helpers push
 * commands without waiting for the backend and overwrite password entries after use.
 */
#include "gui/app.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "gui/backend_task.hpp"
#include "gui/frame_update.hpp"
#include "gui/host_loop.hpp"
#include "platform/recent_peers.hpp"
#include "platform/storage_sys.hpp"
#include "proto/display.hpp"
#include "proto/identity.hpp"
#include "proto/password.hpp"
#include "runtime/task.hpp"

namespace norva {

namespace {

// The window: the main screen or the viewer screen, every frame.
class AppWindow final : public WindowApp {
public:
    explicit AppWindow(std::unique_ptr<App> app) : app_(std::move(app)) {}
    // Each frame hands the owned App to app_update; the window object holds no state of its own.
    void update(WindowContext& ctx) override { app_update(*app_, ctx); }

private:
    std::unique_ptr<App> app_;
};

}  // namespace

App::~App() {
    // The tasks end with the runtime; then the queues and shared handles go.
    if (runtime) runtime->stop();
}

bool probe_service_installed(ServiceControl& services) {
    auto manager = open_service_manager(services, SCM_ACCESS_CONNECT);
    if (!manager) return false;
    return open_service(*manager, SERVICE_ACCESS_QUERY_STATUS).has_value();
}

void wipe_text(std::string& text) {
    // sodium_memzero overwrites the bytes in a way the compiler may not optimise away; clear then
    // empties the string but keeps its buffer.
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

void send_unattended_password(App& app, std::string password) {
    send_ui_command(app, ui_cmd::SetUnattendedPassword{std::move(password)});
    // The entries are wiped only after the command has taken its own copy, which the wipe does not
    // touch.
    wipe_text(app.unattended_password_input);
    wipe_text(app.unattended_confirm_input);
}

void send_ui_command(App& app, UiCommand command) { (void)app.commands.try_send(std::move(command)); }

std::optional<ViewerCommand> send_viewer_command(const rt::Sender<ViewerCommand>& commands, ViewerCommand command) {
    if (commands.try_send(std::move(command)) == rt::SendStatus::sent) return std::nullopt;
    // A command that was not queued comes back intact because try_send leaves it in place.
    return command;  // try_send leaves the value in place when it is not queued
}

Result<std::unique_ptr<App>, std::string> app_new(WindowContext& ctx, const AppConfig& config, const AppDeps& deps) {
    auto app = std::make_unique<App>();
    // 3. The runtime.
    try {
        // A failure to build the runtime arrives as std::system_error and ends start-up before
        // anything else is loaded.
        app->runtime = std::make_unique<rt::Runtime>(4);
    } catch (const std::system_error& e) {
        return Err{fmt::format("failed to build the async runtime: {}", e.what())};
    }
    // 4. Stored state; unreadable files count as empty.
    std::vector<RecentPeer> recent;
    if (auto r = load_recent_peers(*config.storage)) recent = std::move(r.value());
    bool has_unattended = false;
    // has_unattended is true only when the read succeeds and a hash is actually stored.
    if (auto h = read_unattended_hash(*config.storage)) has_unattended = h.value().has_value();
    auto loaded = load_or_create_identity(config.data_dir);
    // Identity and temporary-password failures are fatal, and both get the OS_CSPRNG_UNAVAILABLE
    // prefix.
    if (!loaded) return Err{fmt::format("{}: {}", OS_CSPRNG_UNAVAILABLE, loaded.error())};
    Identity identity = std::move(loaded.value().identity);
    auto temp_password = generate_temp_password();
    if (!temp_password) return Err{fmt::format("{}: {}", OS_CSPRNG_UNAVAILABLE, temp_password.error())};
    const PeerId own = peer_id_from_pubkey(identity.public_key());
    std::string received_dir = sys::path_to_utf8(received_files_dir());
    // 5. Service probe.
    const bool installed = probe_service_installed(deps.services ? *deps.services : system_service_control());
    // 6. The shared state.
    auto shared = std::make_shared<AppUiState>();
    shared->status.peer_id = own;
    shared->status.relay_status = relay_status::Connecting{};
    shared->status.temp_password = std::move(temp_password.value());
    shared->status.has_unattended_password = has_unattended;
    shared->status.host_download_dir = std::move(received_dir);
    shared->recent_peers = std::move(recent);
    shared->service_installed = installed;
    // 7. The command queue.
    auto [tx, rx] = rt::make_channel<UiCommand>(0);
    // 8. The backend task, detached.
    BackendInputs in{.relay = config.relay,
                     .data_dir = config.data_dir,
                     .repaint = ctx.repaint,
                     .shared = shared,
                     .storage = config.storage,
                     .commands = std::move(rx),
                     .identity = std::move(identity),
                     .host_loop = deps.host_loop ? deps.host_loop : gui_host_loop(),
                     .ipc = deps.ipc};
    (void)app->runtime->spawn(gui_backend_task(std::move(in)));
    app->commands = std::move(tx);
    app->shared = std::move(shared);
    return app;
}

std::unique_ptr<WindowApp> app_window(std::unique_ptr<App> app) { return std::make_unique<AppWindow>(std::move(app)); }

Result<void, std::string> open_app_window(AppConfig config) {
    return run_window(norvale_window_settings(),
                      [&](WindowContext& ctx) -> Result<std::unique_ptr<WindowApp>, std::string> {
                          // Default deps are used here; config is captured by reference and stays
                          // alive for the whole run_window call.
                          auto app = app_new(ctx, config);
                          if (!app) return Err{std::move(app).error()};
                          return app_window(std::move(app).value());
                      });
}

}  // namespace norva
