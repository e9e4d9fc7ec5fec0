/*
 * Runs the window's own host as a coroutine loop: each pass connects and registers with the relay,
 * waits for a pairing, then serves that one session on the local desktop before the next pass
 * registers again. A failed connection is retried after a backoff that doubles from first_backoff
 * up to max_backoff and returns to first_backoff once a connection succeeds; a failed pairing wait
 * is retried after pairing_retry. Each change is written to HostState and then copied into the
 * shared AppUiState under its lock, followed by a repaint request, which is how the window sees
 * it. The waits for connecting, backing off, pairing and the session are raced against the stop
 * signal, and a stop ends the loop without an error.
 */
#include "gui/host_loop.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "control/approval.hpp"
#include "proto/display.hpp"
#include "runtime/task.hpp"
#include "session/file_receive.hpp"
#include "session/relay_client.hpp"
#include "session/session_link.hpp"
#include "session/transfer_hub.hpp"

namespace norva {
namespace {

// Holds what lasts across passes: the inputs, the options, the rate limiter that every session
// shares, the executor and the current backoff.
class GuiLoop {
public:
    GuiLoop(HostLoopInputs inputs, GuiHostLoopOptions options)
        : in_(std::move(inputs)), opt_(std::move(options)), limiter_(std::make_shared<AuthRateLimiter>()) {
        // Empty hooks get their defaults here, so pass and pairing_session call them without
        // checks.
        if (!opt_.wait) opt_.wait = timer_wait;
        if (!opt_.desktop) opt_.desktop = make_local_desktop;
    }

    asio::awaitable<void> run() {
        // Captured once, so that each session's file receiver is spawned on the same executor.
        executor_ = rt::shared_executor(co_await asio::this_coro::executor);
        backoff_ = opt_.first_backoff;
        for (;;) {
            // pass gives false only when the stop cuts in; every failure gives true and the loop
            // tries again.
            const bool go_on = co_await pass();
            if (!go_on) break;
        }
    }

private:
    void publish() { publish_host_status(*in_.shared, *in_.host, *in_.repaint); }

    // One connection attempt and what follows it; false at a stop.
    asio::awaitable<bool> pass() {
        if (in_.stop.get()) co_return false;
        // The relay configuration is read afresh on each pass, so a change applies from the next
        // attempt.
        const RelayConfig relay = in_.relay.get();
        host_state_set_relay_status(*in_.host, relay_status::Connecting{});
        publish();

        // A relay that accepts and never answers fails like any other attempt.
        auto connecting = connect_and_register(relay, in_.identity.clone(), opt_.connect_limit);
        // unless_stopped yields an empty optional when the stop wins; otherwise the attempt's own
        // result, which may hold an error.
        auto connected = co_await unless_stopped(in_.stop, std::move(connecting));
        if (!connected) co_return false;
        if (!*connected) {
            host_state_set_relay_status(*in_.host, relay_status::Error{display(connected->error())});
            publish();
            // The wait uses the backoff before doubling, and it is doubled only after a completed
            // wait: with the defaults 1000 and 10000 the waits go 1000, 2000, 4000, 8000, 10000,
            // 10000 ms.
            const auto waited = backoff_;
            auto waiting = wait_done(opt_.wait, waited);
            auto passed = co_await unless_stopped(in_.stop, std::move(waiting));
            if (!passed) co_return false;
            backoff_ = std::min(waited * 2, opt_.max_backoff);
            co_return true;
        }

        backoff_ = opt_.first_backoff;
        host_state_set_relay_status(*in_.host, relay_status::Connected{});
        publish();
        RelayConnection conn = std::move(**connected);
        auto pairing = wait_for_pairing(conn);
        auto paired = co_await unless_stopped(in_.stop, std::move(pairing));
        if (!paired) co_return false;
        if (!*paired) {
            // A relay that registers and then fails at once is not asked
            // again straight away.
            auto waiting = wait_done(opt_.wait, opt_.pairing_retry);
            auto passed = co_await unless_stopped(in_.stop, std::move(waiting));
            // True after the retry wait, false when the stop interrupts it.
            co_return passed.has_value();
        }
        const relay::PairReady ready = **paired;
        SessionLink link = make_session_link(std::move(conn), ready);
        auto session = pairing_session(std::move(link), ready);
        // The pass returns only after the session ends, which is what limits the host to one
        // viewer at a time.
        co_await std::move(session);
        co_return true;
    }

