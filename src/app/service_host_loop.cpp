#include "app/service_host_loop.hpp"

#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "control/worker_desktop.hpp"
#include "platform/console_user.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "runtime/time_limit.hpp"
#include "session/relay_client.hpp"
#include "session/session_link.hpp"
#include "session/transfer_hub.hpp"

namespace norva {
namespace {

using namespace asio::experimental::awaitable_operators;
using BridgeResult = Result<WorkerBridge, PlatformError>;

// What a race came to. A stop wins over a settings change, and both over
// the branch doing the work, however they finished together.
enum class Outcome { Stop, Settings, Done };

Outcome decide(const ShutdownSignal& shutdown, const ConfigWatch& config) {
    if (shutdown.get()) return Outcome::Stop;
    if (config.has_changed()) return Outcome::Settings;
    return Outcome::Done;
}

// Waits until a settings change this receiver has not taken exists (for
// ever once no sender is left), leaving it to be taken.
asio::awaitable<void> settings_changed(ConfigWatch& config) {
    const bool more = co_await config.unseen();
    if (!more) {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
        for (;;) co_await never.async_wait(asio::use_awaitable);
    }
}

// `work` raced against a stop and a settings change; its value when it
// decided the race.
template <class T>
asio::awaitable<std::pair<Outcome, std::optional<T>>> race(ShutdownSignal& shutdown, ConfigWatch& config,
                                                           asio::awaitable<T> work) {
    auto stop = shutdown_requested(shutdown);
    auto settings = settings_changed(config);
    auto first = co_await (std::move(stop) || std::move(settings) || std::move(work));
    const Outcome outcome = decide(shutdown, config);
    if (outcome != Outcome::Done) co_return std::pair{outcome, std::optional<T>()};
    co_return std::pair{outcome, std::optional<T>(std::move(std::get<2>(first)))};
}

// Starts the pairing's worker bridge on the blocking pool. The result comes
// through the returned channel; when nobody waits for it any more it is
// dropped, and with it the bridge.
rt::Receiver<BridgeResult> start_bridge_off_loop(BridgeStarter start, std::filesystem::path exe,
                                                 WorkerPipeCounter counter, rt::WatchReceiver<uint64_t> changes,
                                                 WorkerLaunchGate gate) {
    auto [tx, rx] = rt::make_channel<BridgeResult>(1);
    asio::post(rt::BlockingPool::shared().executor(),
               [tx = std::move(tx), start = std::move(start), exe = std::move(exe), counter = std::move(counter),
                changes = std::move(changes), gate = std::move(gate)]() mutable {
                   BridgeResult result = Err{PlatformError::io("worker spawn task failed: no result")};
                   try {
                       result = start(std::move(exe), std::move(counter), std::move(changes), std::move(gate));
                   } catch (const std::exception& e) {
                       result = Err{PlatformError::io(fmt::format("worker spawn task failed: {}", e.what()))};
                   } catch (...) {
                       result = Err{PlatformError::io("worker spawn task failed: unknown exception")};
                   }
                   (void)tx.try_send(std::move(result));
               });
    return std::move(rx);
}

// Closes a pairing that never got a session, giving up after `limit` on a
// relay that does not take the closing message; the link closes either way.
asio::awaitable<void> close_pairing(SessionLink link, std::string reason, std::chrono::milliseconds limit) {
    auto closing = rt::within(limit, close_session_link(std::move(link), std::move(reason)));
    (void)co_await std::move(closing);
}

// The user at the console with the rights they had then, held as long as
// a copy of the step hook lives.
std::optional<ConsoleUserSeen> current_console_user() {
    auto user = sys::ConsoleUser::current();
    if (!user) return std::nullopt;
    auto held = std::make_shared<const sys::ConsoleUser>(std::move(*user));
    return ConsoleUserSeen{held->id(), held->profile(),
                           [held](const std::function<void()>& step) { return held->run_as(step); }};
}

// Follows the user at the console for the loop (see the header). Its calls
// block, as they ask the system, and each holds the others off, so that
// every decision rests on the latest answer.
class ConsoleFollower {
public:
    ConsoleFollower(ConsoleUserQuery query, std::shared_ptr<HostState> state,
                    std::optional<std::filesystem::path> data_dir)
        : query_(std::move(query)), state_(std::move(state)), data_dir_(std::move(data_dir)) {}

    // Looks at the console again.
    void look() {
        std::lock_guard lk(mu_);
        (void)see();
    }

    // A client that is the user at the console is about to be answered:
    // when it is not the user seen there last, the console is looked at
    // first, so that the answer holds nothing the one before left.
    void asked_by(const std::string& identity) {
        std::lock_guard lk(mu_);
        if (last_ != identity) (void)see();
    }

