/*
 * Carries the viewer from a fresh identity to a running session. It registers with the relay, asks
 * to be paired with the target, tries a direct link, runs the handshake, and hands the
 * authenticated link to run_viewer_session. HandshakeInit and HandshakeAck travel unsealed. The
 * host's key is checked before the X25519 secret is derived, and every later message is sealed
 * with the resulting cipher. Each failure before the session runs is written to the UI state as a
 * failed connect status with one repaint. Password text is zeroed as soon as it has become the
 * intent or a proof.
 */
#include "session/viewer_connection.hpp"

#include <sodium/utils.h>

#include "proto/handshake.hpp"
#include "proto/os_random.hpp"
#include "proto/overloaded.hpp"
#include "proto/password.hpp"
#include "runtime/blocking.hpp"
#include "session/direct_link.hpp"
#include "session/host_session.hpp"
#include "session/relay_client.hpp"
#include "session/viewer_session.hpp"

namespace norva {

namespace {

// The bytes are overwritten in place with sodium_memzero before the clear, because clear alone
// only sets the size to zero and leaves the text in the buffer. An empty string skips the zeroing.
void wipe_text(std::string& text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

// Writes ConnectFailed with `text`, then asks for one repaint.
void report_failure(const ViewerConnectRequest& request, std::string text) {
    {
        // The status is written under the UI state's mutex, and the scope closes before the
        // repaint is asked for, so the repaint request never runs while that lock is held.
        std::lock_guard lk(request.ui_state->mu);
        request.ui_state->connect_status = ConnectStatus::failed(std::move(text));
    }
    if (request.repaint) request.repaint->request_repaint();
}

// The next payload of the handshake, waited for at most `limit`, then
// opened when a cipher is given, and decoded.
asio::awaitable<Result<SessionMessage, SessionError>> receive_step(SessionLink& link, SessionCipher* cipher,
                                                                   std::chrono::milliseconds limit,
                                                                   std::string_view awaited) {
    // The receive has three outcomes. A transport error is returned as it is. An empty value means
    // `limit` passed with nothing received. Otherwise there is a payload to open and decode.
    auto receiving = session_recv_for(link, limit);
    auto got = co_await std::move(receiving);
    if (!got) co_return Err{SessionError::transport(std::move(got).error())};
    // The time-out text names the awaited message, for example "timed out waiting for
    // AuthChallenge".
    if (!*got) co_return Err{SessionError::handshake(handshake_timeout_text(awaited))};
    Bytes payload = std::move(**got);
    // The cipher is null only for HandshakeAck, which arrives before any key exists. A sealed
    // payload that fails to open becomes a protocol error rather than a transport one.
    if (cipher) {
        auto opened = session_open(*cipher, payload);
        if (!opened) co_return Err{SessionError::protocol(std::move(opened).error())};
        payload = std::move(*opened);
    }
    auto decoded = decode_session_message(payload);
    if (!decoded) co_return Err{SessionError::protocol(std::move(decoded).error())};
    co_return std::move(*decoded);
}

// Builds the text of a handshake error for a message of the wrong kind, for example "expected
// AuthOk, got …", using the message's debug form.
std::string unexpected(std::string_view awaited, const SessionMessage& m) {
    return fmt::format("expected {}, got {}", awaited, session_message_debug(m));
}

// The answer the intent and the challenge's flags call for; a local refusal
// as the error. The unattended proof's hash runs on the blocking pool.
asio::awaitable<Result<AuthMethod, SessionError>> choose_answer(const AuthIntent& intent,
                                                                const msg::AuthChallenge& challenge) {
    using K = AuthIntent::Kind;
    if (intent.kind != K::Password) {
        if (challenge.allows_interactive_approval) co_return AuthMethod(auth::RequestApproval{});
        co_return Err{SessionError::auth_rejected(intent.kind == K::Approval ? "host does not allow interactive approval"
                                                                               : "password required by host")};
    }
    // A view of the secret's bytes as text, without a copy. It stays valid only while the intent
    // it points into is alive, which this coroutine's caller guarantees by awaiting it at once.
    const std::string_view secret(reinterpret_cast<const char*>(intent.secret.data()), intent.secret.size());
    // The unattended proof is preferred whenever the host allows it and sends a PHC prefix. The
    // temporary-password proof is used only when that path is not offered.
    if (challenge.allows_unattended_password && challenge.unattended_phc_prefix) {
        const std::string prefix = *challenge.unattended_phc_prefix;
        // `hashed` starts as a crypto error so it holds a value before the try. The awaited result
        // replaces it.
        Result<std::string, ProtocolError> hashed = Err{ProtocolError::crypto()};
        try {
            // The lambda captures `secret` and `prefix` by reference. Both stay alive because this
            // coroutine stays suspended on the await until the pool task finishes.
            auto hashing = rt::run_blocking([&] { return hash_with_phc_prefix(secret, prefix); });
            hashed = co_await std::move(hashing);
        } catch (const std::exception& e) {
            co_return Err{SessionError::handshake(fmt::format("password hashing did not complete: {}", e.what()))};
        }
        if (!hashed) co_return Err{SessionError::protocol(std::move(hashed).error())};
        auth::UnattendedPasswordProof proof{auth_proof(*hashed, challenge.challenge)};
        // The hashed password is zeroed right after the proof is computed from it and the
        // challenge, so only the proof leaves this function.
        wipe_text(*hashed);
        co_return AuthMethod(proof);
    }
    // The temporary-password proof is computed over the raw secret and the challenge, with no PHC
    // hashing.
    if (challenge.allows_temp_password) co_return AuthMethod(auth::TempPasswordProof{auth_proof(secret, challenge.challenge)});
    co_return Err{SessionError::auth_rejected("host does not accept password authentication")};
}

}  // namespace

// Zeroes a password that is still held, for example when the connection fails before from_request
// has taken it.
ViewerConnectRequest::~ViewerConnectRequest() {
    if (password) wipe_text(*password);
}

AuthIntent AuthIntent::from_request(bool ask_approval, std::optional<std::string>& password) {
    AuthIntent intent;
    if (ask_approval) {
        intent.kind = Kind::Approval;
    } else if (password && !password->empty()) {
        intent.kind = Kind::Password;
        intent.secret = SecretVec(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password->data()),
                                                           password->size()));
    }
    // This runs on every branch, Approval included, so no typed password is left in the request
    // after this call.
    if (password) wipe_text(*password);
    password.reset();
    return intent;
}

