/*
 * Runs the service's side of the session worker on a thread of its own. start_worker_bridge builds
 * a Bridge, starts it on that thread's io_context, and blocks until the first launch succeeds or
 * fails. Callers then pass WorkerCalls through the calls channel with worker_request, which blocks
 * until the bridge answers on the call's own reply channel. The Bridge handles one call at a time.
 * It follows console-session and input-desktop changes and retires the worker when they move. When
 * no worker is held it launches one through the gate, then forwards the request over the pipe,
 * each exchange bounded by a timer that closes the pipe.
 */
#include "control/worker_bridge.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "control/pipe_frame.hpp"
#include "platform/desktop_session.hpp"
#include "platform/pipe.hpp"
#include "proto/overloaded.hpp"

namespace norva {

namespace {

using namespace asio::experimental::awaitable_operators;

// Each call is tried at most this many times; one attempt may launch a worker and then makes one
// exchange with it.
constexpr unsigned ATTEMPTS_PER_CALL = 3;

class SystemWorkerSystem final : public WorkerSystem {
public:
    std::optional<uint32_t> active_console_session() override { return norva::active_console_session(); }
    std::optional<std::string> input_desktop_name() override { return norva::input_desktop_name(); }
    Result<StartedWorker, PlatformError> spawn_worker(const std::filesystem::path& exe,
                                                      const std::array<std::string, 3>& args,
                                                      const std::string& desktop) override {
        return spawn_session_worker(exe, args, desktop);
    }
};

PlatformError io_text(std::string text) { return PlatformError::io(std::move(text)); }

// Closes `pipe` when `limit` runs out, which ends whatever waits on it.
asio::awaitable<void> close_after(PipeStream& pipe, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
    // The close error is ignored: the pipe is given up either way.
    std::error_code ignored;
    pipe.close(ignored);
}

// Writes one request frame and reads one reply frame into `received`.
asio::awaitable<Result<std::span<const uint8_t>, IpcError>> round_trip(PipeStream& pipe, const Bytes& request,
                                                                        Bytes& received) {
    // A failed write ends the trip without reading; both directions use the same frame limit.
    auto written = co_await write_pipe_frame(pipe, request, WORKER_MAX_FRAME_LEN);
    if (!written) co_return Err{std::move(written).error()};
    co_return co_await read_pipe_frame_into(pipe, WORKER_MAX_FRAME_LEN, received);
}

class Bridge {
public:
    Bridge(rt::Receiver<WorkerCall> calls, std::filesystem::path exe, WorkerPipeCounter counter,
           rt::WatchReceiver<uint64_t> session_changes, std::shared_ptr<WorkerSystem> system, WorkerBridgeLimits limits,
           WorkerLaunchGate gate, std::shared_ptr<rt::BufferShelf> frame_buffers)
        : calls_(std::move(calls)),
          exe_(std::move(exe)),
          counter_(std::move(counter)),
          session_changes_(std::move(session_changes)),
          system_(std::move(system)),
          limits_(limits),
          gate_(std::move(gate)),
          frame_buffers_(std::move(frame_buffers)) {}

    // Launches the first worker; its error ends the bridge before it serves.
    asio::awaitable<Result<void, PlatformError>> start() {
        // Without a readable input desktop the first worker goes to DEFAULT_DESKTOP;
        // observed_desktop_ starts equal, so the first call sees no change.
        launch_desktop_ = system_->input_desktop_name().value_or(std::string(DEFAULT_DESKTOP));
        observed_desktop_ = launch_desktop_;
        console_session_ = system_->active_console_session();
        auto started = co_await launch_admitted();
        // Only the PlatformError goes to the caller; whether the gate refused does not matter
        // here.
        if (!started) co_return Err{std::move(started).error().error};
        co_return Ok{};
    }