    // The user at the console now, whom a new session follows from here on;
    // from the log-on screen the last user seen there, or, when nobody has
    // been seen yet, the first user to log on. `changed` is called once
    // another user comes.
    std::optional<ConsoleUserSeen> follow(std::function<void()> changed) {
        std::lock_guard lk(mu_);
        auto user = see();
        session_ = Followed{user ? std::optional(user->id) : last_, std::move(changed), false};
        return user;
    }

    // Whether a worker may serve the console as it is now: only while the
    // followed session's user, or the log-on screen, is there.
    Result<void, PlatformError> admit_worker() {
        std::lock_guard lk(mu_);
        (void)see();
        if (session_ && !session_->left) return Ok{};
        return Err{PlatformError::io(std::string(CONSOLE_USER_CHANGED))};
    }

    // Runs `write` into the host state only while the session's user is
    // still the one followed: once another user has come, the state has been
    // emptied for them (the session's viewer and prompt included) and holds
    // nothing of the session's any more. Whether it ran.
    bool while_followed(const std::function<void()>& write) {
        std::lock_guard lk(mu_);
        if (!session_ || session_->left) return false;
        write();
        return true;
    }

    // The session has ended.
    void unfollow() {
        std::lock_guard lk(mu_);
        session_.reset();
    }

private:
    struct Followed {
        std::optional<std::string> user;
        std::function<void()> changed;
        bool left = false;  // another user came
    };

    std::optional<ConsoleUserSeen> see() {
        auto user = query_();
        // A failed random source leaves the old password; nothing better is there.
        if (!user) {
            // The log-on screen: the user who was there takes no valid password along.
            if (present_) (void)host_state_regenerate_temp_password(*state_);
            present_ = false;
            return user;
        }
        present_ = true;
        if (last_ && *last_ != user->id) {
            (void)host_state_regenerate_temp_password(*state_);
            host_state_forget_transfers(*state_, received_dir_for(user->profile, data_dir_));
        }
        last_ = user->id;
        if (session_) {
            if (!session_->user) {
                session_->user = user->id;
            } else if (*session_->user != user->id && !session_->left) {
                // The session is told to end first, so that the refusal
                // its prompt's withdrawal brings finds it ending and is
                // neither sent nor counted. Its viewer and its prompt then
                // leave the newcomer's sight at once.
                session_->left = true;
                if (session_->changed) session_->changed();
                host_state_forget_viewer(*state_);
            }
        }
        return user;
    }

    ConsoleUserQuery query_;
    std::shared_ptr<HostState> state_;
    std::optional<std::filesystem::path> data_dir_;
    std::mutex mu_;
    std::optional<std::string> last_;  // the last user seen at the console; guarded by mu_
    bool present_ = false;             // a user was there at the last look; guarded by mu_
    std::optional<Followed> session_;  // guarded by mu_
};

// Looks at the console at once and after every session change, until no
// change can come any more.
asio::awaitable<void> follow_console(std::shared_ptr<ConsoleFollower> follower, rt::WatchReceiver<uint64_t> changes) {
    const auto look = [follower] { follower->look(); };
    for (;;) {
        co_await rt::run_blocking(look);
        const bool more = co_await changes.changed();
        if (!more) co_return;
    }
}

// Waits until the session was told to end for another console user, then
// gives it `limit` to do so; for ever when that cannot come.
asio::awaitable<void> ended_for_user_change(rt::WatchReceiver<bool> changed, std::chrono::milliseconds limit) {
    const bool told = co_await changed.changed();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(told ? limit : std::chrono::hours(24 * 365));
        co_await timer.async_wait(asio::use_awaitable);
        if (told) co_return;
    }
}

class Loop {
public:
    Loop(ServiceLoopInputs inputs, ServiceLoopOptions options)
        : in_(std::move(inputs)), opt_(std::move(options)), limiter_(std::make_shared<AuthRateLimiter>()) {
        if (!opt_.wait) opt_.wait = timer_wait;
        if (!opt_.start_bridge) {
            opt_.start_bridge = [](std::filesystem::path exe, WorkerPipeCounter counter,
                                   rt::WatchReceiver<uint64_t> changes, WorkerLaunchGate gate) {
                return start_worker_bridge(std::move(exe), std::move(counter), std::move(changes), nullptr, {},
                                           std::move(gate));
            };
        }
        if (!opt_.console_user) opt_.console_user = current_console_user;
        follower_ = std::make_shared<ConsoleFollower>(opt_.console_user, in_.host_state, in_.data_dir);
        // The window of a user the loop has not seen at the console yet is
        // answered only once the loop has looked there.
        opt_.ipc.console_client = [follower = follower_, then = std::move(opt_.ipc.console_client)](
                                      const std::string& identity) {
            follower->asked_by(identity);
            if (then) then(identity);
        };
    }