std::string handshake_timeout_text(std::string_view awaited) { return fmt::format("timed out waiting for {}", awaited); }

asio::awaitable<Result<AuthenticatedViewer, SessionError>> viewer_handshake(SessionLink link, const Identity& identity,
                                                                            AuthIntent intent, PeerId target,
                                                                            std::optional<std::string> alias,
                                                                            const Storage& storage,
                                                                            const ViewerOptions& options) {
    // Opening.
    auto keypair = ephemeral_keypair();
    // An ephemeral keypair for this handshake alone. Its secret half is moved into the X25519
    // derivation below.
    if (!keypair) co_return Err{SessionError::protocol(std::move(keypair).error())};
    Key32 client_nonce{};
    // A fresh client nonce from the OS random source. If none can be had, the handshake ends with
    // a crypto protocol error.
    if (!os_random(client_nonce)) co_return Err{SessionError::protocol(ProtocolError::crypto())};
    {
        // HandshakeInit carries the protocol version, the ephemeral X25519 key, the long-term
        // identity key and the nonce. It is sent unsealed because no shared key exists yet.
        const SessionMessage init =
            msg::HandshakeInit{SESSION_PROTOCOL_VERSION, keypair->public_key, identity.public_key(), client_nonce};
        auto body = encode_session_message(init);
        if (!body) co_return Err{SessionError::protocol(std::move(body).error())};
        auto sending = session_send(link, std::move(*body));
        auto sent = co_await std::move(sending);
        if (!sent) co_return Err{SessionError::transport(std::move(sent).error())};
    }

    // The ack is awaited for handshake_ack_wait and read with no cipher, since it carries the
    // host's half of the key exchange.
    auto ack_step = receive_step(link, nullptr, options.handshake_ack_wait, "HandshakeAck");
    auto ack_msg = co_await std::move(ack_step);
    if (!ack_msg) co_return Err{std::move(ack_msg).error()};
    msg::HandshakeAck ack;
    std::optional<SessionError> refused;
    // The host may answer with AuthRejected or Disconnect instead of an ack. Each becomes its own
    // error kind, and any other message is a handshake error naming what came.
    std::visit(Overloaded{
                   [&](msg::HandshakeAck& a) { ack = a; },
                   [&](msg::AuthRejected& r) { refused = SessionError::auth_rejected(std::move(r.reason)); },
                   [&](msg::Disconnect& d) { refused = SessionError::closed(std::move(d.reason)); },
                   [&](auto&) { refused = SessionError::handshake(unexpected("HandshakeAck", *ack_msg)); },
               },
               *ack_msg);
    if (refused) co_return Err{std::move(*refused)};

    // The host's key, checked in this order.
    if (peer_id_from_pubkey(ack.host_ed25519_pubkey) != target) {
        co_return Err{SessionError::handshake("host Ed25519 key does not derive target PeerId")};
    }
    // The check on the derived PeerId comes first, then this comparison with the key the relay
    // registered for the peer. The comparison is constant-time.
    if (!ct_equal(ack.host_ed25519_pubkey, link.peer_pubkey)) {
        co_return Err{SessionError::handshake("host Ed25519 key does not match relay-registered peer key")};
    }
    // The transcript binds both ephemeral keys and both nonces. An ack signed for another
    // handshake therefore fails verification, because this handshake's client nonce is fresh.
    const HandshakeTranscript transcript =
        build_handshake_transcript(keypair->public_key, ack.host_ephemeral_x25519, client_nonce, ack.host_nonce);
    if (auto ok = verify_signature(ack.host_ed25519_pubkey, transcript, ack.signature); !ok) {
        co_return Err{SessionError::protocol(std::move(ok).error())};
    }
    // The key is remembered only after all three checks have passed. A different key already
    // stored for this target ends with tofu_mismatch. Any other outcome is kept as the session's
    // trust state.
    auto remembered = remember_peer(storage, target, ack.host_ed25519_pubkey, std::move(alias));
    if (!remembered) co_return Err{SessionError::platform(std::move(remembered).error())};
    if (remembered->kind == RememberOutcome::Kind::KeyMismatch) co_return Err{SessionError::tofu_mismatch(target)};
    const RememberOutcome trust = *remembered;

    // Keys: every later message is sealed.
    auto shared = x25519_shared_secret(std::move(keypair->secret), ack.host_ephemeral_x25519);
    if (!shared) co_return Err{SessionError::protocol(std::move(shared).error())};
    // The cipher is held through a shared pointer so the session's tasks can use the same cipher
    // after the handshake.
    auto cipher = std::make_shared<SessionCipher>(session_cipher_new(std::move(*shared), true));

    // From here on every payload is opened with the cipher before it is decoded.
    auto challenge_step = receive_step(link, cipher.get(), options.challenge_wait, "AuthChallenge");
    auto challenge_msg = co_await std::move(challenge_step);
    if (!challenge_msg) co_return Err{std::move(challenge_msg).error()};
    msg::AuthChallenge challenge;
    // At this step only AuthRejected is accepted besides AuthChallenge. A Disconnect here falls to
    // the generic branch and is reported as unexpected.
    std::visit(Overloaded{
                   [&](msg::AuthChallenge& c) { challenge = std::move(c); },
                   [&](msg::AuthRejected& r) { refused = SessionError::auth_rejected(std::move(r.reason)); },
                   [&](auto&) { refused = SessionError::handshake(unexpected("AuthChallenge", *challenge_msg)); },
               },
               *challenge_msg);
    if (refused) co_return Err{std::move(*refused)};

    auto choosing = choose_answer(intent, challenge);
    auto method = co_await std::move(choosing);
    // The secret is zeroed right after the answer is chosen and before the error check, so a
    // refused answer does not keep it either.
    intent.secret.wipe();
    if (!method) co_return Err{std::move(method).error()};
    {
        const SessionMessage response = msg::AuthResponse{std::move(*method)};
        auto body = encode_session_message(response);
        if (!body) co_return Err{SessionError::protocol(std::move(body).error())};
        // The AuthResponse is encoded, then sealed. Only the sealed bytes go on the link.
        auto sealed = session_seal(*cipher, *body);
        if (!sealed) co_return Err{SessionError::protocol(std::move(sealed).error())};
        auto sending = session_send(link, std::move(*sealed));
        auto sent = co_await std::move(sending);
        if (!sent) co_return Err{SessionError::transport(std::move(sent).error())};
    }

    // auth_answer_wait is the longest of the three waits, because an interactive approval waits on
    // the host's user.
    auto answer_step = receive_step(link, cipher.get(), options.auth_answer_wait, "AuthOk");
    auto answer = co_await std::move(answer_step);
    if (!answer) co_return Err{std::move(answer).error()};
    std::optional<msg::AuthOk> ok;
    // `ok` is set only in the AuthOk branch, and every other branch sets `refused`. So `ok` holds
    // a value whenever the check below lets control pass.
    std::visit(Overloaded{
                   [&](msg::AuthOk& a) { ok = std::move(a); },
                   [&](msg::AuthRejected& r) { refused = SessionError::auth_rejected(std::move(r.reason)); },
                   [&](auto&) { refused = SessionError::handshake(unexpected("AuthOk", *answer)); },
               },
               *answer);
    if (refused) co_return Err{std::move(*refused)};

    AuthenticatedViewer out;
    out.link = std::move(link);
    out.cipher = std::move(cipher);
    out.access_mode = ok->access_mode;
    // Monitor names from the host pass through shown_monitors before they reach the UI.
    out.monitors = shown_monitors(std::move(ok->monitors));
    out.target = target;
    out.trust = trust;
    co_return out;
}

