/*
 * Runs the host side of one viewer session in stages. It answers the viewer's handshake to get the
 * session cipher, then authenticates the viewer: rate limit, challenge, then proof or interactive
 * approval. Next it lists the monitors, sends AuthOk and runs the admitted session. While running,
 * a send-loop task, an optional file-forwarding task, a capture thread and an input thread share
 * HostCells and the pacer. The receive loop opens, decodes and dispatches each viewer message,
 * polls the clipboard every tick, and watches for viewer silence and the host's own end request.
 * HostTaskGuard stops the tasks and threads on any exit; a normal end tears down in a fixed order.
 */
#include "session/host_session.hpp"

#include <algorithm>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "platform/storage.hpp"
#include "proto/cipher.hpp"
#include "proto/handshake.hpp"
#include "proto/os_random.hpp"
#include "proto/overloaded.hpp"
#include "proto/password.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "runtime/time_limit.hpp"
#include "session/host_threads.hpp"
#include "session/transfer_hub.hpp"

namespace norva {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace asio::experimental::awaitable_operators;

using SessionResult = Result<void, SessionError>;

// The host's own end, when `end` was asked for one: a session not yet
// admitted stops with it.
std::optional<SessionError> ended_by_host(const HostSessionEnd* end) {
    // A null `end`, or one never asked to end, gives nullopt and the session goes on.
    auto reason = end ? end->requested() : std::nullopt;
    if (!reason) return std::nullopt;
    return SessionError::closed(std::move(*reason));
}

// Only asio's operation_aborted counts. Callers rethrow it, so cancelling the coroutine is not
// turned into an ordinary failure.
bool is_cancellation(const std::exception& e) {
    const auto* sys = dynamic_cast<const asio::system_error*>(&e);
    return sys && sys->code() == asio::error::operation_aborted;
}

// ------------------------------------------------------------ messages --

asio::awaitable<SessionResult> send_plain(SessionLink& link, const SessionMessage& m) {
    // Used only for HandshakeAck, the one message sent before a cipher exists. Encoding failures
    // become protocol errors and send failures transport errors.
    auto body = encode_session_message(m);
    if (!body) co_return Err{SessionError::protocol(std::move(body).error())};
    auto sending = session_send(link, std::move(*body));
    auto sent = co_await std::move(sending);
    if (!sent) co_return Err{SessionError::transport(std::move(sent).error())};
    co_return Ok{};
}

asio::awaitable<SessionResult> send_sealed(SessionLink& link, SessionCipher& cipher, const SessionMessage& m) {
    Bytes sealed;
    {
        auto body = encode_session_message(m);
        if (!body) co_return Err{SessionError::protocol(std::move(body).error())};
        auto s = session_seal(cipher, *body);
        if (!s) co_return Err{SessionError::protocol(std::move(s).error())};
        sealed = std::move(*s);
    }
    auto sending = session_send(link, std::move(sealed));
    auto sent = co_await std::move(sending);
    if (!sent) co_return Err{SessionError::transport(std::move(sent).error())};
    co_return Ok{};
}

// The next payload, waiting at most `limit`; a viewer that sends nothing
// gets Handshake "timed out waiting for {what}".
asio::awaitable<Result<Bytes, SessionError>> recv_within(SessionLink& link, milliseconds limit,
                                                         std::string_view what) {
    // Three outcomes: a transport error, nullopt on timeout (turned into a handshake error, e.g.
    // "timed out waiting for AuthResponse"), or the payload.
    auto receiving = session_recv_for(link, limit);
    auto got = co_await std::move(receiving);
    if (!got) co_return Err{SessionError::transport(std::move(got).error())};
    if (!*got) co_return Err{SessionError::handshake(fmt::format("timed out waiting for {}", what))};
    co_return std::move(**got);
}

Result<Key32, SessionError> random_key32() {
    Key32 out{};
    // When the OS source fails, the zero-initialised key is never returned.
    if (!os_random(out)) return Err{SessionError::protocol(ProtocolError::crypto())};
    return out;
}

// ----------------------------------------------------------- handshake --

// Answers the viewer's HandshakeInit; gives the session cipher.
asio::awaitable<Result<SessionCipher, SessionError>> answer_handshake(SessionLink& link, const Identity& identity,
                                                                      milliseconds limit) {
    auto receiving = recv_within(link, limit, "HandshakeInit");
    auto payload = co_await std::move(receiving);
    if (!payload) co_return Err{std::move(payload).error()};
    auto decoded = decode_session_message(*payload);
    if (!decoded) co_return Err{SessionError::protocol(std::move(decoded).error())};
    const auto* init = std::get_if<msg::HandshakeInit>(&*decoded);
    if (!init) {
        co_return Err{SessionError::handshake(
            fmt::format("expected HandshakeInit, got {}", session_message_debug(*decoded)))};
    }
    // The version is checked before the viewer's key, so an unsupported version is reported as
    // such.
    if (init->protocol_version != SESSION_PROTOCOL_VERSION) {
        co_return Err{SessionError::protocol(ProtocolError::unsupported_version(init->protocol_version))};
    }
    // The key in HandshakeInit must equal the key the link was opened with.
    if (init->viewer_ed25519_pubkey != link.peer_pubkey) {
        co_return Err{SessionError::handshake("viewer Ed25519 key does not match relay-registered peer key")};
    }
    // A fresh ephemeral key pair and nonce for every session. The transcript covers both ephemeral
    // keys and both nonces, and the signature is made over it.
    auto eph = ephemeral_keypair();
    if (!eph) co_return Err{SessionError::protocol(std::move(eph).error())};
    auto host_nonce = random_key32();
    if (!host_nonce) co_return Err{std::move(host_nonce).error()};
    const HandshakeTranscript transcript = build_handshake_transcript(
        init->viewer_ephemeral_x25519, eph->public_key, init->client_nonce, *host_nonce);

    msg::HandshakeAck ack;
    ack.host_ephemeral_x25519 = eph->public_key;
    ack.host_ed25519_pubkey = identity.public_key();
    ack.signature = sign_message(identity, transcript);
    ack.host_nonce = *host_nonce;
    const SessionMessage ack_msg = ack;
    // The ack goes out in clear. A failed send returns before any shared secret is computed.
    auto sending = send_plain(link, ack_msg);
    auto sent = co_await std::move(sending);
    if (!sent) co_return Err{std::move(sent).error()};

    // The ephemeral secret is moved into the derivation and not used again.
    auto shared = x25519_shared_secret(std::move(eph->secret), init->viewer_ephemeral_x25519);
    if (!shared) co_return Err{SessionError::protocol(std::move(shared).error())};
    co_return session_cipher_new(std::move(*shared), false);
}

// ------------------------------------------------------ authentication --

// The granted access, or the reason of a refusal.
using Decision = Result<AccessMode, std::string>;

// Holds references only, to locals of authenticate that outlive the decide call it is built for.
struct AuthContext {
    SessionLink& link;
    SessionCipher& cipher;
    const HostAuthSettings& auth;
    const std::shared_ptr<ApprovalHandler>& approval;
    const Key32& challenge;
    const std::optional<std::string>& prefix;
    const Key32& viewer_pubkey;
};

// The proof keyed with the temporary password through the offered prefix:
// a viewer that knows only the temporary password answers an offer of both
// kinds with this proof.
asio::awaitable<bool> temp_password_via_prefix(const AuthContext& c, const Key32& proof) {
    // Needs a non-empty temporary password and an offered prefix; otherwise there is nothing to
    // try.
    if (!c.auth.temp_password || c.auth.temp_password->empty() || !c.prefix) co_return false;
    const std::string& password = *c.auth.temp_password;
    const std::string& prefix = *c.prefix;
    // The hashing runs through run_blocking, off the executor. The references stay valid because
    // this frame holds `c`'s referents until the await ends.
    auto job = [&password, &prefix] { return hash_with_phc_prefix(password, prefix); };
    Result<std::string, ProtocolError> key = std::string();
    try {
        key = co_await rt::run_blocking(std::move(job));
    } catch (const std::exception& e) {
        // Any exception other than cancellation counts as a proof that does not match.
        if (is_cancellation(e)) throw;
        co_return false;
    }
    if (!key) co_return false;
    const bool ok = verify_auth_proof(*key, c.challenge, proof);
    // The derived key is wiped whatever the verification gave.
    sodium_memzero(key->data(), key->size());
    co_return ok;
}

asio::awaitable<Decision> decide(const AuthContext& c, const AuthMethod& method, PeerId viewer) {
    auto by_method = Overloaded{
        [&](const auth::TempPasswordProof& p) -> asio::awaitable<Decision> {
            const auto& temp = c.auth.temp_password;
            if (!temp || temp->empty()) co_return Err{std::string("temporary password authentication is disabled")};
            // The temporary password itself is the proof's key.
            if (!verify_auth_proof(*temp, c.challenge, p.proof)) co_return Err{std::string("invalid temporary password")};
            co_return AccessMode::FullControl;
        },
        [&](const auth::UnattendedPasswordProof& p) -> asio::awaitable<Decision> {
            const auto& hash = c.auth.unattended_password_hash;
            if (!non_blank_string(hash)) {
                co_return Err{std::string("unattended password authentication is not configured")};
            }
            // Either a match against the stored hash or the temporary-password-through-prefix
            // check grants FullControl.
            if (verify_auth_proof(*hash, c.challenge, p.proof)) co_return AccessMode::FullControl;
            auto trying = temp_password_via_prefix(c, p.proof);
            if (co_await std::move(trying)) co_return AccessMode::FullControl;
            co_return Err{std::string("invalid unattended password")};
        },
        [&](const auth::RequestApproval&) -> asio::awaitable<Decision> {
            // The handler gives nullopt for a refusal, or else the access mode it chose, which
            // need not be FullControl.
            if (!c.auth.allow_interactive_approval) co_return Err{std::string("interactive approval is disabled")};
            if (!c.approval) co_return Err{std::string("no interactive approval handler available")};
            auto asking = c.approval->request(viewer, c.viewer_pubkey);
            const std::optional<AccessMode> granted = co_await std::move(asking);
            if (!granted) co_return Err{std::string("access request rejected by host")};
            co_return *granted;
        },
    };
    // The visit only builds the chosen coroutine; awaiting it runs it.
    auto deciding = std::visit(by_method, method);
    co_return co_await std::move(deciding);
}

// What the viewer answered the challenge with.
struct Answer {
    enum class Kind { Response, Disconnect, Other } kind = Kind::Other;
    AuthMethod method;
    std::string text;  // Disconnect: the reason; Other: the message's debug form
};

// Moves the method or reason out of `m`. Only the catch-all case reads `m`, for its debug text,
// and it moves nothing.
Answer classify_answer(SessionMessage& m) {
    return std::visit(Overloaded{
                          [](msg::AuthResponse& r) { return Answer{Answer::Kind::Response, std::move(r.method), {}}; },
                          [](msg::Disconnect& d) { return Answer{Answer::Kind::Disconnect, {}, std::move(d.reason)}; },
                          [&](auto&) { return Answer{Answer::Kind::Other, {}, session_message_debug(m)}; },
                      },
                      m);
}

// From the rate-limit check to the decision; gives the access granted. A
// refusal that comes once the session was asked to end (a request for
// approval withdrawn for it) ends the session for that reason instead: it is
// neither counted nor sent.
asio::awaitable<Result<AccessMode, SessionError>> authenticate(SessionLink& link, SessionCipher& cipher,
                                                               const HostAuthSettings& auth,
                                                               const std::shared_ptr<ApprovalHandler>& approval,
                                                               AuthRateLimiter& limiter, milliseconds limit,
                                                               const HostSessionEnd* end) {
    const PeerId viewer = link.peer_id;
    // Checked before any challenge is made. The remaining time truncates to whole seconds with a
    // floor of 1: 1500 ms gives "retry in 1s", and 200 ms also gives 1.
    if (auto remaining = rate_limit_check(limiter, viewer)) {
        const auto secs = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(*remaining).count());
        const SessionMessage refusal = msg::AuthRejected{fmt::format("too many failed attempts; retry in {}s", secs)};
        // The outcome of sending the refusal does not matter; the session ends as rate-limited
        // either way.
        auto sending = send_sealed(link, cipher, refusal);
        (void)co_await std::move(sending);
        co_return Err{SessionError::auth_rejected("peer temporarily rate-limited")};
    }