    // Serves calls until every handle is gone or Shutdown.
    asio::awaitable<void> serve() {
        for (;;) {
            auto call = co_await calls_.recv();
            if (!call) {
                // Every call sender is gone: the worker is dropped without a Shutdown, and
                // serve_worker_pipe on its side counts the broken pipe as a normal end.
                worker_.reset();
                co_return;
            }
            // Shutdown is answered Ok by the bridge itself once the worker was asked to stop, ends
            // serve, and is never forwarded or retried.
            if (std::holds_alternative<worker_msg::Shutdown>(call->request)) {
                co_await retire_worker();
                call->reply.try_send(WorkerReply{worker_msg::Ok{}});
                co_return;
            }
            // Runs before each call, so a call does not go to a worker whose session or desktop
            // has lost the console.
            co_await follow_console_and_desktop();
            auto reply = co_await forward(call->request);
            call->reply.try_send(std::move(reply));  // a caller that left is not waited for
        }
    }

private:
    asio::awaitable<void> follow_console_and_desktop() {
        // A session change Windows reported; a closed signal counts as none.
        const auto reported = session_changes_.changed_blocking_for(std::chrono::milliseconds(0));
        if (reported && *reported) {
            const auto session = system_->active_console_session();
            // After a reported change, the new session's input desktop also becomes the launch
            // desktop, so the next worker starts where input now goes; an unreadable name keeps
            // the old one.
            if (session && session != console_session_) {
                console_session_ = session;
                co_await retire_worker();
                if (auto desktop = system_->input_desktop_name()) {
                    observed_desktop_ = *desktop;
                    launch_desktop_ = *desktop;
                }
            }
        }
        // Polled on every call as well, so a session change is followed even when no report
        // arrived; after a handled report this finds no difference.
        const auto session = system_->active_console_session();
        if (session && session != console_session_) {
            console_session_ = session;
            co_await retire_worker();
        }
        const auto desktop = system_->input_desktop_name();
        // observed_desktop_ follows every change, but the worker is retired only when the name
        // differs from launch_desktop_ ignoring ASCII case: going from Default to default updates
        // observed_desktop_ and keeps the worker.
        if (desktop && *desktop != observed_desktop_) {
            observed_desktop_ = *desktop;
            if (!eq_ignore_ascii_case(*desktop, launch_desktop_)) {
                launch_desktop_ = *desktop;
                co_await retire_worker();
            }
        }
    }

    asio::awaitable<WorkerReply> forward(const WorkerRequest& request) {
        std::optional<PlatformError> last_error;
        for (unsigned attempt = 0; attempt < ATTEMPTS_PER_CALL; ++attempt) {
            const bool last = attempt + 1 == ATTEMPTS_PER_CALL;
            if (!worker_) {
                auto started = co_await launch_admitted();
                if (!started) {
                    // A refused launch ends the call: another attempt would
                    // be refused as well.
                    if (started.error().refused) co_return Err{std::move(started).error().error};
                    // Errors of earlier attempts are not kept; the call fails with the last
                    // attempt's error.
                    if (last) last_error = std::move(started).error().error;
                    continue;
                }
            }
            auto reply = co_await exchange(request);
            if (!reply) {
                // A failed or timed-out exchange drops the worker, so the next attempt launches a
                // fresh one, on the new desktop if input moved meanwhile.
                worker_.reset();
                const auto desktop = system_->input_desktop_name();
                if (desktop && *desktop != observed_desktop_) {
                    observed_desktop_ = *desktop;
                    launch_desktop_ = *desktop;
                }
                if (last) last_error = io_text(display(reply.error()));
                continue;
            }
            if (auto* switched = std::get_if<worker_msg::DesktopSwitch>(&*reply)) {
                // The worker that reported a switch stops serving after this reply, so it is
                // dropped and the next attempt launches on the named desktop. With three attempts,
                // three switch replies in a row end the call with the retries-exhausted error.
                worker_.reset();
                launch_desktop_ = normalize_desktop_name(switched->desktop);
                continue;
            }
            co_return WorkerReply{std::move(*reply)};
        }
        // last_error is set only by a failure on the final attempt; a final DesktopSwitch leaves
        // it empty and gives the generic message.
        if (last_error) co_return Err{std::move(*last_error)};
        co_return Err{io_text("worker RPC retries exhausted")};
    }

