#include "control/ipc_server.hpp"

#include <map>
#include <mutex>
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
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "runtime/time_limit.hpp"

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

// Whether the client may make any request at all, now.
bool window_user(const IpcClientRights& client) {
    return client.privileged || (client.console_user && client.console_user());
}

// Writes the answer; false when that failed or the client did not take it
// within `limit`.
asio::awaitable<bool> write_answer(PipeStream& connection, const IpcResponse& response,
                                   std::chrono::milliseconds limit) {
    auto racing = rt::within(limit, write_ipc_message(connection, response, IPC_MAX_FRAME_LEN));
    auto written = co_await std::move(racing);
    co_return written && written->has_value();
}

// The connections open now, per identity and of untrusted clients together.
class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
public:
    explicit ConnectionCounts(IpcConnectionLimits limits) : limits_(limits) {}

    // Held by a connection while it is open.
    class Slot {
    public:
        Slot(std::shared_ptr<ConnectionCounts> owner, std::string identity, bool trusted)
            : owner_(std::move(owner)), identity_(std::move(identity)), trusted_(trusted) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (owner_) owner_->release(identity_, trusted_);
        }

    private:
        std::shared_ptr<ConnectionCounts> owner_;
        std::string identity_;
        bool trusted_;
    };

    // A slot for the client, or none when one of its caps is reached.
    std::optional<Slot> admit(const IpcClientRights& client) {
        const bool trusted = window_user(client);
        std::lock_guard lk(mu_);
        size_t& mine = per_identity_[client.identity];
        if (mine >= (trusted ? limits_.trusted_per_identity : limits_.others_per_identity) ||
            (!trusted && others_ >= limits_.others_total)) {
            if (mine == 0) per_identity_.erase(client.identity);
            return std::nullopt;
        }
        ++mine;
        if (!trusted) ++others_;
        return Slot(shared_from_this(), client.identity, trusted);
    }

private:
    void release(const std::string& identity, bool trusted) {
        std::lock_guard lk(mu_);
        auto it = per_identity_.find(identity);
        if (it != per_identity_.end() && --it->second == 0) per_identity_.erase(it);
        if (!trusted) --others_;
    }

    const IpcConnectionLimits limits_;
    std::mutex mu_;
    std::map<std::string, size_t> per_identity_;  // guarded by mu_
    size_t others_ = 0;                            // guarded by mu_
};

}  // namespace

IpcClientRights rights_of(PipeClient client) {
    IpcClientRights rights;
    rights.privileged = client.privileged();
    rights.console_user = [client] { return client.console_user(); };
    rights.identity = client.identity();
    rights.may_read = [client](const sys::FileHandle& file) { return client.may_read(file); };
    rights.run_as = [client](const std::function<void()>& work) { return client.run_as(work); };
    return rights;
}

std::optional<std::string> ipc_access_denied(const IpcClientRights& client, const IpcRequest& request) {
    const bool user = window_user(client);
    const bool allowed = std::visit(
        Overloaded{
            [&](const ipc_request::UpdateServerConfig&) { return client.privileged; },
            [&](const ipc_request::LaunchSessionWorker&) { return client.privileged; },
            [&](const auto&) { return user; },
        },
        request);
    if (allowed) return std::nullopt;
    return std::string(IPC_ACCESS_DENIED);
}

Result<sys::FileHandle, std::string> open_host_file_for(const IpcClientRights& client, const std::string& path,
                                                        const std::optional<std::filesystem::path>& data_dir) {
    std::optional<Result<sys::FileHandle, std::string>> opened;
    if (!client.run_as || !client.run_as([&] { opened = open_host_file(path); }) || !opened) {
        return Err{std::string(IPC_ACCESS_DENIED)};
    }
    auto file = NORVA_TRY(std::move(*opened));
    const auto final_path = file.final_path();
    const bool allowed = final_path && !(data_dir && inside(*final_path, *data_dir)) && client.may_read &&
                         client.may_read(file);
    if (!allowed) return Err{std::string(IPC_ACCESS_DENIED)};
    return file;
}

asio::awaitable<Result<sys::FileHandle, std::string>> open_host_file_within(
    IpcClientRights client, std::string path, std::optional<std::filesystem::path> data_dir,
    std::chrono::milliseconds limit) {
    auto opening = rt::run_on_own_thread_for(
        [client = std::move(client), path = std::move(path), data_dir = std::move(data_dir)] {
            return open_host_file_for(client, path, data_dir);
        },
        limit);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Err{std::string(HOST_FILE_OPEN_TIMED_OUT)};
    co_return std::move(*opened);
}

void fit_status_rows(IpcResponse& response, uint64_t limit) {
    auto* status = std::get_if<ipc_response::Status>(&response);
    if (!status) return;
    auto& rows = status->status.host_transfers;
    if (rows.empty()) return;
    // The text without rows, then the newest rows that still fit.
    std::vector<IpcTransferEntry> all;
    all.swap(rows);
    auto bare = ipc_to_json(response);
    all.swap(rows);
    if (!bare) return;
    uint64_t size = bare->size();
    size_t keep = 0;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const uint64_t next = size + ipc_json_size(*it) + (keep > 0 ? 1 : 0);  // a comma between rows
        if (next > limit) break;
        size = next;
        ++keep;
    }
    rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(keep));
}

asio::awaitable<void> ipc_connection_handler(PipeStream connection, std::shared_ptr<HostState> state,
                                             IpcClientRights client, IpcConnectionTimeouts timeouts) {
    const auto executor = rt::shared_executor(co_await asio::this_coro::executor);
    const HostFileOpener open_file = [&](const std::string& path) {
        return open_host_file_within(client, path, state->storage->data_dir(), timeouts.file_open);
    };
    for (;;) {
        auto request = co_await read_ipc_message<IpcRequest>(connection, IPC_MAX_FRAME_LEN, timeouts.read);
        if (!request) co_return;
        IpcResponse response;
        if (auto denied = ipc_access_denied(client, *request)) {
            response = ipc_response::Error{std::move(*denied)};
        } else {
            auto handling = handle_host_request_async(state, std::move(*request), executor, open_file);
            response = co_await std::move(handling);
        }
        fit_status_rows(response, IPC_MAX_FRAME_LEN);
        if (!co_await write_answer(connection, response, timeouts.answer_write)) co_return;
        if (!window_user(client)) co_return;  // nothing else it asks can be served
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
    auto counts = std::make_shared<ConnectionCounts>(options.limits);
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
            // Out of descriptors or instances: pause and go on listening. The
            // instance is given up only for a fresh one, so the pipe's name
            // never goes away.
            if (co_await pause_or_shutdown(shutdown, options.retry_pause)) break;
            auto fresh = create_pipe_server(executor, options.pipe_name, false, IPC_PIPE_SDDL);
            if (fresh) waiting.emplace(std::move(*fresh));
            continue;
        }
        // The next instance first, so that a new client always finds one.
        auto next = create_pipe_server(executor, options.pipe_name, false, IPC_PIPE_SDDL);
        waiting.reset();
        if (next) waiting.emplace(std::move(*next));
        auto rights = options.identify(*connection);
        if (!rights) continue;  // an unidentified client is dropped
        auto slot = counts->admit(*rights);
        if (!slot) continue;  // over its cap: closed at once
        auto serve = [](ConnectionCounts::Slot, asio::awaitable<void> handler) -> asio::awaitable<void> {
            co_await std::move(handler);
        }(std::move(*slot), ipc_connection_handler(std::move(*connection), state, std::move(*rights), options.timeouts));
        (void)rt::spawn(rt::shared_executor(executor), std::move(serve));
    }
}

}  // namespace norva
