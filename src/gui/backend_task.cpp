#include "gui/backend_task.hpp"

#include <fmt/format.h>

#include "control/host_request.hpp"
#include "proto/display.hpp"
#include "proto/overloaded.hpp"
#include "runtime/task.hpp"

namespace norva {

namespace {

// Everything the command handlers share.
struct Backend {
    BackendInputs& in;
    std::shared_ptr<HostState> host;
    ConfigWatch relay_watch;
    asio::any_io_executor executor;

    void repaint() { in.repaint->request_repaint(); }

    void handle(ui_cmd::RegenerateTempPassword&) {
        IpcResponse answer = handle_host_request(host, ipc_request::RegenerateTempPassword{}, executor);
        if (auto* s = std::get_if<ipc_response::Status>(&answer)) {
            std::lock_guard lk(in.shared->mu);
            in.shared->status = std::move(s->status);
        }
        repaint();
    }

    void handle(ui_cmd::SetUnattendedPassword& c) {
        (void)rt::spawn(executor, set_unattended_password_task(std::move(c.password), host, in.shared, in.repaint));
    }

    void handle(ui_cmd::RespondApproval& c) {
        (void)handle_host_request(host, ipc_request::RespondApproval{c.request_id, c.decision}, executor);
        {
            // The shared state's lock first, then the host state's.
            std::lock_guard lk(in.shared->mu);
            in.shared->status = host_status_snapshot(*host);
        }
        repaint();
    }

    void handle(ui_cmd::Connect& c) {
        start_viewer_connection(executor, in.repaint, in.shared, in.storage, relay_watch.get(), c.peer_id,
                                std::move(c.password), c.ask_approval, std::move(c.alias), in.connect);
    }

    void handle(ui_cmd::SendHostFile& c) {
        std::shared_ptr<TransferHub> hub;
        std::optional<rt::Sender<SessionMessage>> outbound;
        {
            std::lock_guard lk(in.shared->mu);
            hub = in.shared->host_transfer_hub;
            outbound = in.shared->host_outbound;
        }
        if (!hub || !outbound) return;  // no viewer on this host: dropped
        (void)rt::spawn(executor, send_portable_host_file_task(std::move(c.path), std::move(hub),
                                                               std::move(*outbound), in.shared, in.repaint));
    }

    void handle(ui_cmd::SendViewerFile& c) {
        std::optional<ViewerHandle> viewer;
        {
            std::lock_guard lk(in.shared->mu);
            viewer = in.shared->viewer;
        }
        if (!viewer) return;  // no viewer session: dropped
        (void)rt::spawn(executor, send_viewer_file_task(std::move(c.path), viewer->hub, viewer->file_sender,
                                                        in.shared, in.repaint));
    }

    // Installing the service from the window is not part of portable mode.
    void handle(ui_cmd::InstallService&) {}
};

}  // namespace

asio::awaitable<void> gui_backend_task(BackendInputs in) {
    // Portable start.
    std::optional<std::string> hash;
    if (auto read = read_unattended_hash(*in.storage)) hash = std::move(read.value());
    const PeerId own = peer_id_from_pubkey(in.identity.public_key());
    auto created = host_state_new(own, std::move(hash), in.storage);
    if (!created) {
        set_banner(*in.shared, fmt::format("Host crypto initialization failed: {}", created.error()),
                   BannerKind::Error);
        in.repaint->request_repaint();
        co_return;
    }
    std::shared_ptr<HostState> host = std::move(created.value());
    {
        std::lock_guard lk(in.shared->mu);
        in.shared->status = host_status_snapshot(*host);
        in.shared->service_connected = false;
    }
    in.repaint->request_repaint();

    auto [relay_tx, relay_rx] = config_watch_new(in.relay);
    auto [stop_tx, stop_rx] = shutdown_signal_new();
    const auto executor = co_await asio::this_coro::executor;
    rt::TaskHandle<void> host_loop;
    if (in.host_loop) {
        HostLoopInputs loop{in.identity.clone(), relay_rx, stop_rx, in.repaint, in.shared, host};
        auto body = call_owned(in.host_loop, std::move(loop));
        host_loop = rt::spawn(executor, std::move(body));
    }

    Backend backend{in, host, relay_rx, executor};
    for (;;) {
        std::optional<UiCommand> command = co_await in.commands.recv();
        if (!command) break;  // the window has gone
        std::visit([&](auto& c) { backend.handle(c); }, *command);
    }
    signal_shutdown(stop_tx);
}

}  // namespace norva
