#include "gui/backend_task.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/system_error.hpp>

#include "control/host_request.hpp"
#include "control/loop_race.hpp"
#include "platform/service_install.hpp"
#include "proto/display.hpp"
#include "proto/overloaded.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"

namespace norva {

namespace {

// How long a freshly installed service may take to answer on its pipe.
constexpr std::chrono::seconds SERVICE_ATTACH_WAIT{15};

// How often the command loop looks for the install result while one runs.
constexpr std::chrono::milliseconds INSTALL_RESULT_POLL{50};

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

    void handle(ui_cmd::SendViewerFile& c) { start_viewer_file_send(executor, in.shared, in.repaint, std::move(c.path)); }

    bool install_running = false;
    std::optional<rt::Sender<InstallResult>> install_results{};

    void handle(ui_cmd::InstallService&) {
        if (install_running) return;
        install_running = true;
        (void)rt::spawn(executor, spawn_install_service(in.install, in.data_dir, *install_results));
    }
};

IpcConnector ipc_connector(IpcConnector connect) {
    if (connect) return connect;
    return [] { return connect_ipc_pipe(); };
}

asio::awaitable<void> run_service_mode(BackendInputs& in, ConfigWatch relay) {
    ServiceModeInputs mode{in.repaint, in.shared, in.storage, std::move(relay), std::move(in.commands),
                           in.ipc, in.connect, in.poll_interval};
    auto looping = gui_service_mode_loop(std::move(mode));
    co_await std::move(looping);
}

}  // namespace

namespace {

// The installer's outcome, or the text of its failure as task `task`.
InstallResult run_installer(const ServiceInstaller& install, const std::optional<std::filesystem::path>& data_dir,
                            uint64_t task) {
    std::string failure;
    try {
        return install(data_dir);
    } catch (const std::exception& e) {
        failure = fmt::format("task {} panicked with message {}", task, e.what());
    } catch (...) {
        failure = fmt::format("task {} panicked", task);
    }
    return Err{fmt::format("Service install error: {}", failure)};
}

}  // namespace

asio::awaitable<void> spawn_install_service(ServiceInstaller install, std::optional<std::filesystem::path> data_dir,
                                            rt::Sender<InstallResult> results) {
    static std::atomic<uint64_t> next_task{1};
    const uint64_t task = next_task++;
    // The installer may sit in the elevation prompt and then wait for the
    // service; it runs on a thread of its own that nobody joins, so that
    // closing the window (which ends the runtime) never waits for it.
    std::optional<InstallResult> result;
    try {
        auto running = rt::run_on_own_thread(
            [install = std::move(install), data_dir = std::move(data_dir), task] {
                return run_installer(install, data_dir, task);
            });
        result = co_await std::move(running);
    } catch (const asio::system_error&) {
        // Cancelled: the installer goes on; its outcome is not awaited.
        result = Err{fmt::format("Service install error: task {} was cancelled", task)};
    }
    if (!result) result = Err{fmt::format("Service install error: task {} panicked", task)};
    (void)results.try_send(std::move(*result));  // dropped when the backend has gone
}

asio::awaitable<void> gui_backend_task(BackendInputs in) {
    auto [relay_tx, relay_rx] = config_watch_new(in.relay);
    in.ipc = ipc_connector(std::move(in.ipc));
    if (!in.install) in.install = install_service_blocking;

    // The service probe: a pipe that opens proves the service is there.
    auto probe = co_await in.ipc();
    if (probe) {
        asio::error_code ignored;
        probe->close(ignored);
        {
            std::lock_guard lk(in.shared->mu);
            in.shared->service_connected = true;
            in.shared->service_installed = true;
        }
        in.repaint->request_repaint();
        auto serving = run_service_mode(in, relay_rx);
        co_await std::move(serving);
        co_return;
    }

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

    auto [stop_tx, stop_rx] = shutdown_signal_new();
    const auto executor = co_await asio::this_coro::executor;
    rt::TaskHandle<void> host_loop;
    if (in.host_loop) {
        HostLoopInputs loop{in.identity.clone(), relay_rx, stop_rx, in.repaint, in.shared, host};
        auto body = call_owned(in.host_loop, std::move(loop));
        host_loop = rt::spawn(executor, std::move(body));
    }

    auto [results_tx, results_rx] = rt::make_channel<InstallResult>(0);
    Backend backend{in, host, relay_rx, executor};
    backend.install_results = std::move(results_tx);
    for (;;) {
        if (backend.install_running) {
            if (std::optional<InstallResult> installed = results_rx.try_recv()) {
                backend.install_running = false;
                if (!*installed) {
                    set_banner(*in.shared, fmt::format("Service install failed: {}", installed->error()),
                               BannerKind::Error);
                    in.repaint->request_repaint();
                    continue;
                }
                break;  // installed: over to the service
            }
        }
        std::optional<UiCommand> command;
        if (backend.install_running) {
            command = co_await in.commands.recv_timeout(INSTALL_RESULT_POLL);
        } else {
            command = co_await in.commands.recv();
        }
        if (!command) {
            if (backend.install_running && !in.commands.is_closed()) continue;
            signal_shutdown(stop_tx);  // the window has gone
            co_return;
        }
        std::visit([&](auto& c) { backend.handle(c); }, *command);
    }

    // The switch to service mode: the host loop stops (or is aborted), the
    // portable session's traces go, and the service's status takes over.
    signal_shutdown(stop_tx);
    if (host_loop) {
        auto joined = co_await host_loop.join_for(in.host_loop_stop_grace);
        if (!joined && joined.error().kind == rt::JoinError::Kind::timed_out) {
            host_loop.abort();
            (void)co_await host_loop.join();
        }
    }
    {
        std::lock_guard lk(in.shared->mu);
        in.shared->service_connected = true;
        in.shared->service_installed = true;
        in.shared->host_transfer_hub.reset();
        in.shared->host_outbound.reset();
        in.shared->status.in_session = false;
        in.shared->status.active_viewer.reset();
        in.shared->status.pending_approval.reset();
        in.shared->banner = "Background service installed, started, and attached.";
        in.shared->banner_kind = BannerKind::Info;
    }
    in.repaint->request_repaint();
    backend.install_results.reset();
    backend.host.reset();
    host.reset();
    auto serving = run_service_mode(in, relay_rx);
    co_await std::move(serving);
}

namespace {

// Waits (blocking) until the service's pipe opens, at most `limit`; whether it did.
bool service_pipe_opens(std::chrono::milliseconds limit) {
    asio::io_context io;
    bool opened = false;
    auto trying = [&]() -> asio::awaitable<void> {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto pipe = co_await connect_ipc_pipe();
            if (pipe) {
                opened = true;
                co_return;
            }
            co_await timer_wait(std::chrono::milliseconds(100));
        }
    };
    asio::co_spawn(io, trying(), asio::detached);
    io.run();
    return opened;
}

}  // namespace

Result<void, std::string> install_service_blocking(std::optional<std::filesystem::path> data_dir) {
    auto installed = install_service(data_dir);
    if (!installed) return Err{display(installed.error())};
    if (auto started = start_installed_service_standin(); !started) return started;
    // A service still starting would be shown as lost at once; one that does
    // not answer at all is shown so by the service mode.
    (void)service_pipe_opens(SERVICE_ATTACH_WAIT);
    return {};
}

}  // namespace norva
