#include "control/ipc_server.hpp"

#include <system_error>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "control/host_request.hpp"
#include "control/pipe_frame.hpp"
#include "platform/storage_sys.hpp"
#include "proto/overloaded.hpp"
#include "runtime/task.hpp"

namespace norva {
namespace {

// Whether `path` lies inside `folder` (or is it), comparing resolved paths.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code ec;
    const auto p = std::filesystem::weakly_canonical(path, ec);
    if (ec) return true;  // cannot tell: treat as inside
    const auto f = std::filesystem::weakly_canonical(folder, ec);
    if (ec) return true;
    auto fi = f.begin();
    auto pi = p.begin();
    for (; fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end()) return false;
#ifdef _WIN32
        if (sys::path_to_utf8(*fi) != sys::path_to_utf8(*pi) &&
            _wcsicmp(fi->c_str(), pi->c_str()) != 0) {
            return false;
        }
#else
        if (*fi != *pi) return false;
#endif
    }
    return true;
}

// Pauses for `pause`; true when the shutdown came first.
asio::awaitable<bool> pause_or_shutdown(ShutdownSignal& shutdown, std::chrono::milliseconds pause) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, pause);
    auto stop = shutdown_requested(shutdown);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto race = std::move(stop) || std::move(wait);
    auto first = co_await std::move(race);
    co_return first.index() == 0;
}

}  // namespace

IpcClientRights rights_of(PipeClient client) {
    IpcClientRights rights;
    rights.privileged = client.privileged();
    rights.console_user = client.console_user();
    rights.may_read = [client = std::move(client)](const sys::FileHandle& file) { return client.may_read(file); };
    return rights;
}

std::optional<std::string> ipc_access_denied(const IpcClientRights& client, const IpcRequest& request) {
    const bool window_user = client.privileged || client.console_user;
    const bool allowed = std::visit(
        Overloaded{
            [&](const ipc_request::UpdateServerConfig&) { return client.privileged; },
            [&](const ipc_request::LaunchSessionWorker&) { return client.privileged; },
            [&](const auto&) { return window_user; },
        },
        request);
    if (allowed) return std::nullopt;
    return std::string(IPC_ACCESS_DENIED);
}

Result<sys::FileHandle, std::string> open_host_file_for(const IpcClientRights& client, const std::string& path,
                                                        const std::optional<std::filesystem::path>& data_dir) {
    auto file = NORVA_TRY(open_host_file(path));
    const auto final_path = file.final_path();
    const bool allowed = final_path && !(data_dir && inside(*final_path, *data_dir)) && client.may_read &&
                         client.may_read(file);
    if (!allowed) return Err{std::string(IPC_ACCESS_DENIED)};
    return file;
}

asio::awaitable<void> ipc_connection_handler(PipeStream connection, std::shared_ptr<HostState> state,
                                             IpcClientRights client) {
    const auto executor = rt::shared_executor(co_await asio::this_coro::executor);
    for (;;) {
        auto request = co_await read_ipc_message<IpcRequest>(connection, IPC_MAX_FRAME_LEN);
        if (!request) co_return;
        IpcResponse response;
        if (auto denied = ipc_access_denied(client, *request)) {
            response = ipc_response::Error{std::move(*denied)};
        } else {
            const HostFileOpener open_file = [&](const std::string& path) {
                return open_host_file_for(client, path, state->storage->data_dir());
            };
            response = handle_host_request(state, std::move(*request), executor, open_file);
        }
        // A status too long for one frame loses its oldest transfer rows.
        if (auto* status = std::get_if<ipc_response::Status>(&response)) {
            auto& rows = status->status.host_transfers;
            for (;;) {
                auto text = ipc_to_json(response);
                if (!text || text->size() <= IPC_MAX_FRAME_LEN || rows.empty()) break;
                const size_t excess = text->size() - IPC_MAX_FRAME_LEN;
                // Drop about as many rows as the excess needs, at least one.
                const size_t per_row = std::max<size_t>(1, text->size() / (rows.size() + 1));
                const size_t drop = std::min(rows.size(), std::max<size_t>(1, excess / per_row));
                rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(drop));
            }
        }
        auto written = co_await write_ipc_message(connection, response, IPC_MAX_FRAME_LEN);
        if (!written) co_return;
    }
}

asio::awaitable<void> ipc_pipe_server(std::shared_ptr<HostState> state, ShutdownSignal shutdown,
                                      IpcServerOptions options) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    if (!options.identify) {
        options.identify = [](PipeStream& connection) -> Result<IpcClientRights, IoError> {
            auto client = identify_pipe_client(connection);
            if (!client) return Err{std::move(client).error()};
            return rights_of(std::move(*client));
        };
    }
    auto first = create_pipe_server(executor, options.pipe_name, true, IPC_PIPE_SDDL);
    if (!first) co_return;
    std::optional<PipeServer> waiting(std::move(*first));
    while (!shutdown.get()) {
        if (!waiting) {
            const bool stop = co_await pause_or_shutdown(shutdown, options.retry_pause);
            if (stop) break;
            auto fresh = create_pipe_server(executor, options.pipe_name, false, IPC_PIPE_SDDL);
            if (fresh) waiting.emplace(std::move(*fresh));
            continue;
        }
        auto stop = shutdown_requested(shutdown);
        auto client_wait = waiting->wait_for_client();
        auto race = std::move(stop) || std::move(client_wait);
        auto outcome = co_await std::move(race);
        if (outcome.index() == 0) break;  // set, or every sender gone
        auto connection = std::get<1>(std::move(outcome));
        if (!connection) {
            waiting.reset();  // a fresh instance after the pause
            continue;
        }
        // The next instance first, so that a new client always finds one.
        auto next = create_pipe_server(executor, options.pipe_name, false, IPC_PIPE_SDDL);
        waiting.reset();
        if (next) waiting.emplace(std::move(*next));
        auto rights = options.identify(*connection);
        if (!rights) continue;  // an unidentified client is dropped
        auto serve = ipc_connection_handler(std::move(*connection), state, std::move(*rights));
        (void)rt::spawn(rt::shared_executor(executor), std::move(serve));
    }
}

}  // namespace norva