    // One request and its reply, within the exchange limit; a worker that
    // does not answer in time is treated like a broken pipe.
    asio::awaitable<Result<WorkerResponse, IpcError>> exchange(const WorkerRequest& request) {
        const auto bytes = encode_worker_request(request);
        if (!bytes) co_return Err{bytes.error()};
        auto trip = round_trip(*worker_, *bytes, received_);
        auto deadline = close_after(*worker_, limits_.exchange);
        // The first to finish wins and the other is cancelled; on a timeout the pipe is already
        // closed, and forward then drops it.
        auto outcome = co_await (std::move(trip) || std::move(deadline));
        if (outcome.index() == 1) {
            co_return Err{IpcError::io(IoError::custom(
                IoErrorKind::TimedOut, fmt::format("session worker did not answer within {} ms", limits_.exchange.count())))};
        }
        auto& frame = std::get<0>(outcome);
        if (!frame) co_return Err{std::move(frame).error()};
        // A buffer from the shared shelf is offered to the decoder so a Frame reply can take its
        // pixel storage from the shelf.
        Bytes pixels = frame_buffers_->take();
        auto reply = decode_worker_response(*frame, &pixels);
        frame_buffers_->give_back(std::move(pixels));  // kept when the reply took none
        co_return reply;
    }

    // Without a gate every launch is admitted.
    Result<void, PlatformError> admitted() const { return gate_ ? gate_() : Result<void, PlatformError>(Ok{}); }

    struct LaunchFailure {
        PlatformError error;
        bool refused = false;  // by the gate
    };

    // A new worker as `worker_`, put to the gate before its launch and again
    // once it has connected. A launch takes seconds, and the console may go
    // to another session or user meanwhile: the worker is kept only when the
    // gate admits the console after the launch and the console is in the
    // worker's own session just before and just after that answer, so that
    // the answer is about the desktop the worker serves. Otherwise it is
    // retired before anything is asked of it.
    asio::awaitable<Result<void, LaunchFailure>> launch_admitted() {
        // The first gate check comes before any pipe or process is made.
        if (auto refused = admitted(); !refused) co_return Err{LaunchFailure{std::move(refused).error(), true}};
        auto launched = co_await launch();
        if (!launched) co_return Err{LaunchFailure{std::move(launched).error()}};
        // Held as worker_ at once so retire_worker can ask it to stop when a check below fails.
        worker_.emplace(std::move(launched->pipe));
        const auto before = system_->active_console_session();
        auto confirmed = admitted();
        const auto after = system_->active_console_session();
        if (!confirmed) {
            co_await retire_worker();
            co_return Err{LaunchFailure{std::move(confirmed).error(), true}};
        }
        // A worker started in session 2, with the console in 2 before the gate and 3 after, is
        // retired with a failure that is not a refusal, so forward may try again.
        if (before != launched->session || after != launched->session) {
            co_await retire_worker();
            co_return Err{LaunchFailure{io_text("the console went to another session while the worker started")}};
        }
        // Matching console_session_ to the worker keeps follow_console_and_desktop from retiring
        // it on the next call.
        console_session_ = launched->session;
        co_return Ok{};
    }

    struct Launched {
        PipeStream pipe;
        uint32_t session;  // the console session the worker was started in
    };

    asio::awaitable<Result<Launched, PlatformError>> launch() {
        // Each launch takes the next number even when it then fails, so this bridge never reuses a
        // number.
        const uint64_t n = counter_->fetch_add(1);
        auto named = worker_pipe_name(n);
        if (!named) co_return Err{io_text(display(IpcError::io(std::move(named).error())))};
        const std::string name = std::move(*named);
        const auto executor = co_await asio::this_coro::executor;
        // As the first instance: a name someone else made already fails.
        auto server = create_pipe_server(executor, name, true, WORKER_PIPE_SDDL);
        if (!server) co_return Err{io_text(display(IpcError::io(std::move(server).error())))};
        // The worker reads the owner id from this name and serves only when this pipe's server
        // process has that id.
        const std::array<std::string, 3> args{"--session-worker", "--worker-pipe", name};
        auto started = system_->spawn_worker(exe_, args, launch_desktop_);
        if (!started) co_return Err{std::move(started).error()};

        // The worker must connect within limits_.connect; otherwise the launch fails and the
        // server end is dropped with the error.
        asio::steady_timer timer(executor, limits_.connect);
        auto wait = server->wait_for_client();
        auto expiry = timer.async_wait(asio::use_awaitable);
        auto outcome = co_await (std::move(wait) || std::move(expiry));
        if (outcome.index() == 1) co_return Err{io_text("session worker connect timeout")};
        auto& client = std::get<0>(outcome);
        if (!client) co_return Err{io_text(client.error().message)};
        // The session reported by spawn_worker is what launch_admitted checks the console against.
        co_return Launched{std::move(*client), started->session};
    }

