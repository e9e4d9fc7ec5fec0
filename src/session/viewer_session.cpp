/*
 * Runs an authenticated viewer session as several tasks that share one ViewerShared. A receive
 * loop opens and decodes host messages: it applies frames to the screen buffer and records
 * monitors, elevation notices, round-trip times and the end reason. A send loop drains the pacer
 * through the cipher, a forwarder carries outgoing file messages, and a file task handles incoming
 * ones. run_viewer_session publishes a ViewerHandle to the window, then runs one event loop fed by
 * ping and poll tickers, the window's commands and the host's clipboard. When that loop stops,
 * helpers are aborted, a Disconnect and PairClosed are queued within the send grace, and the
 * window gets its end banner.
 */
#include "session/viewer_session.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/clipboard.hpp"
#include "proto/overloaded.hpp"
#include "proto/utf.hpp"
#include "session/transfer_hub.hpp"
#include "session/viewer_files.hpp"
#include "runtime/time_limit.hpp"

namespace norva {

namespace {

using Clock = std::chrono::steady_clock;

// A null repaint handle is allowed and means nothing is asked for.
void request_repaint(const std::shared_ptr<RepaintHandle>& repaint) {
    if (repaint) repaint->request_repaint();
}

// Records why the host or the link ended the session (in the hub too, for
// sends in flight) and closes the pacer.
void end_from_receive(ViewerShared& shared, std::string reason) {
    // The hub hears the reason only when it is non-empty.
    if (shared.hub && !reason.empty()) note_session_end(*shared.hub, reason);
    {
        std::unique_lock lk(shared.end_mu);
        // The first reason recorded wins, so a later end from another path does not overwrite it.
        if (!shared.end_reason) shared.end_reason = std::move(reason);
    }
    // `ended` is set after the reason is stored. A caller that sees `ended` after this path
    // therefore also finds the reason.
    shared.ended.store(true);
    pacer_close(*shared.pacer);
}

// Hands an arriving file message to the file task, waiting at most `limit`
// for room; dropped on time-out or when the file task has gone.
asio::awaitable<void> pass_file_message(const rt::Sender<SessionMessage>& files, SessionMessage m,
                                        std::chrono::milliseconds limit) {
    // Only a full channel falls through to the waited send. A successful send returns at once, and
    // so does a closed channel, where the file task has gone.
    if (files.try_send(std::move(m)) != rt::SendStatus::full) co_return;  // sent, or nobody to take it
    try {
        // The send is bounded by `limit`, and its result is ignored, so a message that finds no
        // room in time is dropped.
        auto sending = rt::within(limit, files.send(std::move(m)));
        (void)co_await std::move(sending);
    } catch (const std::system_error&) {
        // The task is being aborted: nothing more to do here.
    }
}

// What the receive task does with one message other than a file message.
enum class Step : uint8_t { go_on, file_message };

// Wall-clock milliseconds from the options' clock, or the system's.
uint64_t clock_now(const std::function<uint64_t()>& clock_ms) { return clock_ms ? clock_ms() : now_unix_ms(); }

// Receives until the host, the link or a bad message ends the session, or
// nothing at all comes from the host for `host_silence`.
asio::awaitable<void> viewer_receive_loop(LinkReadHalf half, std::shared_ptr<ViewerShared> shared,
                                          rt::Sender<SessionMessage> files, rt::Sender<ViewerEvent> events,
                                          std::chrono::milliseconds file_room_wait,
                                          std::chrono::milliseconds host_silence,
                                          std::function<uint64_t()> clock_ms) {
    // The applier carries decoding state from one frame to the next for the whole session.
    FrameApplier applier;
    // The largest frame taken: the largest monitor announced at any time in
    // the session. It never shrinks, as frames of a larger monitor that were
    // on their way when a smaller list overtook them are still good.
    FrameBound bound;
    {
        // The first bound comes from the monitors that AuthOk announced.
        std::shared_lock lk(shared->monitors_mu);
        bound = largest_monitor(shared->monitors);
    }
    // Time spent handing file messages on is no silence of the host.
    LinkSilence silence(half, host_silence);
    for (;;) {
        // `started` marks the start of this wait, so quiet_since can judge how long the host has
        // really been silent.
        const auto started = LinkSilence::Clock::now();
        // Each wait is capped by next_wait, so the silence check runs even when nothing at all
        // arrives.
        auto receiving = session_recv_split_for(half, silence.next_wait());
        auto got = co_await std::move(receiving);
        if (!got) {
            end_from_receive(*shared, display(got.error()));
            co_return;
        }
        // A wait that ends empty stops the session only once the host has been quiet for
        // host_silence in total. Otherwise the loop waits again.
        if (!*got) {
            if (silence.quiet_since(started)) {
                end_from_receive(*shared, silence.text("host"));
                co_return;
            }
            continue;
        }
        // Any payload counts as hearing from the host, even one that then fails to open or decode.
        silence.heard();
        Bytes& payload = **got;
        // The payload is opened in place. If it fails to open, the session ends, since later
        // messages could not be trusted either.
        if (!session_open_in_place(*shared->cipher, payload)) {
            end_from_receive(*shared, "session decryption failed");
            co_return;
        }
        auto decoded = decode_session_message(payload);
        // The buffer is handed back to the read half once decoding is done and before the message
        // is used.
        give_back_payload(half, std::move(payload));
        if (!decoded) {
            end_from_receive(*shared, "invalid session message payload");
            co_return;
        }
        // The handlers below are plain lambdas and cannot await. Work that needs an await is
        // therefore recorded here: `end` for a stop, and `step` for a file message to hand on
        // after the visit.
        std::optional<std::string> end;
        Step step = Step::go_on;
        std::visit(Overloaded{
                       [&](msg::MonitorsChanged& m) {
                           // Width and height grow separately. For example, a bound of 1920x1080
                           // followed by a list whose largest monitor is 1280x1440 gives
                           // 1920x1440.
                           const FrameBound now = largest_monitor(m.monitors);
                           bound.width = std::max(bound.width, now.width);
                           bound.height = std::max(bound.height, now.height);
                           auto shown = shown_monitors(std::move(m.monitors));
                           std::unique_lock lk(shared->monitors_mu);
                           shared->monitors = std::move(shown);
                       },
                       [&](msg::VideoFrame& f) {
                           // A frame that fails to apply ends the session with the decode error's
                           // text.
                           auto applied = applier.apply(f, bound, *shared->screen);
                           if (!applied) {
                               end = fmt::format("tile decode error: {}", applied.error());
                               return;
                           }
                           // Only the frame that finds the flag clear asks for a repaint. Frames
                           // that follow while it stays set ride on that request.
                           if (!shared->screen->repaint_pending.exchange(true)) request_repaint(shared->repaint);
                       },
                       [&](msg::ElevationBlocked& e) {
                           // The host's detail text passes through shown_text before it is stored
                           // for the banner.
                           std::string detail = shown_text(e.detail);
                           std::unique_lock lk(shared->elevation_mu);
                           shared->elevation_detail = std::move(detail);
                       },
                       [&](msg::ClipboardText& c) {
                           (void)events.try_send(ViewerEvent(viewer_event::HostClipboard{std::move(c.text)}));
                       },
                       [&](msg::FileOffer&) { step = Step::file_message; },
                       [&](msg::FileChunk&) { step = Step::file_message; },
                       // Taken at once: a confirmation that came before the
                       // session's end counts, however much waits for the
                       // file engine ahead of it.
                       [&](msg::FileAck& a) {
                           // With a hub, the ack is applied here at once. Without one, it goes to
                           // the file task like the other file messages.
                           if (shared->hub) {
                               apply_file_ack(*shared->hub, a.transfer_id, a.accepted, std::move(a.error));
                               request_repaint(shared->repaint);
                           } else {
                               step = Step::file_message;
                           }
                       },
                       [&](msg::SessionPing& p) { pacer_push_message(*shared->pacer, msg::SessionPong{p.timestamp_ms}); },
                       [&](msg::SessionPong& p) {
                           // The round-trip time is now minus the echoed stamp, clamped at zero.
                           // For example, a stamp of 10000 with now at 10045 gives 45, and now at
                           // 9990 gives 0.
                           const uint64_t now = clock_now(clock_ms);
                           shared->rtt_ms.store(now >= p.timestamp_ms ? now - p.timestamp_ms : 0);
                           // answered_ping_ms only moves forward, so a late pong for an older ping
                           // cannot mark newer pings unanswered again.
                           if (p.timestamp_ms > shared->answered_ping_ms.load()) {
                               shared->answered_ping_ms.store(p.timestamp_ms);
                           }
                       },
                       [&](msg::Disconnect& d) { end = shown_text(d.reason); },
                       [&](msg::Error& e) { end = shown_text(e.message); },
                       [&](auto&) {},
                   },
                   *decoded);
        if (end) {
            end_from_receive(*shared, std::move(*end));
            co_return;
        }
        if (step == Step::file_message) {
            // The hand-off is awaited in order, so each file message holds up the loop for at most
            // file_room_wait.
            auto passing = pass_file_message(files, std::move(*decoded), file_room_wait);
            co_await std::move(passing);
        }
    }
}

// Whenever host_send_loop returns, for any reason, `ended` is set so viewer_send refuses further
// messages.
asio::awaitable<void> viewer_send_loop(std::shared_ptr<LinkWriter> writer, std::shared_ptr<ViewerShared> shared) {
    auto sending = host_send_loop(std::move(writer), shared->pacer, shared->cipher, shared->hub);
    co_await std::move(sending);
    shared->ended.store(true);
}

// Puts `event` on the loop's queue every `period`, the first at once. A tick
// is not queued while the previous one of its kind waits, so ticks missed
// while the loop was busy are skipped.
asio::awaitable<void> tick_task(rt::Sender<ViewerEvent> events, std::chrono::milliseconds period,
                                std::shared_ptr<std::atomic<bool>> pending, ViewerEvent event) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto next = Clock::now();
    for (;;) {
        // The pending flag is set here and cleared by the event loop when it handles the tick, so
        // at most one tick of a kind waits on the queue. A closed queue ends the task.
        if (!pending->exchange(true) && events.try_send(event) == rt::SendStatus::closed) co_return;
        // `next` is advanced by whole periods past now. For example, with period 200, next 1000
        // and now 1450, next becomes 1200, then 1400, then 1600, and the missed ticks are not made
        // up.
        next += period;
        const auto now = Clock::now();
        while (next <= now) next += period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// The window's commands onto the loop's queue; CommandsClosed once every
// sender is gone.
asio::awaitable<void> command_task(rt::Receiver<ViewerCommand> commands, rt::Sender<ViewerEvent> events) {
    for (;;) {
        auto receiving = commands.recv();
        auto command = co_await std::move(receiving);
        // An empty receive means every command sender is gone. CommandsClosed is offered once,
        // without waiting, before the task ends.
        if (!command) {
            (void)events.try_send(ViewerEvent(viewer_event::CommandsClosed{}));
            co_return;
        }
        // Only a closed event queue ends the task. Otherwise it keeps forwarding commands in the
        // order they arrive.
        if (events.try_send(ViewerEvent(viewer_event::Command{std::move(*command)})) == rt::SendStatus::closed) co_return;
    }
}

// This wrapper lets the queueing of PairClosed be spawned as its own task and bounded with
// join_for.
asio::awaitable<void> send_pair_closed(std::shared_ptr<LinkWriter> writer, std::string reason) {
    auto queueing = queue_pair_closed(*writer, std::move(reason));
    co_await std::move(queueing);
}

// A hook in the options replaces the platform clipboard. A failed platform read gives none.
std::optional<std::string> read_clipboard(const ViewerOptions& options) {
    if (options.read_clipboard) return options.read_clipboard();
    auto got = clipboard_get_text();
    if (!got) return std::nullopt;
    return std::move(*got);
}

// A failed platform write is ignored.
void write_clipboard(const ViewerOptions& options, const std::string& text) {
    if (options.write_clipboard) {
        options.write_clipboard(text);
        return;
    }
    (void)clipboard_set_text(text);
}

}  // namespace

// At most KEPT stamps are held. While the list is full, further pings are not recorded.
void UnansweredPings::sent(uint64_t stamp_ms) {
    if (stamps_.size() < KEPT) stamps_.push_back(stamp_ms);
}

// Drops every stamp up to and including the answered one. For example, 100, 200 and 300 answered
// at 200 leave 300.
void UnansweredPings::answered(uint64_t stamp_ms) {
    while (!stamps_.empty() && stamps_.front() <= stamp_ms) stamps_.pop_front();
}

std::optional<uint64_t> UnansweredPings::oldest() const {
    if (stamps_.empty()) return std::nullopt;
    return stamps_.front();
}

// Shows the measured time, or how long the oldest unanswered ping has waited if that is longer.
// For example, measured 40, oldest 1000 and now 1500 give 500. With no measurement yet, none is
// shown even while a ping waits.
std::optional<uint64_t> shown_rtt_ms(std::optional<uint64_t> measured, std::optional<uint64_t> oldest_unanswered_ms,
                                     uint64_t now_ms) {
    if (!measured || !oldest_unanswered_ms || now_ms <= *oldest_unanswered_ms) return measured;
    return std::max(*measured, now_ms - *oldest_unanswered_ms);
}

// A clock set before 1970 gives a negative count, which is clamped to zero.
uint64_t now_unix_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since.count() < 0 ? 0 : static_cast<uint64_t>(since.count());
}

// Each monitor name passes through shown_text before it reaches the UI.
std::vector<MonitorInfo> shown_monitors(std::vector<MonitorInfo> monitors) {
    for (auto& m : monitors) m.name = shown_text(m.name);
    return monitors;
}

// Each snapshot copies its value under a shared lock, so readers never block one another.
std::vector<MonitorInfo> viewer_monitors_snapshot(const ViewerShared& shared) {
    std::shared_lock lk(shared.monitors_mu);
    return shared.monitors;
}

std::optional<std::string> viewer_elevation_snapshot(const ViewerShared& shared) {
    std::shared_lock lk(shared.elevation_mu);
    return shared.elevation_detail;
}

std::optional<std::string> viewer_end_reason_snapshot(const ViewerShared& shared) {
    std::shared_lock lk(shared.end_mu);
    return shared.end_reason;
}

// After the end, this returns the recorded reason, or "session closed" if none was recorded.
// Otherwise the message is only queued on the pacer, and success does not mean it has been sent.
Result<void, SessionError> viewer_send(const ViewerShared& shared, SessionMessage message) {
    if (shared.ended.load()) {
        return Err{SessionError::closed(viewer_end_reason_snapshot(shared).value_or("session closed"))};
    }
    pacer_push_message(*shared.pacer, std::move(message));
    return Ok{};
}

ViewerSessionState start_viewer_session(AuthenticatedViewer auth, std::shared_ptr<RepaintHandle> repaint,
                                        const ViewerOptions& options, std::shared_ptr<TransferHub> hub) {
    // The session id is read before the link is moved into the writer.
    const uint64_t session_id = auth.link.session_id;
    // The link is split into the read half that the receive loop owns and a writer shared by the
    // send-side tasks.
    auto [half, writer] = spawn_link_writer(std::move(auth.link));
    // Every task below is spawned on the stream's executor.
    const auto ex = half.stream->get_executor();

    auto shared = std::make_shared<ViewerShared>();
    shared->monitors = std::move(auth.monitors);
    shared->pacer = pacer_new();
    shared->cipher = std::move(auth.cipher);
    shared->repaint = std::move(repaint);
    shared->hub = std::move(hub);

    // `in` carries the host's file messages to the file task, and `out` carries the window's
    // outgoing file messages to the forwarder. Both have the same capacity.
    auto [in_tx, in_rx] = rt::make_channel<SessionMessage>(SESSION_CHANNEL_CAPACITY);
    auto [out_tx, out_rx] = rt::make_channel<SessionMessage>(SESSION_CHANNEL_CAPACITY);
    auto [ev_tx, ev_rx] = rt::make_channel<ViewerEvent>(0);

    ViewerSessionState state;
    state.shared = shared;
    state.peer_id = auth.target;
    state.access_mode = auth.access_mode;
    state.trust = auth.trust;
    state.session_id = session_id;
    state.writer = writer;
    // The send loop and the forwarder feed the writer through the pacer, while the receive loop
    // gets the file channel and the event queue.
    state.send_task = rt::spawn(ex, viewer_send_loop(writer, shared));
    state.forwarder = rt::spawn(ex, forward_file_messages(std::move(out_rx), shared->pacer));
    state.receive_task =
        rt::spawn(ex, viewer_receive_loop(std::move(half), shared, std::move(in_tx), ev_tx, options.file_room_wait,
                                          options.host_silence, options.clock_ms));
    state.incoming_files = std::move(in_rx);
    state.file_sender = std::move(out_tx);
    state.events = std::move(ev_rx);
    state.event_sender = std::move(ev_tx);
    return state;
}

asio::awaitable<void> close_viewer_session(ViewerSessionState& state, std::string reason,
                                           std::chrono::milliseconds send_grace) {
    ViewerShared& shared = *state.shared;
    // The Disconnect is queued behind whatever the pacer already holds, and the pacer is then
    // closed.
    pacer_push_message(*shared.pacer, msg::Disconnect{reason});
    pacer_close(*shared.pacer);
    if (state.send_task) {
        // The send task gets send_grace to drain the pacer before it is aborted.
        auto joining = state.send_task.join_for(send_grace);
        (void)co_await std::move(joining);
        // Whatever it has not queued by now stays behind: nothing follows
        // PairClosed on the link.
        state.send_task.abort();
    }
    if (state.writer) {
        // Queueing waits only while the link's queue is full; a link that
        // takes nothing more is not waited for beyond the same grace.
        auto ex = co_await asio::this_coro::executor;
        // PairClosed is queued in its own task so that a link with a full queue is waited on only
        // for send_grace.
        auto closing = rt::spawn(ex, send_pair_closed(state.writer, reason));
        auto joining = closing.join_for(send_grace);
        (void)co_await std::move(joining);
        closing.abort();
    }
    // The receiving side is stopped only after PairClosed has been tried, and `ended` is then set
    // for any later viewer_send.
    state.receive_task->abort();
    state.forwarder->abort();
    shared.ended.store(true);
    if (state.writer) {
        // What the link has not written by the end of this never leaves.
        auto finishing = finish_link(*state.writer, send_grace);
        co_await std::move(finishing);
    }
    // Dropping the writer and this file sender releases the state's hold on the link and on the
    // outgoing-file channel.
    state.writer.reset();
    state.file_sender = {};
}

asio::awaitable<void> run_viewer_session(AuthenticatedViewer auth, std::shared_ptr<SharedUiState> ui_state,
                                         std::shared_ptr<RepaintHandle> repaint, std::shared_ptr<Storage> storage,
                                         ViewerOptions options) {
    // The monitors are copied before `auth` is moved, so the first status shows them before the
    // first poll.
    const std::vector<MonitorInfo> first_monitors = auth.monitors;
    auto hub = new_viewer_transfer_hub(options.download_dir);
    ViewerSessionState state = start_viewer_session(std::move(auth), repaint, options, hub);
    const std::shared_ptr<ViewerShared> shared = state.shared;

    // If loading the recent peers fails, the list shown is empty rather than the session ending.
    auto recent = load_recent_peers(*storage);
    auto [cmd_tx, cmd_rx] = rt::make_channel<ViewerCommand>(0);

    ViewerHandle handle;
    handle.screen = shared->screen;
    handle.hub = hub;
    handle.file_sender = state.file_sender;
    // Clipboard sync starts switched on, and the window can turn it off through this shared flag.
    handle.clipboard_sync = std::make_shared<std::atomic<bool>>(true);
    handle.status_snapshot = std::make_shared<SharedViewerStatus>();
    handle.status_snapshot->value.monitors = first_monitors;
    handle.commands = std::move(cmd_tx);
    handle.peer_id = state.peer_id;
    handle.trust = state.trust;
    handle.access_mode = state.access_mode;
    // These copies are kept because the handle itself is moved into the UI state below.
    const auto clipboard_sync = handle.clipboard_sync;
    const auto status = handle.status_snapshot;
    {
        // The handle, the idle connect status and the recent peers are published together under
        // one lock, so the window never sees a half-set session.
        std::lock_guard lk(ui_state->mu);
        ui_state->recent_peers = recent ? std::move(*recent) : std::vector<RecentPeer>{};
        ui_state->connect_status = ConnectStatus::idle();
        ui_state->viewer = std::move(handle);
    }
    request_repaint(repaint);

    auto ex = co_await asio::this_coro::executor;
    rt::AbortOnDrop<void> file_task =
        rt::spawn(ex, run_viewer_file_receiver(std::move(state.incoming_files), state.file_sender, hub, repaint,
                                               options.file_steps));
    // The state's sender is dropped. The window's handle and the file task now hold the
    // outgoing-file channel.
    state.file_sender = {};

    // The clipboard is read once at the start, so text already on it is not sent to the host.
    std::optional<std::string> last_clipboard = read_clipboard(options);
    uint64_t last_frame_counter = 0;
    std::optional<uint64_t> last_shown_rtt;  // as the status last showed it
    bool rtt_was_waiting = false;            // it showed a ping's wait
    std::optional<std::string> user_reason;
    UnansweredPings pings;

    // One pending flag per ticker, cleared by the matching handler below.
    auto ping_pending = std::make_shared<std::atomic<bool>>(false);
    auto poll_pending = std::make_shared<std::atomic<bool>>(false);
    rt::AbortOnDrop<void> pinger = rt::spawn(
        ex, tick_task(state.event_sender, options.ping_interval, ping_pending, ViewerEvent(viewer_event::PingTick{})));
    rt::AbortOnDrop<void> poller = rt::spawn(
        ex, tick_task(state.event_sender, options.poll_interval, poll_pending, ViewerEvent(viewer_event::PollTick{})));
    rt::AbortOnDrop<void> commander = rt::spawn(ex, command_task(std::move(cmd_rx), state.event_sender));

    bool running = true;
    while (running) {
        auto receiving = state.events.recv();
        std::optional<ViewerEvent> event = co_await std::move(receiving);
        // An empty receive means the event queue has closed, and the loop stops as if the session
        // had ended.
        if (!event) break;
        std::visit(
            Overloaded{
                [&](viewer_event::PingTick&) {
                    // The flag is cleared first, so the next tick can be queued while this one is
                    // handled.
                    ping_pending->store(false);
                    const uint64_t stamp = clock_now(options.clock_ms);
                    // The stamp is counted as unanswered only if the ping was accepted, that is,
                    // while the session has not ended.
                    if (viewer_send(*shared, msg::SessionPing{stamp})) pings.sent(stamp);
                },
                [&](viewer_event::PollTick&) {
                    poll_pending->store(false);
                    if (clipboard_sync->load()) {
                        std::optional<std::string> text = read_clipboard(options);
                        // Only a change is sent. `last_clipboard` also blocks echoing text that
                        // came from the host or the window.
                        if (text && text != last_clipboard) {
                            last_clipboard = text;
                            (void)viewer_send(*shared, msg::ClipboardText{std::move(*text)});
                        }
                    }
                    // `ended` is read before the status is written, so the last status written
                    // carries the end.
                    const bool ended = shared->ended.load();
                    uint64_t frame_counter = 0;
                    {
                        std::shared_lock lk(shared->screen->mu);
                        frame_counter = shared->screen->frame_counter;
                    }
                    // The RTT_UNKNOWN value means no pong has been measured yet.
                    const uint64_t rtt = shared->rtt_ms.load();
                    const std::optional<uint64_t> measured_rtt =
                        rtt == RTT_UNKNOWN ? std::nullopt : std::optional<uint64_t>(rtt);
                    // Every ping up to the newest echoed stamp is cleared before the oldest wait
                    // is judged.
                    pings.answered(shared->answered_ping_ms.load());
                    const std::optional<uint64_t> shown_rtt =
                        shown_rtt_ms(measured_rtt, pings.oldest(), clock_now(options.clock_ms));
                    // A figure that shows how long a ping has waited is drawn
                    // as it grows, and once more when it is answered, even
                    // with no frame coming: a host that stopped answering
                    // shows its wait. A new measurement alone waits for the
                    // next frame, as before.
                    const bool rtt_waiting = shown_rtt != measured_rtt;
                    // `rtt_moved` repaints while a shown wait changes, and once more when it falls
                    // back to the measured value. For example, a shown 300 growing to 500
                    // repaints, and a reply that shows 45 repaints again.
                    const bool rtt_moved = (rtt_waiting || rtt_was_waiting) && shown_rtt != last_shown_rtt;
                    rtt_was_waiting = rtt_waiting;
                    last_shown_rtt = shown_rtt;
                    {
                        std::lock_guard lk(status->mu);
                        status->value.monitors = viewer_monitors_snapshot(*shared);
                        status->value.rtt_ms = shown_rtt;
                        status->value.elevation_detail = viewer_elevation_snapshot(*shared);
                        status->value.ended = ended;
                        status->value.end_reason = viewer_end_reason_snapshot(*shared);
                    }
                    // A repaint is asked for on the end, on a new frame count or on a moved
                    // figure, not on every poll.
                    if (ended || frame_counter != last_frame_counter || rtt_moved) {
                        last_frame_counter = frame_counter;
                        request_repaint(repaint);
                    }
                    // The loop stops only after the final status, with `ended`, has been written.
                    if (ended) running = false;
                },
                [&](viewer_event::HostClipboard& h) {
                    // The host's text is written locally only when it differs. It is recorded so
                    // the next poll does not send it back.
                    if (clipboard_sync->load() && h.text != last_clipboard) {
                        last_clipboard = h.text;
                        write_clipboard(options, h.text);
                    }
                },
                [&](viewer_event::Command& c) {
                    std::visit(Overloaded{
                                   [&](viewer_cmd::Input& i) { (void)viewer_send(*shared, msg::Input{std::move(i.event)}); },
                                   [&](viewer_cmd::ClipboardText& t) {
                                       // The window's text is recorded so the next poll does not
                                       // send it a second time.
                                       last_clipboard = t.text;
                                       (void)viewer_send(*shared, msg::ClipboardText{std::move(t.text)});
                                   },
                                   [&](viewer_cmd::SetQuality& q) { (void)viewer_send(*shared, msg::SetQuality{q.preset}); },
                                   [&](viewer_cmd::SelectMonitor& m) {
                                       (void)viewer_send(*shared, msg::SelectMonitor{m.monitor_id});
                                   },
                                   [&](viewer_cmd::RequestKeyframe&) { (void)viewer_send(*shared, msg::RequestKeyframe{}); },
                                   [&](viewer_cmd::DismissElevationNotice&) {
                                       {
                                           // The notice is cleared both in the shared state and in
                                           // the status, so the next poll does not bring it back.
                                           std::unique_lock lk(shared->elevation_mu);
                                           shared->elevation_detail.reset();
                                       }
                                       {
                                           std::lock_guard lk(status->mu);
                                           status->value.elevation_detail.reset();
                                       }
                                       request_repaint(repaint);
                                   },
                                   [&](viewer_cmd::Disconnect& d) {
                                       // The user's reason replaces VIEWER_CLOSED in the
                                       // Disconnect sent to the host.
                                       user_reason = std::move(d.reason);
                                       running = false;
                                   },
                               },
                               c.command);
                },
                [&](viewer_event::CommandsClosed&) { running = false; },
            },
            *event);
    }

    // The end.
    pinger->abort();
    // The tickers and the command task stop first, so no new events or sends start while the
    // session closes.
    poller->abort();
    commander->abort();
    file_task->abort();
    // Unfinished incoming transfers are failed before the link closes.
    cancel_viewer_transfers(hub);
    // The reason sent to the host is the user's reason if there is one, or VIEWER_CLOSED
    // otherwise.
    const std::string reason = user_reason.value_or(std::string(VIEWER_CLOSED));
    // Taken before closing, so it holds only a reason that the host or the link recorded while the
    // session ran.
    const std::optional<std::string> recorded = viewer_end_reason_snapshot(*shared);
    // Sends still streaming fail with this reason as their channel closes,
    // unless the host or the link ended the session first with theirs.
    note_session_end(*hub, reason);
    // The Disconnect, PairClosed and link shutdown each wait at most send_grace.
    auto closing = close_viewer_session(state, reason, options.send_grace);
    co_await std::move(closing);
    // The outgoing sends are ended after the close, so any cut off by it are counted.
    EndedSends ended_sends = end_outgoing_sends(*hub);
    {
        std::lock_guard lk(ui_state->mu);
        ui_state->viewer.reset();
        std::optional<std::string> headline;
        // A headline is shown only for a non-empty recorded reason that is not VIEWER_CLOSED.
        if (recorded && !recorded->empty() && *recorded != VIEWER_CLOSED)
            headline = fmt::format("Session ended: {}", *recorded);
        // Sends that the end cut off are named with it, whether their tasks
        // have reported yet or not.
        note_session_end_banner(*ui_state, hub, std::move(headline), std::move(ended_sends));
    }
    // One last repaint so the window drops the session's screen and shows the banner.
    request_repaint(repaint);
}

}  // namespace norva
