#include "control/ipc_server.hpp"

#include <iterator>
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
#include "platform/service_files.hpp"
#include "platform/storage_sys.hpp"
#include "proto/overloaded.hpp"
#include "runtime/blocking.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/time_limit.hpp"

namespace norva {
namespace {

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

// Writes the answer; false when it cannot be written or the client did not
// take it within `limit`. The limit is the client's: it starts once the
// answer's bytes are made.
asio::awaitable<bool> write_answer(PipeStream& connection, const IpcResponse& response,
                                   std::chrono::milliseconds limit) {
    const auto frame = ipc_frame(response, IPC_MAX_FRAME_LEN);
    if (!frame) co_return false;
    auto racing = rt::within(limit, write_frame_bytes(connection, *frame));
    auto written = co_await std::move(racing);
    co_return written && written->has_value();
}

// A slot for a connection of the client, or none when one of its caps is
// reached: the trusted count per identity, all others per identity and
// together as well.
std::optional<IdentityTally::Slot> admit(IdentityTally& connections, const IpcConnectionLimits& limits,
                                         const IpcClientRights& client) {
    if (window_user(client)) return connections.take(client.identity, limits.trusted_per_identity);
    return connections.take(client.identity, limits.others_per_identity, limits.others_total);
}

// The connections whose first request has not come yet, capped as a whole: a
// newcomer beyond the cap makes one of them give up, the one that has waited
// longest of the newcomer's own session or, when that session has none
// waiting, of the session with the most waiting (the earliest to wait of
// those tied).
class FirstRequestWaits : public std::enable_shared_from_this<FirstRequestWaits> {
public:
    explicit FirstRequestWaits(size_t cap) : cap_(cap) {}

    // Held by a connection until its first request has come.
    class Ticket {
    public:
        Ticket(std::shared_ptr<FirstRequestWaits> owner, uint64_t id, std::shared_ptr<rt::Notify> give_up)
            : owner_(std::move(owner)), id_(id), give_up_(std::move(give_up)) {}
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (owner_) owner_->leave(id_);
        }
        // Ends when this connection has to make room.
        asio::awaitable<void> given_up() const { return give_up_->wait(); }

    private:
        std::shared_ptr<FirstRequestWaits> owner_;
        uint64_t id_;
        std::shared_ptr<rt::Notify> give_up_;
    };

    // `session`: the newcomer's terminal session (none: unknown, a session
    // of its own kind).
    Ticket enter(std::optional<uint32_t> session) {
        std::lock_guard lk(mu_);
        while (!waiting_.empty() && waiting_.size() >= cap_) {
            const auto leaving = make_room_for(session);
            leaving->second.give_up->notify_one();
            waiting_.erase(leaving);
        }
        const uint64_t id = next_++;
        auto give_up = std::make_shared<rt::Notify>();
        waiting_.emplace(id, Waiting{session, give_up});
        return Ticket(shared_from_this(), id, std::move(give_up));
    }

private:
    struct Waiting {
        std::optional<uint32_t> session;
        std::shared_ptr<rt::Notify> give_up;
    };
    using Waits = std::map<uint64_t, Waiting>;

    // The connection to close for a newcomer of `session`; waiting_ is not empty.
    Waits::iterator make_room_for(const std::optional<uint32_t>& session) {
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (it->second.session == session) return it;
        }
        std::map<std::optional<uint32_t>, size_t> count;
        for (const auto& [id, w] : waiting_) ++count[w.session];
        auto chosen = waiting_.begin();
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (count[it->second.session] > count[chosen->second.session]) chosen = it;
        }
        return chosen;
    }

    void leave(uint64_t id) {
        std::lock_guard lk(mu_);
        waiting_.erase(id);
    }

    const size_t cap_;
    std::mutex mu_;
    Waits waiting_;     // oldest first; guarded by mu_
    uint64_t next_ = 0;  // guarded by mu_
};

// Takes a new connection up to its first request, then identifies its client
// by it, admits it under the caps and serves it; a connection that sends no
// request in time, makes room for a newer one, cannot be identified or is
// over a cap is closed.
asio::awaitable<void> take_client(PipeStream connection, std::shared_ptr<HostState> state,
                                  FirstRequestWaits::Ticket waiting, std::shared_ptr<IdentityTally> connections,
                                  IpcServerOptions options, HostFileOpens opens,
                                  std::optional<std::string> data_folder) {
    using namespace asio::experimental::awaitable_operators;
    auto reading = read_ipc_message<IpcRequest>(connection, IPC_MAX_FRAME_LEN, options.timeouts.read);
    auto outcome = co_await (std::move(reading) || waiting.given_up());
    if (outcome.index() != 0) co_return;
    auto first = std::get<0>(std::move(outcome));
    if (!first) co_return;
    { [[maybe_unused]] auto done = std::move(waiting); }
    auto rights = options.identify(connection);
    if (!rights) co_return;
    auto slot = admit(*connections, options.limits, *rights);
    if (!slot) co_return;
    co_await ipc_connection_handler(std::move(connection), std::move(state), std::move(*rights),
                                    std::move(data_folder), options.timeouts, std::move(opens), std::move(*first),
                                    options.console_client);
}

}  // namespace

std::optional<IdentityTally::Slot> IdentityTally::take(const std::string& identity, size_t cap,
                                                       std::optional<size_t> group_cap) {
    std::lock_guard lk(mu_);
    size_t& mine = held_[identity];
    if (mine >= cap || (group_cap && grouped_ >= *group_cap)) {
        if (mine == 0) held_.erase(identity);
        return std::nullopt;
    }
    ++mine;
    if (group_cap) ++grouped_;
    return Slot(shared_from_this(), identity, group_cap.has_value());
}