    // Asks the current worker to stop, waiting at most the shutdown limit,
    // and drops it.
    asio::awaitable<void> retire_worker() {
        if (!worker_) co_return;
        const auto bytes = encode_worker_request(worker_msg::Shutdown{});
        // If Shutdown cannot be encoded the worker is only dropped; the trip's outcome is ignored
        // because the worker is dropped whatever it answers.
        if (bytes) {
            auto trip = round_trip(*worker_, *bytes, received_);
            auto deadline = close_after(*worker_, limits_.shutdown);
            (void)co_await (std::move(trip) || std::move(deadline));
        }
        worker_.reset();
    }

    rt::Receiver<WorkerCall> calls_;
    std::filesystem::path exe_;
    WorkerPipeCounter counter_;
    rt::WatchReceiver<uint64_t> session_changes_;
    std::shared_ptr<WorkerSystem> system_;
    WorkerBridgeLimits limits_;
    WorkerLaunchGate gate_;

    // Empty when the session was unreadable; launch_admitted sets it to the launched worker's
    // session.
    std::optional<uint32_t> console_session_;
    // The desktop the next worker is launched on.
    std::string launch_desktop_;
    // The last input-desktop name seen, compared case-sensitively to detect any change.
    std::string observed_desktop_;
    std::optional<PipeStream> worker_;
    std::shared_ptr<rt::BufferShelf> frame_buffers_;
    Bytes received_;  // reply frames are read into it, one after another
};

asio::awaitable<void> bridge_loop(std::unique_ptr<Bridge> bridge, rt::Sender<Result<void, PlatformError>> ready) {
    auto started = co_await bridge->start();
    const bool ok = started.has_value();
    // The start result is sent before serve begins, so start_worker_bridge returns only once the
    // first launch has settled; the sender is then dropped.
    ready.try_send(std::move(started));
    ready = {};
    if (!ok) co_return;
    co_await bridge->serve();
}

}  // namespace

// Runs the bridge on an io_context of the thread's own. A stop ends that
// context's run at once; the thread then destroys the context, and with it
// the bridge and whatever it was waiting for, before it ends.
class WorkerBridge::Thread {
public:
    explicit Thread(std::unique_ptr<Bridge> bridge, rt::Sender<Result<void, PlatformError>> ready)
        : thread_([this, bridge = std::move(bridge), ready = std::move(ready)]() mutable {
              asio::io_context io(1);
              asio::co_spawn(io, bridge_loop(std::move(bridge), std::move(ready)), asio::detached);
              {
                  std::lock_guard lk(mu_);
                  // If stop ran before the context was published, the thread returns without
                  // running it, and destroying the context destroys the spawned bridge.
                  if (stopped_) return;
                  io_ = &io;
              }
              io.run();
              std::lock_guard lk(mu_);
              // Cleared under the lock before the context is destroyed, so stop never reaches a
              // destroyed context.
              io_ = nullptr;
          }) {}
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { stop(); }

