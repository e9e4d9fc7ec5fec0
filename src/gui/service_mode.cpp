/*
 * Runs the window's side of service mode as one coroutine loop. ServiceLoop alternates between
 * polling the service's status at a fixed interval and carrying out UI commands, and both share
 * one pipe connection that is opened lazily, dropped after a failed exchange and reopened on next
 * use. Polled statuses go through store_service_status, which updates AppUiState under its lock
 * and lets follow_service_session turn a session's end into banners about cut-off or unconfirmed
 * sends. note_ipc_failure counts failed polls and shows the service as lost after
 * SERVICE_LOST_AFTER in a row. Setting the unattended password runs as a spawned task on a
 * connection of its own.
 */
#include "gui/service_mode.hpp"

#include <limits>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "control/ipc_client.hpp"
#include "platform/storage_sys.hpp"
#include "proto/display.hpp"
#include "proto/overloaded.hpp"
#include "runtime/task.hpp"

namespace norva {
namespace {

using Clock = std::chrono::steady_clock;

// An empty connector falls back to connect_ipc_pipe, so ServiceModeInputs::connect may be left
// unset.
IpcConnector default_connector(IpcConnector connect) {
    if (connect) return connect;
    return [] { return connect_ipc_pipe(); };
}

class ServiceLoop {
public:
    explicit ServiceLoop(ServiceModeInputs in) : in_(std::move(in)) { in_.connect = default_connector(in_.connect); }

    asio::awaitable<void> run() {
        // Kept so that command handlers can spawn tasks on the same executor the loop runs on.
        executor_ = rt::shared_executor(co_await asio::this_coro::executor);
        const auto start = Clock::now();
        auto next_tick = start;  // the first tick fires at once
        std::optional<UiCommand> pending;
        // Only decides which of a ready tick and a ready command goes first.
        std::minstd_rand choose(std::random_device{}());
        for (;;) {
            const auto now = Clock::now();
            const bool tick_ready = now >= next_tick;
            // A command taken but not yet served stays in `pending` across iterations, so it is
            // not lost when a tick goes first.
            if (!pending) pending = in_.commands.try_recv();
            if (!tick_ready && !pending) {
                // Waits until the next tick is due or a command arrives. An empty result with the
                // queue closed ends the loop; otherwise it was the timeout, and the loop checks
                // again.
                pending = co_await in_.commands.recv_timeout(next_tick - now);
                if (!pending && in_.commands.is_closed()) break;
                continue;
            }
            // Both ready: either may go first, so neither starves the other.
            const bool tick_first = tick_ready && (!pending || (choose() & 1) != 0);
            if (tick_first) {
                co_await tick();
                // Missed ticks are skipped: the next falls on the next multiple
                // of the interval counted from the start.
                const auto elapsed = Clock::now() - start;
                // Example with 250 ms: started at 0, a tick that finishes at 730 ms gives elapsed
                // / interval = 2, so the next tick falls at 750 ms rather than at 250 or 500.
                next_tick = start + (elapsed / in_.poll_interval + 1) * in_.poll_interval;
            } else {
                UiCommand command = std::move(*pending);
                pending.reset();
                // Overload resolution on the command's alternative picks the matching handle
                // below. Its awaitable is awaited here, so commands are served one at a time,
                // between ticks.
                auto handling = std::visit([&](auto& c) { return handle(c); }, command);
                co_await std::move(handling);
            }
        }
        // Closing the command queue is the only way out of the loop; the pipe is closed here.
        connection_.reset();
    }

private:
    void repaint_if(bool changed) {
        if (changed) in_.repaint->request_repaint();
    }

    // Opens the connection when there is none; false when that fails.
    asio::awaitable<bool> ensure_connection() {
        if (connection_) co_return true;
        auto opened = co_await in_.connect();
        if (!opened) co_return false;
        connection_.emplace(std::move(*opened));
        co_return true;
    }