    auto challenge = random_key32();
    if (!challenge) co_return Err{std::move(challenge).error()};
    std::optional<std::string> prefix;
    // A stored hash whose prefix cannot be taken ends the session with a protocol error.
    if (non_blank_string(auth.unattended_password_hash)) {
        auto p = phc_prefix_from_hash(*auth.unattended_password_hash);
        if (!p) co_return Err{SessionError::protocol(std::move(p).error())};
        prefix = std::move(*p);
    }
    msg::AuthChallenge offer;
    offer.challenge = *challenge;
    // The offer matches exactly what decide accepts: a non-empty temporary password, an unattended
    // prefix, and approval only when it is enabled and a handler exists.
    offer.allows_temp_password = auth.temp_password && !auth.temp_password->empty();
    offer.allows_unattended_password = prefix.has_value();
    offer.allows_interactive_approval = auth.allow_interactive_approval && approval != nullptr;
    offer.unattended_phc_prefix = prefix;
    const SessionMessage offer_msg = offer;
    auto offering = send_sealed(link, cipher, offer_msg);
    auto offered = co_await std::move(offering);
    if (!offered) co_return Err{std::move(offered).error()};

    auto receiving = recv_within(link, limit, "AuthResponse");
    auto payload = co_await std::move(receiving);
    if (!payload) co_return Err{std::move(payload).error()};
    // The answer comes sealed and is opened before decoding.
    auto plain = session_open(cipher, *payload);
    if (!plain) co_return Err{SessionError::protocol(std::move(plain).error())};
    auto decoded = decode_session_message(*plain);
    if (!decoded) co_return Err{SessionError::protocol(std::move(decoded).error())};
    Answer answer = classify_answer(*decoded);
    // A Disconnect here ends the session as closed, with the viewer's reason.
    if (answer.kind == Answer::Kind::Disconnect) co_return Err{SessionError::closed(std::move(answer.text))};
    if (answer.kind == Answer::Kind::Other) {
        co_return Err{SessionError::handshake(fmt::format("expected AuthResponse, got {}", answer.text))};
    }