    void stop() {
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            // Stopping the context makes run return even while the bridge waits on a pipe, timer
            // or channel.
            if (io_) io_->stop();
        }
        // join_mu_ lets several stop calls, including the destructor's after an explicit stop,
        // join only once.
        std::lock_guard lk(join_mu_);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mu_;
    bool stopped_ = false;             // under mu_
    asio::io_context* io_ = nullptr;  // while the thread runs it, under mu_
    std::mutex join_mu_;
    std::thread thread_;  // last: started once the rest is in place
};

void WorkerBridge::stop() const {
    if (thread_) thread_->stop();
}

std::shared_ptr<WorkerSystem> make_system_worker_system() { return std::make_shared<SystemWorkerSystem>(); }

Result<WorkerBridge, PlatformError> start_worker_bridge(std::filesystem::path exe, WorkerPipeCounter pipe_counter,
                                                        rt::WatchReceiver<uint64_t> session_changes,
                                                        std::shared_ptr<WorkerSystem> system,
                                                        WorkerBridgeLimits limits, WorkerLaunchGate gate) {
    // A null system means this machine's console sessions and desktops.
    if (!system) system = make_system_worker_system();
    auto [calls_tx, calls_rx] = rt::make_channel<WorkerCall>(0);
    auto [ready_tx, ready_rx] = rt::make_channel<Result<void, PlatformError>>(1);
    auto frame_buffers = WorkerBridge::new_frame_buffers();
    auto bridge = std::make_unique<Bridge>(std::move(calls_rx), std::move(exe), std::move(pipe_counter),
                                           std::move(session_changes), std::move(system), limits, std::move(gate),
                                           frame_buffers);
    std::shared_ptr<WorkerBridge::Thread> thread;
    try {
        // A thread that cannot be created raises std::system_error, which becomes a PlatformError.
        thread = std::make_shared<WorkerBridge::Thread>(std::move(bridge), std::move(ready_tx));
    } catch (const std::system_error& e) {
        return Err{io_text(e.what())};
    }
    // Blocks until the first worker has been admitted and connected or has failed; an empty
    // receive means the thread ended without sending.
    auto ready = ready_rx.recv_blocking();
    if (!ready) return Err{io_text("worker bridge thread failed to start")};
    if (!*ready) return Err{std::move(*ready).error()};
    return WorkerBridge(std::move(calls_tx), std::move(frame_buffers), std::move(thread));
}

WorkerReply worker_request(const WorkerBridge& bridge, WorkerRequest request) {
    // Each request gets its own reply channel, so a reply cannot reach another caller.
    auto [reply_tx, reply_rx] = rt::make_channel<WorkerReply>(0);
    if (!bridge.calls().send_blocking(WorkerCall{std::move(request), std::move(reply_tx)})) {
        return Err{io_text("worker bridge closed")};
    }
    // An empty receive means the bridge dropped the reply sender without answering.
    auto reply = reply_rx.recv_blocking();
    if (!reply) return Err{io_text("worker bridge response dropped")};
    return std::move(*reply);
}

PlatformError worker_reply_error(const WorkerResponse& response) {
    return std::visit(Overloaded{
                          [](const worker_msg::ElevatedTarget&) { return PlatformError::elevated_target(); },
                          [](const worker_msg::Error& e) { return PlatformError::io(e.text); },
                          [&](const auto&) {
                              return PlatformError::io(
                                  fmt::format("unexpected worker response: {}", worker_response_debug(response)));
                          },
                      },
                      response);
}

Result<std::vector<MonitorInfo>, PlatformError> worker_list_monitors(const WorkerBridge& bridge) {
    auto reply = NORVA_TRY(worker_request(bridge, worker_msg::ListMonitors{}));
    // A reply of another kind, including the worker's Error or ElevatedTarget, is turned into a
    // PlatformError by worker_reply_error.
    if (auto* m = std::get_if<worker_msg::Monitors>(&reply)) return std::move(m->monitors);
    return Err{worker_reply_error(reply)};
}

Result<std::optional<std::string>, PlatformError> worker_get_clipboard(const WorkerBridge& bridge) {
    auto reply = NORVA_TRY(worker_request(bridge, worker_msg::GetClipboard{}));
    // The text is optional inside the reply, so a reply without text is still a success.
    if (auto* c = std::get_if<worker_msg::Clipboard>(&reply)) return std::move(c->text);
    return Err{worker_reply_error(reply)};
}

}  // namespace norva