    asio::awaitable<void> tick() {
        const bool connected = co_await ensure_connection();
        if (!connected) {
            // A poll that cannot connect counts as a failure. Only SERVICE_LOST_AFTER failures in
            // a row change what the window shows.
            repaint_if(note_ipc_failure(*in_.shared, failures_));
            co_return;
        }
        auto status = co_await request_status(*connection_, in_.exchange_limit);
        if (!status) {
            // Dropped, so that the next tick opens a fresh connection instead of reusing this one.
            connection_.reset();
            repaint_if(note_ipc_failure(*in_.shared, failures_));
            co_return;
        }
        store(std::move(*status));
    }

    void store(IpcHostStatus status) {
        // Any status received resets the failure streak, whether it came from a poll or from a
        // command's answer.
        failures_ = 0;
        repaint_if(store_service_status(*in_.shared, std::move(status)));
    }

    asio::awaitable<void> handle(ui_cmd::RegenerateTempPassword&) {
        const bool connected = co_await ensure_connection();
        // With the service unreachable, the command is dropped without a banner; the polls'
        // failure count is what shows the loss.
        if (!connected) co_return;
        const IpcRequest request = ipc_request::RegenerateTempPassword{};
        auto answer = co_await ipc_round_trip(*connection_, request, in_.exchange_limit);
        auto status = expect_status(std::move(answer));
        if (!status) {
            connection_.reset();
            co_return;
        }
        store(std::move(*status));
    }

    asio::awaitable<void> handle(ui_cmd::SetUnattendedPassword& c) {
        // Spawned, not awaited, so that hashing and the exchange don't hold up polling. The task
        // opens its own connection through in_.connect and leaves connection_ untouched.
        auto task = service_set_unattended_password_task(std::move(c.password), in_.shared, in_.repaint, in_.connect,
                                                         in_.exchange_limit);
        (void)rt::spawn(executor_, std::move(task));
        co_return;
    }

    asio::awaitable<void> handle(ui_cmd::RespondApproval& c) {
        const bool connected = co_await ensure_connection();
        if (!connected) co_return;
        const IpcRequest request = ipc_request::RespondApproval{c.request_id, c.decision};
        auto answer = co_await ipc_round_trip(*connection_, request, in_.exchange_limit);
        auto answered = expect_ok(std::move(answer));
        if (!answered) {
            connection_.reset();
            co_return;
        }
        // A failed follow-up leaves the connection as it is, unless it ran
        // out of time: its answer may still be on the way.
        auto status = co_await request_status(*connection_, in_.exchange_limit);
        if (status) {
            store(std::move(*status));
        } else if (ipc_timed_out(status.error())) {
            connection_.reset();
        }
    }

    asio::awaitable<void> handle(ui_cmd::Connect& c) {
        // The viewer runs in this process. in_.relay is read at the moment the Connect command
        // arrives.
        start_viewer_connection(executor_, in_.repaint, in_.shared, in_.storage, in_.relay.get(), c.peer_id,
                                std::move(c.password), c.ask_approval, std::move(c.alias), in_.connect_viewer);
        co_return;
    }

    asio::awaitable<void> handle(ui_cmd::SendHostFile& c) {
        const bool connected = co_await ensure_connection();
        if (!connected) {
            // Unlike the other service commands, a send reports an unreachable service in the
            // banner, and it always asks for a repaint.
            set_banner(*in_.shared, "Background service IPC is disconnected", BannerKind::Error);
        } else {
            const IpcRequest request = ipc_request::SendHostFile{sys::path_to_utf8(c.path)};
            // Waits longer than a plain exchange, because the answer comes only after the service
            // has opened the file.
            const auto wait = host_file_answer_wait(in_.host_file_open_limit, in_.exchange_limit);
            auto answer = co_await ipc_round_trip(*connection_, request, wait);
            auto sent = expect_ok(std::move(answer));
            if (!sent) {
                set_banner(*in_.shared, fmt::format("Service file send failed: {}", sent.error()), BannerKind::Error);
                connection_.reset();
            }
        }
        in_.repaint->request_repaint();
    }