    const AuthContext context{link, cipher, auth, approval, *challenge, prefix, link.peer_pubkey};
    auto deciding = decide(context, answer.method, viewer);
    Decision decision = co_await std::move(deciding);
    if (!decision) {
        // Checked before the refusal is counted, so a withdrawn approval neither counts as a
        // failure nor is sent to the viewer.
        if (auto ended = ended_by_host(end)) co_return Err{std::move(*ended)};
        // Each refusal records one failure for this PeerId; a grant clears the record.
        rate_limit_record_failure(limiter, viewer);
        const SessionMessage refusal = msg::AuthRejected{decision.error()};
        auto sending = send_sealed(link, cipher, refusal);
        (void)co_await std::move(sending);
        co_return Err{SessionError::auth_rejected(std::move(decision).error())};
    }
    rate_limit_clear(limiter, viewer);
    co_return *decision;
}

// The monitors for AuthOk; the capture half comes back in `capture`.
asio::awaitable<Result<std::vector<MonitorInfo>, SessionError>> list_for_auth_ok(
    std::unique_ptr<DesktopCapture>& capture) {
    std::optional<ListedMonitors> listed;
    std::string failure;
    try {
        // The capture half is moved into the task and comes back in its result.
        auto listing = list_monitors_task(std::move(capture));
        listed.emplace(co_await std::move(listing));
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = e.what();
    }
    if (!listed) co_return Err{SessionError::io(fmt::format("monitor enumeration task failed: {}", failure))};
    // The capture half is restored before the monitor list is judged, so it comes back even when
    // listing failed.
    capture = std::move(listed->capture);
    if (!listed->monitors) co_return Err{SessionError::platform(std::move(listed->monitors).error())};
    // An empty list is refused, so index 0 is always a valid choice afterwards.
    if (listed->monitors->empty()) {
        co_return Err{SessionError::platform(PlatformError::capture("host reported zero active monitors"))};
    }
    co_return std::move(*listed->monitors);
}