    asio::awaitable<void> run() {
        executor_ = rt::shared_executor(co_await asio::this_coro::executor);
        auto serving = ipc_pipe_server(in_.host_state, in_.shutdown, opt_.ipc);
        auto ipc = rt::spawn(executor_, std::move(serving));
        auto following = rt::spawn(executor_, follow_console(follower_, in_.session_changes));
        backoff_ = opt_.first_backoff;
        for (;;) {
            const bool go_on = co_await pass();
            if (!go_on) break;
        }
        signal_shutdown(in_.shutdown_sender);
        ipc.abort();
        following.abort();
    }

private:
    // One connection attempt and what follows it; false at a stop.
    asio::awaitable<bool> pass() {
        if (in_.shutdown.get()) co_return false;
        const RelayConfig relay = in_.config.take();
        host_state_set_relay_status(*in_.host_state, relay_status::Connecting{});

        auto connecting = connect_and_register(relay, in_.identity.clone(), opt_.connect_limit);
        auto [connect_outcome, connected] = co_await race(in_.shutdown, in_.config, std::move(connecting));
        if (connect_outcome == Outcome::Stop) co_return false;
        if (connect_outcome == Outcome::Settings) co_return true;

        if (!*connected) {
            host_state_set_relay_status(*in_.host_state, relay_status::Error{display(connected->error())});
            const auto waited = backoff_;
            auto waiting = wait_done(opt_.wait, waited);
            auto [wait_outcome, _] = co_await race(in_.shutdown, in_.config, std::move(waiting));
            if (wait_outcome == Outcome::Stop) co_return false;
            if (wait_outcome == Outcome::Settings) {
                backoff_ = opt_.first_backoff;
            } else {
                backoff_ = std::min(waited * 2, opt_.max_backoff);
            }
            co_return true;
        }

        backoff_ = opt_.first_backoff;
        host_state_set_relay_status(*in_.host_state, relay_status::Connected{});
        RelayConnection conn = std::move(**connected);
        auto pairing = wait_for_pairing(conn);
        auto [pair_outcome, paired] = co_await race(in_.shutdown, in_.config, std::move(pairing));
        if (pair_outcome == Outcome::Stop) co_return false;
        if (pair_outcome == Outcome::Settings) co_return true;
        if (!*paired) {
            // A relay that registers and then fails at once is not asked
            // again straight away.
            auto waiting = wait_done(opt_.wait, opt_.pairing_retry);
            auto [wait_outcome, _] = co_await race(in_.shutdown, in_.config, std::move(waiting));
            co_return wait_outcome != Outcome::Stop;
        }
        const relay::PairReady ready = **paired;
        SessionLink link = make_session_link(std::move(conn), ready);
        co_return co_await pairing_session(std::move(link), ready);
    }

    // One pairing, from the direct-link attempt to the clean-up; false at a stop.
    asio::awaitable<bool> pairing_session(SessionLink link, relay::PairReady ready) {
        auto trying = try_direct_link(link, opt_.direct_link_limit);
        (void)co_await std::move(trying);
        host_state_set_active_viewer(*in_.host_state, ready.peer_id);

        // The user at the console now is the one this session follows and
        // the one all its file steps run as, whoever comes later; its worker
        // serves no other user's desktop.
        auto end = std::make_shared<HostSessionEnd>();
        auto [changed_tx, changed_rx] = rt::make_watch<bool>(false);
        auto on_change = [end, changed_tx = std::move(changed_tx)] {
            end->request(std::string(CONSOLE_USER_CHANGED));
            (void)changed_tx.send(true);
        };
        auto follow = [follower = follower_, on_change = std::move(on_change)] { return follower->follow(on_change); };
        std::optional<ConsoleUserSeen> user = co_await rt::run_blocking(std::move(follow));
        const bool go_on = co_await followed_session(std::move(link), std::move(user), std::move(end),
                                                     std::move(changed_rx));
        auto unfollow = [follower = follower_] { follower->unfollow(); };
        co_await rt::run_blocking(std::move(unfollow));
        co_return go_on;
    }

