// Shared by the viewer tests: a host played by the test on the protocol
// core (handshake, authentication and session messages on its end of a
// relay pairing), a counting repaint handle, a clipboard in memory, and the
// viewer options with short limits.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/handshake.hpp"
#include "proto/os_random.hpp"
#include "relay_fixture.hpp"
#include "session/viewer_session.hpp"

namespace norva::test {

using namespace std::chrono_literals;

// Repaint handle that only counts requests; the counter is atomic, so the session can bump it and
// a test can read it from different threads without a data race.
struct CountingRepaint : RepaintHandle {
    std::atomic<int> count{0};
    void request_repaint() override { ++count; }
};

// Clipboard kept in memory; every field is guarded by `mu`, and the lambdas from
// test_viewer_options take the same lock.
struct MemClipboard {
    std::mutex mu;
    std::optional<std::string> text;
    std::vector<std::string> writes;
    // Number of times the viewer's read_clipboard hook has run.
    size_t reads = 0;

    void set(std::string t) {
        std::lock_guard lk(mu);
        text = std::move(t);
    }
    std::vector<std::string> written() {
        std::lock_guard lk(mu);
        return writes;
    }
    size_t read_count() {
        std::lock_guard lk(mu);
        return reads;
    }
};

// Limits short enough for tests, the clipboard in memory, and a ping
// interval long enough that only the first ping goes out.
inline ViewerOptions test_viewer_options(const std::shared_ptr<MemClipboard>& clipboard) {
    ViewerOptions o;
    o.direct_link_limit = 100ms;
    o.handshake_ack_wait = 10s;
    o.challenge_wait = 10s;
    o.auth_answer_wait = 10s;
    o.ping_interval = 1h;
    o.poll_interval = 10ms;
    o.send_grace = 2s;
    o.file_room_wait = 2s;
    // The lambda holds a shared_ptr, so the clipboard lives as long as any copy of the options; it
    // returns nullopt until set or a write has stored text.
    o.read_clipboard = [clipboard] {
        std::lock_guard lk(clipboard->mu);
        ++clipboard->reads;
        return clipboard->text;
    };
    // A write both replaces the current text and is appended to the log, so a later read returns
    // the last written text.
    o.write_clipboard = [clipboard](const std::string& t) {
        std::lock_guard lk(clipboard->mu);
        clipboard->text = t;
        clipboard->writes.push_back(t);
    };
    return o;
}

inline ViewerConnectRequest connect_request(RelayConfig relay, std::shared_ptr<SharedUiState> ui,
                                            std::shared_ptr<RepaintHandle> repaint, std::shared_ptr<Storage> storage,
                                            PeerId target, ViewerOptions options) {
    ViewerConnectRequest request;
    request.relay = std::move(relay);
    request.ui_state = std::move(ui);
    request.repaint = std::move(repaint);
    request.storage = std::move(storage);
    request.target = target;
    request.options = std::move(options);
    return request;
}

// Polls `pred` every few milliseconds for up to `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    // The predicate is tried once more after the deadline, so a condition that turned true during
    // the last sleep still counts; a zero limit means exactly one check.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// What a host's HandshakeAck may get wrong.
struct AckTweaks {
    std::optional<Identity> other_key;  // present this key (and sign with it)
    // When set, one bit of the finished signature is flipped, so it no longer matches the
    // transcript.
    bool bad_signature = false;
};

// The host's end of one pairing, played step by step.
struct ScriptedHost {
    // `cipher` stays null until accept has built it, and `init` keeps the viewer's HandshakeInit
    // for later checks.
    SessionLink link;
    Identity identity;
    std::shared_ptr<SessionCipher> cipher;
    msg::HandshakeInit init;


    // Unsealed receive for the handshake; a link error, a timeout (empty result, reported as
    // "nothing arrived") and an undecodable body each become an Err.
    asio::awaitable<Result<SessionMessage, std::string>> recv_plain(std::chrono::milliseconds limit = 10s) {
        auto receiving = session_recv_for(link, limit);
        auto got = co_await std::move(receiving);
        if (!got) co_return Err{display(got.error())};
        if (!*got) co_return Err{std::string("nothing arrived")};
        auto m = decode_session_message(**got);
        if (!m) co_return Err{display(m.error())};
        co_return std::move(*m);
    }

    asio::awaitable<bool> send_plain(SessionMessage m) {
        auto body = encode_session_message(m);
        auto sending = session_send(link, std::move(*body));
        const auto sent = co_await std::move(sending);
        co_return sent.has_value();
    }