    // One pairing, from the direct-link attempt to the clean-up.
    asio::awaitable<void> pairing_session(SessionLink link, relay::PairReady ready) {
        // The direct-link attempt's result is discarded; the session runs on the link whatever it
        // was.
        auto trying = try_direct_link(link, opt_.direct_link_limit);
        (void)co_await std::move(trying);
        host_state_set_active_viewer(*in_.host, ready.peer_id);

        auto [session_files, engine_files] = new_session_channels();
        std::shared_ptr<TransferHub> hub = new_transfer_hub(opt_.received_dir.value_or(received_files_dir()));
        // The hub and its outbound sender go into the host state and, under the lock, into the
        // shared state, so the window can list transfers and start sends.
        host_state_attach_session(*in_.host, hub, engine_files.outbound);
        session_files.hub = hub;
        {
            std::lock_guard lk(in_.shared->mu);
            in_.shared->status = host_status_snapshot(*in_.host);
            in_.shared->host_transfer_hub = hub;
            in_.shared->host_outbound = engine_files.outbound;
        }
        in_.repaint->request_repaint();
        auto receiving = run_host_file_receiver(std::move(engine_files.inbound), engine_files.outbound, hub,
                                                in_.shared, in_.host, in_.repaint);
        auto receiver = rt::spawn(executor_, std::move(receiving));
        // Drops this frame's copy of the sender; the receiver task and the states keep theirs.
        engine_files.outbound = {};

        auto approval = std::make_shared<GuiApprovalHandler>(in_.repaint, in_.shared, in_.host, opt_.approval_timeout);
        HostAuthSettings auth = host_state_auth_settings(*in_.host);
        HostSessionConfig config;
        // 33 ms is about 30 frames a second.
        config.frame_interval = std::chrono::milliseconds(33);
        config.tick_interval = std::chrono::milliseconds(300);
        config.initial_quality = QualityPreset::Balanced;
        config.limits = opt_.session_limits;
        // What an earlier session's end left in the banner is not for the
        // next viewer's eyes.
        config.on_admitted = [shared = in_.shared, host = in_.host, repaint = in_.repaint] {
            host_state_set_viewer_admitted(*host);
            {
                std::lock_guard lk(shared->mu);
                shared->status = host_status_snapshot(*host);
                clear_session_end_banner(*shared);
            }
            repaint->request_repaint();
        };
        auto session = host_session_run(std::move(link), std::move(auth), config, opt_.desktop(), limiter_,
                                        in_.identity.clone(), std::move(approval), std::move(session_files));
        // Nothing when the stop dropped the session.
        auto ended = co_await unless_stopped(in_.stop, std::move(session));

        // The receiver is aborted and joined for up to file_task_grace before the hub's incoming
        // transfers are cancelled and its sends ended.
        receiver.abort();
        (void)co_await receiver.join_for(opt_.file_task_grace);
        cancel_incoming_transfers(*hub);
        EndedSends ended_sends = end_outgoing_sends(*hub);
        // Taken before the host state is cleared below; it decides how the end banner is written.
        const bool admitted = host_status_snapshot(*in_.host).viewer_admitted.value_or(false);
        host_state_clear_session_sender(*in_.host);
        host_state_set_active_viewer(*in_.host, std::nullopt);
        {
            std::lock_guard lk(in_.shared->mu);
            in_.shared->status = host_status_snapshot(*in_.host);
            in_.shared->host_transfer_hub.reset();
            in_.shared->host_outbound.reset();
            // Nothing to say when the stop dropped the session.
            if (ended) {
                std::optional<std::string> headline;
                // A clean end leaves the headline empty; only an error gives one.
                if (!*ended) headline = fmt::format("Incoming session ended: {}", ended->error());
                // A pairing that let nobody in leaves the last end's note of
                // its files in place.
                note_host_session_end_banner(*in_.shared, hub, admitted, std::move(headline),
                                             std::move(ended_sends));
            }
        }
        in_.repaint->request_repaint();
    }

    HostLoopInputs in_;
    GuiHostLoopOptions opt_;
    std::shared_ptr<AuthRateLimiter> limiter_;
    asio::any_io_executor executor_;
    std::chrono::milliseconds backoff_{0};
};

}  // namespace

// The lock is held only for the copy; the repaint is asked for after it is released.
void publish_host_status(AppUiState& shared, HostState& host, RepaintHandle& repaint) {
    {
        std::lock_guard lk(shared.mu);
        shared.status = host_status_snapshot(host);
    }
    repaint.request_repaint();
}

asio::awaitable<void> gui_host_relay_loop(HostLoopInputs in, GuiHostLoopOptions options) {
    GuiLoop loop(std::move(in), std::move(options));
    co_await loop.run();
}

HostLoop gui_host_loop(GuiHostLoopOptions options) {
    // The options are captured by value, and each call of the returned loop copies them into a new
    // relay loop.
    return [options = std::move(options)](HostLoopInputs in) { return gui_host_relay_loop(std::move(in), options); };
}

asio::awaitable<std::optional<AccessMode>> approval_prompt_task(std::shared_ptr<RepaintHandle> repaint,
                                                                std::shared_ptr<AppUiState> shared,
                                                                std::shared_ptr<HostState> host,
                                                                std::chrono::milliseconds timeout, PeerId viewer,
                                                                Key32 viewer_pubkey) {
    // Passed to the approval wait as its publish step; the reference capture holds because the
    // pointers live in this coroutine's frame for as long as the wait is awaited.
    auto published = [&] { publish_host_status(*shared, *host, *repaint); };
    auto waiting = await_host_approval(host, viewer, viewer_pubkey, timeout, published);
    co_return co_await std::move(waiting);
}

asio::awaitable<std::optional<AccessMode>> gui_request_approval(GuiApprovalHandler& handler, PeerId viewer,
                                                                Key32 viewer_pubkey) {
    // Returns the task unawaited; its parameters are copies of the handler's pointers, so the
    // coroutine holds its own references.
    return approval_prompt_task(handler.repaint_, handler.shared_, handler.host_, handler.timeout_, viewer,
                                viewer_pubkey);
}

asio::awaitable<void> run_host_file_receiver(rt::Receiver<SessionMessage> inbound,
                                             rt::Sender<SessionMessage> outbound, std::shared_ptr<TransferHub> hub,
                                             std::shared_ptr<AppUiState> shared, std::shared_ptr<HostState> host,
                                             std::shared_ptr<RepaintHandle> repaint) {
    // An error is already marked in the transfer list.
    FileReceiverOptions options;
    // Publishing after every handled message lets the transfer list on screen follow each file's
    // progress.
    options.after_each = [shared, host, repaint] { publish_host_status(*shared, *host, *repaint); };
    co_await run_file_receiver(std::move(inbound), std::move(hub), std::move(outbound), std::move(options));
}

}  // namespace norva