    // The pairing's session as followed by the loop, from its worker bridge
    // to the clean-up; false at a stop.
    asio::awaitable<bool> followed_session(SessionLink link, std::optional<ConsoleUserSeen> user,
                                           std::shared_ptr<HostSessionEnd> end, rt::WatchReceiver<bool> changed) {
        WorkerLaunchGate gate = [follower = follower_] { return follower->admit_worker(); };
        rt::Receiver<BridgeResult> bridge_result = start_bridge_off_loop(opt_.start_bridge, in_.exe_path,
                                                                         in_.pipe_counter, in_.session_changes,
                                                                         std::move(gate));
        auto stop = shutdown_requested(in_.shutdown);
        auto started = bridge_result.recv();
        auto first = co_await (std::move(stop) || std::move(started));
        if (in_.shutdown.get()) {
            co_await close_pairing(std::move(link), std::string(SERVICE_SHUTTING_DOWN), opt_.close_limit);
            host_state_set_active_viewer(*in_.host_state, std::nullopt);
            co_return false;
        }
        std::optional<BridgeResult> outcome = std::move(std::get<1>(first));
        if (!outcome) outcome.emplace(Err{PlatformError::io("worker spawn task failed: no result")});
        if (!*outcome) {
            const std::string reason = fmt::format("host session worker unavailable: {}", display(outcome->error()));
            co_await close_pairing(std::move(link), reason, opt_.close_limit);
            host_state_set_active_viewer(*in_.host_state, std::nullopt);
            co_return true;
        }
        std::optional<WorkerBridge> bridge = std::move(**outcome);

        auto [session_files, engine_files] = new_session_channels();
        ServiceFileTarget files = service_file_target(user ? user->profile : std::nullopt, in_.data_dir,
                                                      user ? user->run_as : FileStepHook{});
        std::shared_ptr<TransferHub> hub = new_transfer_hub(files.folder);
        // Not when another user came while the worker started: what the
        // state shows is theirs by now, and the session is ending.
        auto attach = [&] {
            return follower_->while_followed(
                [&] { host_state_attach_session(*in_.host_state, hub, engine_files.outbound); });
        };
        (void)co_await rt::run_blocking(std::move(attach));
        session_files.hub = hub;
        auto file_work = service_file_transfer_task(std::move(engine_files.inbound), hub, engine_files.outbound,
                                                    std::move(files.hook));
        auto file_task = rt::spawn(executor_, std::move(file_work));
        engine_files.outbound = {};

        // A viewer's request for approval is shown only until another user
        // than the session's has come to the console.
        ApprovalShowGate show = [follower = follower_](const std::function<void()>& publish) {
            return follower->while_followed(publish);
        };
        auto approval =
            std::make_shared<ServiceApprovalHandler>(in_.host_state, opt_.approval_timeout, std::move(show));
        HostAuthSettings auth = host_state_auth_settings(*in_.host_state);
        HostSessionConfig config;
        config.frame_interval = SERVICE_FRAME_INTERVAL;
        config.tick_interval = SERVICE_TICK_INTERVAL;
        config.initial_quality = QualityPreset::Balanced;
        config.limits = opt_.session_limits;
        // The window takes the last session's notes away only once a viewer is let in.
        config.on_admitted = [state = in_.host_state] { host_state_set_viewer_admitted(*state); };
        DesktopBackend desktop = make_worker_desktop(*bridge);
        auto session = host_session_run(std::move(link), std::move(auth), config, std::move(desktop), limiter_,
                                        in_.identity.clone(), std::move(approval), std::move(session_files), end);
        auto stop_session = shutdown_requested(in_.shutdown);
        auto user_changed = ended_for_user_change(std::move(changed), opt_.user_change_end_limit);
        // The session's result is not reported: an error ends the pairing silently.
        (void)co_await (std::move(stop_session) || std::move(session) || std::move(user_changed));

        file_task.abort();
        (void)co_await file_task.join_for(opt_.file_task_grace);
        cancel_incoming_transfers(*hub);
        // A file sent whole that the viewer never confirmed, or one the end
        // cut off before it left whole, shows so in the window's rows rather
        // than in progress for ever.
        (void)end_outgoing_sends(*hub);
        host_state_clear_session_sender(*in_.host_state);
        hub.reset();
        // The bridge ends with its pairing, also when a thread of the session
        // that outlived it still holds a handle.
        auto end_bridge = [ending = *bridge] { ending.stop(); };
        co_await rt::run_blocking(std::move(end_bridge));
        bridge.reset();
        host_state_set_active_viewer(*in_.host_state, std::nullopt);
        co_return true;
    }

    ServiceLoopInputs in_;
    ServiceLoopOptions opt_;
    std::shared_ptr<AuthRateLimiter> limiter_;
    std::shared_ptr<ConsoleFollower> follower_;
    asio::any_io_executor executor_;
    std::chrono::milliseconds backoff_{0};
};

}  // namespace

asio::awaitable<void> service_host_loop(ServiceLoopInputs inputs, ServiceLoopOptions options) {
    Loop loop(std::move(inputs), std::move(options));
    co_await loop.run();
}

}  // namespace norva