    // Reads HandshakeInit and answers HandshakeAck; the cipher is ready after.
    asio::awaitable<bool> accept(AckTweaks tweaks = AckTweaks()) {
        // Anything but a HandshakeInit as the first message fails the accept before any key is
        // made.
        auto first = co_await recv_plain();
        if (!first || !std::holds_alternative<msg::HandshakeInit>(*first)) co_return false;
        init = std::get<msg::HandshakeInit>(*first);
        auto eph = ephemeral_keypair();
        msg::HandshakeAck ack;
        ack.host_ephemeral_x25519 = eph->public_key;
        (void)os_random(ack.host_nonce);
        const Identity& signer = tweaks.other_key ? *tweaks.other_key : identity;
        ack.host_ed25519_pubkey = signer.public_key();
        // The transcript binds both ephemeral keys and both nonces; with other_key the signature
        // is valid, but for a key other than the host's identity.
        const auto transcript = build_handshake_transcript(init.viewer_ephemeral_x25519, ack.host_ephemeral_x25519,
                                                           init.client_nonce, ack.host_nonce);
        ack.signature = sign_message(signer, transcript);
        if (tweaks.bad_signature) ack.signature[5] ^= 1;
        // The cipher is derived before the ack is sent, so it is set even when sending the ack
        // then fails.
        auto shared = x25519_shared_secret(std::move(eph->secret), init.viewer_ephemeral_x25519);
        cipher = std::make_shared<SessionCipher>(session_cipher_new(std::move(*shared), false));
        auto sending = send_plain(ack);
        co_return co_await std::move(sending);
    }

    // Sealed send; it needs a successful accept first, since it dereferences `cipher`.
    asio::awaitable<bool> send(SessionMessage m) {
        auto body = encode_session_message(m);
        auto sealed = session_seal(*cipher, *body);
        auto sending = session_send(link, std::move(*sealed));
        const auto sent = co_await std::move(sending);
        co_return sent.has_value();
    }

    // Like recv_plain, but the frame must open under the session cipher first, otherwise "does not
    // open".
    asio::awaitable<Result<SessionMessage, std::string>> recv(std::chrono::milliseconds limit = 10s) {
        auto receiving = session_recv_for(link, limit);
        auto got = co_await std::move(receiving);
        if (!got) co_return Err{display(got.error())};
        if (!*got) co_return Err{std::string("nothing arrived")};
        auto opened = session_open(*cipher, **got);
        if (!opened) co_return Err{std::string("does not open")};
        auto m = decode_session_message(*opened);
        if (!m) co_return Err{display(m.error())};
        co_return std::move(*m);
    }

    // The next message of type M, passing over pings and other kinds.
    template <class M>
    asio::awaitable<std::optional<M>> recv_kind(std::chrono::milliseconds limit = 10s) {
        // Each pass gets the full limit, so the total wait can exceed `limit`; messages of other
        // kinds are dropped, and the first receive error ends the search with nullopt.
        for (;;) {
            auto receiving = recv(limit);
            auto m = co_await std::move(receiving);
            if (!m) co_return std::nullopt;
            if (auto* x = std::get_if<M>(&*m)) co_return std::move(*x);
        }
    }

    // The whole admission: ack, a challenge allowing approval, the viewer's
    // answer (returned), AuthOk with `monitors`.
    asio::awaitable<std::optional<AuthMethod>> admit(std::vector<MonitorInfo> monitors,
                                                     AccessMode mode = AccessMode::FullControl) {
        // Order matters: handshake, then a sealed AuthChallenge, then the viewer's AuthResponse,
        // then AuthOk; any failed step returns nullopt.
        auto accepting = accept();
        const bool accepted = co_await std::move(accepting);
        if (!accepted) co_return std::nullopt;
        msg::AuthChallenge challenge;
        (void)os_random(challenge.challenge);
        // Setting allows_interactive_approval lets the viewer answer without a password.
        challenge.allows_interactive_approval = true;
        auto challenging = send(challenge);
        const bool challenged = co_await std::move(challenging);
        if (!challenged) co_return std::nullopt;
        auto answering = recv();
        auto answer = co_await std::move(answering);
        // Only the message kind is checked; the answer's method and content are not verified
        // before AuthOk goes out.
        if (!answer || !std::holds_alternative<msg::AuthResponse>(*answer)) co_return std::nullopt;
        const SessionMessage ok = msg::AuthOk{mode, std::move(monitors)};
        auto oking = send(ok);
        const bool sent = co_await std::move(oking);
        if (!sent) co_return std::nullopt;
        co_return std::get<msg::AuthResponse>(*answer).method;
    }
};

// Builds a monitor named after its id; only id 0 is primary, e.g. monitor(1, 1920, 1080) is
// "screen 1" and not primary.
inline MonitorInfo monitor(uint32_t id, uint32_t w, uint32_t h) {
    MonitorInfo m;
    m.id = id;
    m.name = fmt::format("screen {}", id);
    m.width = w;
    m.height = h;
    m.is_primary = id == 0;
    return m;
}

}  // namespace norva::test