void IdentityTally::release(const std::string& identity, bool grouped) {
    std::lock_guard lk(mu_);
    auto it = held_.find(identity);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
    if (grouped) --grouped_;
}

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
            [&](const ipc_request::SetUnattendedPassword&) { return client.privileged; },
            [&](const auto&) { return user; },
        },
        request);
    if (allowed) return std::nullopt;
    // The window's user is told who may.
    if (user && std::holds_alternative<ipc_request::SetUnattendedPassword>(request)) {
        return std::string(UNATTENDED_PASSWORD_NEEDS_ADMIN);
    }
    return std::string(IPC_ACCESS_DENIED);
}

std::optional<std::string> data_folder_text(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    return folder_final_path(*data_dir).value_or(std::string());
}

Result<sys::FileHandle, std::string> open_host_file_for(const IpcClientRights& client, const std::string& path,
                                                        const std::optional<std::string>& data_folder) {
    std::optional<Result<sys::FileHandle, std::string>> opened;
    if (!client.run_as || !client.run_as([&] { opened = open_host_file(path); }) || !opened) {
        return Err{std::string(HOST_FILE_NOT_AS_USER)};
    }
    auto file = NORVA_TRY(std::move(*opened));
    // The file's final path as the handle tells it, compared as text: a path
    // a client chose is never looked up here, as the service.
    const auto final_path = file.final_path();
    const bool allowed = final_path &&
                         !(data_folder && path_text_inside(sys::path_to_utf8(*final_path), *data_folder)) &&
                         client.may_read && client.may_read(file);
    if (!allowed) return Err{std::string(IPC_ACCESS_DENIED)};
    return file;
}

asio::awaitable<Result<sys::FileHandle, std::string>> open_host_file_within(
    IpcClientRights client, std::string path, std::optional<std::string> data_folder,
    std::chrono::milliseconds limit, HostFileOpens opens) {
    auto in_flight = opens.tally->take(client.identity, opens.per_identity);
    if (!in_flight) co_return Err{std::string(HOST_FILE_OPEN_BUSY)};
    // The slot goes with the thread and is given back when the open returns.
    auto opening = rt::run_on_own_thread_for(
        [client = std::move(client), path = std::move(path), data_folder = std::move(data_folder),
         in_flight = std::move(*in_flight)] { return open_host_file_for(client, path, data_folder); },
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
    std::vector<IpcTransferEntry> all;
    all.swap(rows);
    auto bare = ipc_to_json(response);
    if (!bare) {
        all.swap(rows);
        return;
    }
    // The text without rows, then the newest rows that still fit. A row that
    // cannot be written, or would not fit even alone, is left out on its own;
    // the first other row that does not fit ends the list, older rows going
    // first.
    std::vector<IpcTransferEntry> kept;  // newest first
    uint64_t size = bare->size();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        const std::optional<size_t> row = ipc_json_size(*it);
        if (!row || bare->size() + *row > limit) continue;
        const uint64_t next = size + *row + (kept.empty() ? 0 : 1);  // a comma between rows
        if (next > limit) break;
        size = next;
        kept.push_back(std::move(*it));
    }
    rows.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
}

asio::awaitable<void> ipc_connection_handler(PipeStream connection, std::shared_ptr<HostState> state,
                                             IpcClientRights client, std::optional<std::string> data_folder,
                                             IpcConnectionTimeouts timeouts, HostFileOpens opens,
                                             std::optional<IpcRequest> first, ConsoleClientHook console_client) {
    const auto executor = rt::shared_executor(co_await asio::this_coro::executor);
    const HostFileOpener open_file = [&](const std::string& path) {
        return open_host_file_within(client, path, data_folder, timeouts.file_open, opens);
    };
    for (;;) {
        std::optional<IpcRequest> request = std::exchange(first, std::nullopt);
        if (!request) {
            auto read = co_await read_ipc_message<IpcRequest>(connection, IPC_MAX_FRAME_LEN, timeouts.read);
            if (!read) co_return;
            request.emplace(std::move(*read));
        }
        IpcResponse response;
        if (auto denied = ipc_access_denied(client, *request)) {
            response = ipc_response::Error{std::move(*denied)};
        } else {
            if (console_client && client.console_user && client.console_user()) {
                co_await rt::run_blocking([&] { console_client(client.identity); });
            }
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
    if (!options.client_session) options.client_session = pipe_client_session;
    auto first = create_pipe_server(executor, options.pipe_name, true, IPC_PIPE_SDDL);
    if (!first) co_return;
    // Read once, through a handle to the folder itself.
    const std::optional<std::string> data_folder = data_folder_text(state->storage->data_dir());
    std::optional<PipeServer> waiting(std::move(*first));
    auto connections = std::make_shared<IdentityTally>();
    auto first_requests = std::make_shared<FirstRequestWaits>(options.limits.unidentified_total);
    const HostFileOpens opens{std::make_shared<IdentityTally>(), options.limits.host_file_opens_per_identity};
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
        auto waiting_ticket = first_requests->enter(options.client_session(*connection));
        auto taking =
            take_client(std::move(*connection), state, std::move(waiting_ticket), connections, options, opens, data_folder);
        (void)rt::spawn(rt::shared_executor(executor), std::move(taking));
    }
}

}  // namespace norva