asio::awaitable<void> run_viewer_connection(ViewerConnectRequest request) {
    // A new identity is generated for every connection attempt. Failure is reported with the fixed
    // text for an unavailable OS random source.
    auto identity = generate_identity();
    if (!identity) {
        report_failure(request, std::string(OS_CSPRNG_UNAVAILABLE));
        co_return;
    }
    // The registration consumes its copy; the handshake needs the key.
    Identity own = identity->clone();
    // The original identity is moved into the registration, while the clone `own` signs the
    // handshake's identity field.
    auto registering = connect_and_register(request.relay, std::move(*identity), request.options.connect_limit);
    auto conn = co_await std::move(registering);
    if (!conn) {
        report_failure(request, display(conn.error()));
        co_return;
    }
    // The relay is asked to pair this connection with the target within pair_limit. A failure is
    // shown with the error's display text.
    auto pairing = request_pairing(*conn, request.target, request.options.pair_limit);
    auto ready = co_await std::move(pairing);
    if (!ready) {
        report_failure(request, display(ready.error()));
        co_return;
    }
    SessionLink link = make_session_link(std::move(*conn), *ready);
    // The result of the direct-link attempt is discarded, so a failed attempt does not stop the
    // connection. The handshake proceeds on the link as it then stands.
    auto trying = try_direct_link(link, request.options.direct_link_limit);
    (void)co_await std::move(trying);

    // The intent is built only after the network steps. Until then, the request's destructor
    // zeroes the password on every early return.
    AuthIntent intent = AuthIntent::from_request(request.ask_approval, request.password);
    auto handshaking = viewer_handshake(std::move(link), own, std::move(intent), request.target, request.alias,
                                        *request.storage, request.options);
    auto auth = co_await std::move(handshaking);
    if (!auth) {
        report_failure(request, display(auth.error()));
        co_return;
    }
    // The session runs until it ends and reports its own outcome through the UI state, so nothing
    // follows it here.
    auto running = run_viewer_session(std::move(*auth), request.ui_state, request.repaint, request.storage,
                                      std::move(request.options));
    co_await std::move(running);
}

}  // namespace norva