// -------------------------------------------------------------- running --

// Stops the session's threads and tasks when the session ends in any way,
// its coroutine dropped included.
struct HostTaskGuard {
    std::shared_ptr<HostCells> cells;
    rt::TaskHandle<void> sender;
    std::optional<rt::TaskHandle<void>> forwarder;
    std::optional<rt::Sender<InputCommand>> input;
    // Cut when the session ends without finishing its link (an abrupt end,
    // or the session dropped): nothing more leaves after that.
    std::shared_ptr<LinkWriter> link;

    HostTaskGuard() = default;
    HostTaskGuard(const HostTaskGuard&) = delete;
    HostTaskGuard& operator=(const HostTaskGuard&) = delete;

    // Both stop flags, the pacer closed, the guard's input sender dropped.
    // Repeating it is harmless.
    void stop() {
        // Does nothing before cells are set, which makes the guard safe to destroy at any point.
        if (!cells) return;
        cells->capture_stop.store(true);
        cells->input_stop.store(true);
        pacer_close(*cells->pacer);
        // Drops only the guard's copy of the input sender; run_admitted resets its own before
        // calling stop.
        input.reset();
    }
    ~HostTaskGuard() {
        stop();
        // The tasks are aborted only after the stop flags are set. The link is cut last, so
        // nothing more leaves once the guard is gone.
        sender.abort();
        if (forwarder) forwarder->abort();
        if (link) link->cut();
    }
};