    asio::awaitable<void> handle(ui_cmd::SendViewerFile& c) {
        start_viewer_file_send(executor_, in_.shared, in_.repaint, std::move(c.path));
        co_return;
    }

    asio::awaitable<void> handle(ui_cmd::InstallService&) {
        // In service mode the command never installs anything: it only shows an info banner.
        set_banner(*in_.shared, "Background service is already running", BannerKind::Info);
        in_.repaint->request_repaint();
        co_return;
    }

    ServiceModeInputs in_;
    asio::any_io_executor executor_;
    std::optional<PipeStream> connection_;
    uint32_t failures_ = 0;
};

}  // namespace

bool store_service_status(AppUiState& shared, IpcHostStatus status) {
    // The lock is held for the whole update, as follow_service_session requires. The banner is
    // copied first so that a change made by follow_service_session is still reported when the
    // status itself is equal.
    std::lock_guard lk(shared.mu);
    const std::optional<std::string> banner = shared.banner;
    follow_service_session(shared, status);
    const bool banner_changed = shared.banner != banner;
    // An equal status while already connected reports only a banner change. After a loss
    // (service_connected false), even an equal status is stored and reported, which brings back
    // the connected view.
    if (shared.service_connected && shared.status == status) return banner_changed;
    shared.status = std::move(status);
    shared.service_connected = true;
    return true;
}

void follow_service_session(AppUiState& shared, const IpcHostStatus& status) {
    AppUiState::ServiceSessionWatch& watch = shared.service_session;
    // A session starts on the false-to-true edge of in_session. A new shared object marks it for
    // the note helpers, and the sends tracked for the previous session are forgotten.
    if (status.in_session && !watch.in_session) {
        watch.session = std::make_shared<int>(0);
        watch.admitted = false;
        watch.sends.clear();
    }
    // The status shows a viewer from its pairing on; only one let in (not
    // one still proving itself or waiting for approval) takes the last
    // session's notes away.
    if (status.in_session && status.viewer_admitted.value_or(false) && !watch.admitted) {
        // Only the first admitted status of a session clears the end banner, so notes added later
        // in the same session stay.
        watch.admitted = true;
        clear_session_end_banner(shared);
    }
    // The true-to-false edge of in_session posts the session-end banner for the watched session.
    if (!status.in_session && watch.in_session) note_session_end_banner(shared, watch.session, std::nullopt);
    watch.in_session = status.in_session;
    // `listed` holds the previous status's outgoing IDs. It is nullopt before the first status, so
    // then no row counts as new.
    const std::optional<std::set<uint64_t>> listed_before = std::move(watch.listed);
    watch.listed.emplace();
    for (const IpcTransferEntry& row : status.host_transfers) {
        if (row.direction != TransferDirection::Outgoing) continue;
        const bool new_row = listed_before && !listed_before->contains(row.transfer_id);
        watch.listed->insert(row.transfer_id);
        const TransferStatus::Kind kind = row.status.kind;
        if (kind == TransferStatus::Kind::InProgress) {
            // In-progress sends are tracked only while a session runs, so that they can be named
            // if its end cuts them off.
            if (status.in_session) watch.sends.insert(row.transfer_id);
            continue;
        }
        // A send that ended while the session ran and that its end did not
        // cut off was shown in its row then; one the end cut off may fail
        // just before the end shows, and is named once it does. So is one
        // that waited for its turn without a row: its row comes as it fails.
        // Told by what happened here, never by the words of a peer's refusal.
        const bool cut_off = kind == TransferStatus::Kind::Unconfirmed || kind == TransferStatus::Kind::CutOff;
        // A cut-off or unconfirmed row first seen now is tracked once any session has been seen.
        // This covers sends that failed without ever showing as in progress.
        if (new_row && cut_off && watch.session) watch.sends.insert(row.transfer_id);
        if (!watch.sends.contains(row.transfer_id)) continue;
        if (status.in_session) {
            // A send that ends normally during the session is shown in its own row, so it is no
            // longer tracked.
            if (!cut_off) watch.sends.erase(row.transfer_id);
            continue;
        }
        // After the end, each tracked row is settled once. For example, ID 7 tracked as in
        // progress that next reads CutOff with in_session false is erased and then named through
        // note_send_cut_off.
        watch.sends.erase(row.transfer_id);
        if (!cut_off) continue;
        if (kind == TransferStatus::Kind::CutOff) {
            note_send_cut_off(shared, watch.session, row.filename, row.status.error);
        } else {
            note_send_unconfirmed(shared, watch.session, row.filename, row.status.error);
        }
    }
}

bool note_ipc_failure(AppUiState& shared, uint32_t& failures) {
    // Saturates so that a long outage never wraps the counter back below the threshold.
    if (failures < std::numeric_limits<uint32_t>::max()) ++failures;
    // Example: the first two failures return false and touch nothing; the third clears the
    // connection, relay, session, viewer and approval fields.
    if (failures < SERVICE_LOST_AFTER) return false;
    std::lock_guard lk(shared.mu);
    // Counts as shown while connected or while the relay status isn't Disconnected, so a loss
    // already on screen doesn't repeat the banner on each later failure.
    const bool was_shown = shared.service_connected ||
                           !std::holds_alternative<relay_status::Disconnected>(shared.status.relay_status);
    shared.service_connected = false;
    shared.status.relay_status = relay_status::Disconnected{};
    shared.status.in_session = false;
    shared.status.active_viewer.reset();
    shared.status.pending_approval.reset();
    if (!was_shown) return false;
    shared.banner = std::string(SERVICE_LOST_TEXT);
    shared.banner_kind = BannerKind::Error;
    return true;
}

asio::awaitable<void> gui_service_mode_loop(ServiceModeInputs in) {
    ServiceLoop loop(std::move(in));
    co_await loop.run();
}

namespace {

// Steps 1 to 4 of the password task; the repaint follows in any case.
asio::awaitable<void> send_unattended_password(std::string password, AppUiState& shared, IpcConnector connect,
                                               std::chrono::milliseconds exchange_limit) {
    // Hashing runs off the loop; a hashing error becomes the banner text.
    auto hashing = hash_password_off_loop(std::move(password));
    auto hashed = co_await std::move(hashing);
    if (!hashed) {
        set_banner(shared, std::move(hashed).error(), BannerKind::Error);
        co_return;
    }
    // A connection of its own, closed when this coroutine returns, so its exchange never shares
    // the loop's pipe.
    auto opened = co_await connect();
    if (!opened) co_return;  // the service is not there: nothing to show
    PipeStream connection = std::move(*opened);
    const IpcRequest request = ipc_request::SetUnattendedPassword{std::move(*hashed)};
    auto answer = co_await ipc_round_trip(connection, request, exchange_limit);
    auto status = expect_status(std::move(answer));
    if (!status) {
        set_banner(shared, display(status.error()), BannerKind::Error);
        co_return;
    }
    // The status and the success banner are set together under one lock.
    std::lock_guard lk(shared.mu);
    shared.status = std::move(*status);
    shared.banner = "Service unattended password updated";
    shared.banner_kind = BannerKind::Info;
}

}  // namespace

asio::awaitable<void> service_set_unattended_password_task(std::string password, std::shared_ptr<AppUiState> shared,
                                                           std::shared_ptr<RepaintHandle> repaint,
                                                           IpcConnector connect,
                                                           std::chrono::milliseconds exchange_limit) {
    // Wrapping the steps in send_unattended_password lets every early return still reach the
    // repaint below.
    auto sending = send_unattended_password(std::move(password), *shared, default_connector(std::move(connect)),
                                            exchange_limit);
    co_await std::move(sending);
    repaint->request_repaint();
}

}  // namespace norva