// Hands a file message to the file engine, waiting at most `limit` for
// room; dropped on timeout or when the engine is gone.
asio::awaitable<void> send_to_file_engine(const rt::Sender<SessionMessage>& inbound, SessionMessage m,
                                          milliseconds limit) {
    // The message is tried without waiting first. Only a full channel leads to the bounded wait; a
    // closed channel drops the message at once.
    if (inbound.try_send(std::move(m)) != rt::SendStatus::full) co_return;
    auto sending = rt::within(limit, inbound.send(std::move(m)));
    (void)co_await std::move(sending);
}

// Queues PairClosed (relay link only), giving up when the link's queue has
// no room within `limit`.
asio::awaitable<void> queue_pair_closed_within(const LinkWriter& writer, milliseconds limit) {
    if (writer.is_direct()) co_return;
    // The wait is bounded, so teardown never stalls behind a full link queue.
    auto closing = rt::within(limit, queue_pair_closed(writer, std::string(HOST_SESSION_ENDED)));
    (void)co_await std::move(closing);
}

struct Admitted {
    SessionLink link;
    SessionCipher cipher;
    AccessMode access;
    std::vector<MonitorInfo> monitors;
    size_t selected = 0;
};

asio::awaitable<SessionResult> run_admitted(Admitted a, const HostSessionConfig& config, DesktopBackend desktop,
                                            std::optional<SessionFileChannels> files, const HostSessionEnd* end) {
    const HostSessionLimits& limits = config.limits;
    // The link is split: `half` receives here, and `writer` owns the sending side that the send
    // loop, PairClosed and finish_link all use.
    auto [half, writer] = spawn_link_writer(std::move(a.link));
    const asio::any_io_executor ex = half.stream->get_executor();
    auto cipher = std::make_shared<SessionCipher>(std::move(a.cipher));
    auto pacer = pacer_new();
    auto cells = std::make_shared<HostCells>(pacer, std::move(a.monitors), a.selected, config.initial_quality);

    HostTaskGuard guard;
    guard.cells = cells;
    guard.link = writer;
    // The hub is handed to the send loop only when file channels exist.
    guard.sender = rt::spawn(ex, host_send_loop(writer, pacer, cipher, files ? files->hub : nullptr));
    if (files) guard.forwarder = rt::spawn(ex, forward_file_messages(std::move(files->outbound), pacer));
    const CaptureTiming timing{config.frame_interval, limits.monitor_recheck};
    // The capture thread and the input thread each take their own half of the desktop backend.
    ThreadEnd capture_end = spawn_host_thread(
        [capture = std::move(desktop.capture), cells, timing]() mutable {
            capture_loop(std::move(capture), cells, timing);
        });
    auto [input_tx, input_rx] = rt::make_channel<InputCommand>(INPUT_COMMAND_CAPACITY);
    ThreadEnd input_end = spawn_host_thread(
        [input = std::move(desktop.input), cells, rx = std::move(input_rx)]() mutable {
            input_worker_loop(std::move(input), cells, std::move(rx));
        });
    // The guard keeps its own copy, so the input sender is dropped even when the coroutine is
    // destroyed mid-loop.
    guard.input = input_tx;

    // Decided once. Without FullControl, Input and ClipboardText are dropped.
    const bool full_control = a.access == AccessMode::FullControl;
    bool ended = false;
    // Why the session ends, noted in the file hub (the first reason stays)
    // before the file channels close, so that a send in flight fails with it.
    auto note_end = [&](const std::string& why) {
        // The hub keeps the first reason; empty reasons are skipped.
        if (files && files->hub && !why.empty()) note_session_end(*files->hub, why);
    };
    // An abrupt end's error, noted.
    auto abrupt = [&](SessionError e) {
        note_end(display(e));
        return e;
    };
    // One handler per message; none of them fails the session.
    auto on_message = Overloaded{
        [&](msg::SetQuality& m) -> asio::awaitable<void> {
            // The preset is stored as its raw byte for the capture thread.
            cells->quality.store(static_cast<uint8_t>(m.preset));
            co_return;
        },
        [&](msg::SelectMonitor& m) -> asio::awaitable<void> {
            // Read under the shared lock of monitors_mu. An unknown id is ignored; a known one
            // requests a keyframe so the new monitor starts from a full picture.
            std::shared_lock lk(cells->monitors_mu);
            const auto& list = cells->monitors;
            auto it = std::find_if(list.begin(), list.end(), [&](const MonitorInfo& x) { return x.id == m.monitor_id; });
            if (it == list.end()) co_return;
            cells->selected_monitor.store(static_cast<size_t>(it - list.begin()));
            cells->keyframe_requested.store(true);
        },
        [&](msg::RequestKeyframe&) -> asio::awaitable<void> {
            cells->keyframe_requested.store(true);
            co_return;
        },
        [&](msg::Input& m) -> asio::awaitable<void> {
            if (!full_control) co_return;
            MonitorInfo monitor;
            {
                std::shared_lock lk(cells->monitors_mu);
                const size_t idx = cells->selected_monitor.load();
                // A selected index beyond the list drops the event.
                if (idx >= cells->monitors.size()) co_return;
                // A copy taken under the lock: the input thread gets the monitor as it was when
                // the event arrived.
                monitor = cells->monitors[idx];
            }
            InputCommand cmd = command::Input{std::move(m.event), std::move(monitor)};
            // Waiting for room here holds up the receive loop, which is why LinkSilence does not
            // count handling time.
            auto sending = input_tx.send(std::move(cmd));
            (void)co_await std::move(sending);
        },
        [&](msg::ClipboardText& m) -> asio::awaitable<void> {
            if (!full_control) co_return;
            InputCommand cmd = command::SetClipboard{std::move(m.text)};
            auto sending = input_tx.send(std::move(cmd));
            (void)co_await std::move(sending);
        },
        [&](msg::FileOffer& m) -> asio::awaitable<void> {
            if (!files) co_return;
            // Waits for room in the file engine at most file_room_wait; after that the message is
            // dropped.
            auto sending = send_to_file_engine(files->inbound, std::move(m), limits.file_room_wait);
            co_await std::move(sending);
        },
        [&](msg::FileChunk& m) -> asio::awaitable<void> {
            if (!files) co_return;
            auto sending = send_to_file_engine(files->inbound, std::move(m), limits.file_room_wait);
            co_await std::move(sending);
        },
        [&](msg::FileAck& m) -> asio::awaitable<void> {
            if (!files) co_return;
            // Taken at once: a confirmation that came before the session's
            // end counts, however much waits for the file engine ahead of it.
            // The engine still hears of it, to tell its followers (the window
            // shows the row): when its queue is full, it tells them after the
            // messages ahead anyway.
            if (files->hub) {
                // The ack is applied to the hub directly. The try_send copy only informs the
                // engine and may be dropped when its queue is full.
                apply_file_ack(*files->hub, m.transfer_id, m.accepted, m.error);
                (void)files->inbound.try_send(SessionMessage(std::move(m)));
                co_return;
            }
            // Without a hub, the ack is queued like any other file message.
            auto sending = send_to_file_engine(files->inbound, std::move(m), limits.file_room_wait);
            co_await std::move(sending);
        },
        [&](msg::SessionPing& m) -> asio::awaitable<void> {
            // The Pong echoes the viewer's timestamp and leaves through the pacer.
            pacer_push_message(*pacer, msg::SessionPong{m.timestamp_ms});
            co_return;
        },
        [&](msg::Disconnect&) -> asio::awaitable<void> {
            // The loop ends after this handler with the result still Ok.
            ended = true;
            note_end(std::string(VIEWER_DISCONNECTED));
            co_return;
        },
        // Handshake and authentication messages, the host's own kinds and
        // the viewer's Error are ignored.
        [&](auto&) -> asio::awaitable<void> { co_return; },
    };

    SessionResult result = Ok{};
    // Starting at now makes the first iteration poll the clipboard at once.
    auto next_tick = Clock::now();
    // Time the loop spends handling a message (waiting for room for input
    // behind a slow desktop) is no silence of the viewer.
    LinkSilence silence(half, limits.viewer_silence);
    while (!ended) {
        // Checked on every iteration, before the tick and the receive, so a request is seen within
        // one wait at most.
        if (auto reason = end ? end->requested() : std::nullopt) {
            note_end(*reason);
            // Sent before the teardown closes the pacer, which still drains it.
            pacer_push_message(*pacer, msg::Disconnect{std::move(*reason)});
            break;
        }
        const auto now = Clock::now();
        if (now >= next_tick) {
            // Never waits: a full or closed channel drops the poll.
            (void)input_tx.try_send(InputCommand(command::PollClipboard{}));
            // next_tick advances from itself, not from now: after a 1 s stall with a 250 ms
            // interval, four polls run back to back before the loop receives again.
            next_tick += config.tick_interval;
            continue;
        }
        // Rounded up so the wait never ends just before the tick; it is cut shorter when the
        // silence check is due sooner.
        const auto wait = std::min(std::chrono::ceil<milliseconds>(next_tick - now), silence.next_wait());
        auto receiving = session_recv_split_for(half, wait);
        auto got = co_await std::move(receiving);
        if (!got) {
            const auto kind = got.error().kind();
            // A closed session or a disconnect is a normal end, and its reason is noted. Every
            // other receive error fails the session.
            if (kind != ClientError::Kind::SessionClosed && kind != ClientError::Kind::Disconnected) {
                result = Err{SessionError::transport(std::move(got).error())};
            } else {
                note_end(display(got.error()));
            }
            break;
        }
        if (!*got) {
            // A timeout with no payload; silence is judged against the time read before the wait.
            if (silence.quiet_since(now)) {
                result = Err{SessionError::transport(ClientError::io(silence.text("viewer")))};
                break;
            }
            continue;
        }
        silence.heard();
        // A payload that does not open or decode ends the session at once:
        // the guard stops everything, nothing is waited for, no PairClosed.
        Bytes& payload = **got;
        if (auto opened = session_open_in_place(*cipher, payload); !opened) {
            // This co_return skips the teardown below; the guard's destructor stops everything
            // instead.
            co_return Err{abrupt(SessionError::protocol(std::move(opened).error()))};
        }
        auto decoded = decode_session_message(payload);
        // The buffer goes back to the half only after decoding, for later reads to reuse.
        give_back_payload(half, std::move(payload));
        if (!decoded) co_return Err{abrupt(SessionError::protocol(std::move(decoded).error()))};
        auto handling = std::visit(on_message, *decoded);
        co_await std::move(handling);
    }

    // Teardown, in order.
    if (!result) note_end(display(result.error()));
    // Reset before guard.stop, so neither this function nor the guard holds an input sender any
    // more.
    input_tx = rt::Sender<InputCommand>();
    guard.stop();
    if (guard.forwarder) guard.forwarder->abort();
    // The send loop gets sender_grace to drain the closed pacer. Only a timeout aborts it; other
    // join errors are ignored.
    auto joining = guard.sender.join_for(limits.sender_grace);
    auto joined = co_await std::move(joining);
    if (!joined && joined.error().kind == rt::JoinError::Kind::timed_out) guard.sender.abort();
    // Each thread is waited for at most thread_grace.
    auto capture_ending = capture_end.wait_for(limits.thread_grace);
    co_await std::move(capture_ending);
    auto input_ending = input_end.wait_for(limits.thread_grace);
    co_await std::move(input_ending);
    // Queued only after the send loop is done, so PairClosed follows everything that loop wrote.
    auto closing = queue_pair_closed_within(*writer, limits.pair_closed_room);
    co_await std::move(closing);
    // What the link has not written by the end of this never leaves, so the
    // files whose bytes all left are known once it returns.
    auto finishing = finish_link(*writer, limits.link_grace);
    co_await std::move(finishing);
    co_return result;
}

}  // namespace

// The first request wins; later reasons are dropped.
void HostSessionEnd::request(std::string reason) {
    std::lock_guard lk(mu_);
    if (!reason_) reason_ = std::move(reason);
}

// Returns a copy taken under the lock.
std::optional<std::string> HostSessionEnd::requested() const {
    std::lock_guard lk(mu_);
    return reason_;
}

asio::awaitable<Result<void, SessionError>> host_session_run(SessionLink link, HostAuthSettings auth,
                                                             HostSessionConfig config, DesktopBackend desktop,
                                                             std::shared_ptr<AuthRateLimiter> limiter,
                                                             Identity identity,
                                                             std::shared_ptr<ApprovalHandler> approval,
                                                             std::optional<SessionFileChannels> files,
                                                             std::shared_ptr<const HostSessionEnd> end) {
    auto answering = answer_handshake(link, identity, config.limits.handshake_wait);
    auto cipher = co_await std::move(answering);
    // Any failure before AuthOk returns without anything spawned; only run_admitted starts tasks
    // and threads.
    if (!cipher) co_return Err{std::move(cipher).error()};

    // Asked to end already: the viewer is not even challenged.
    if (auto ended = ended_by_host(end.get())) co_return Err{std::move(*ended)};
    // A null `end` is accepted throughout: ended_by_host treats it as never asked to end.
    auto authenticating = authenticate(link, *cipher, auth, approval, *limiter, config.limits.auth_wait, end.get());
    auto access = co_await std::move(authenticating);
    if (!access) co_return Err{std::move(access).error()};

    auto listing = list_for_auth_ok(desktop.capture);
    auto monitors = co_await std::move(listing);
    if (!monitors) co_return Err{std::move(monitors).error()};
    auto primary = std::find_if(monitors->begin(), monitors->end(), [](const MonitorInfo& m) { return m.is_primary; });
    // The primary monitor is selected when there is one, else index 0.
    const size_t selected = primary == monitors->end() ? 0 : static_cast<size_t>(primary - monitors->begin());

    // Asked to end meanwhile: the viewer is not admitted.
    if (auto ended = ended_by_host(end.get())) co_return Err{std::move(*ended)};
    const SessionMessage ok = msg::AuthOk{*access, *monitors};
    auto admitting = send_sealed(link, *cipher, ok);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return Err{std::move(admitted).error()};
    // Called only once AuthOk has been sent successfully.
    if (config.on_admitted) config.on_admitted();

    Admitted a{std::move(link), std::move(*cipher), *access, std::move(*monitors), selected};
    // The link, the cipher and the desktop backend move into run_admitted, which owns them from
    // here on.
    auto running = run_admitted(std::move(a), config, std::move(desktop), std::move(files), end.get());
    co_return co_await std::move(running);
}

}  // namespace norva
