// A viewer for host-session tests, built on the protocol core: it speaks
// the handshake as initiator, seals and opens like a real viewer, and lets
// the test send anything at any step.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "proto/cipher.hpp"
#include "proto/handshake.hpp"
#include "proto/identity.hpp"
#include "proto/os_random.hpp"
#include "proto/session_messages.hpp"
#include "session/session_link.hpp"

namespace norva::test {

// Two ends of a direct link on loopback (Nagle off), session 77: the host's
// end with the viewer's key as the relay registered it, and the viewer's.
inline std::pair<SessionLink, SessionLink> loopback_links(asio::io_context& ctx, const PublicKey& host_key,
                                                          const PublicKey& viewer_registered) {
    using asio::ip::tcp;
    tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket a(ctx), b(ctx);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    SessionLink host, viewer;
    host.direct_stream = FramedStream::start(std::move(a));
    viewer.direct_stream = FramedStream::start(std::move(b));
    host.session_id = viewer.session_id = 77;
    host.peer_id = peer_id_from_pubkey(viewer_registered);
    host.peer_pubkey = viewer_registered;
    viewer.peer_id = peer_id_from_pubkey(host_key);
    viewer.peer_pubkey = host_key;
    return {std::move(host), std::move(viewer)};
}

// What one receive brought: a message, the end of the link, or nothing in time.
struct Received {
    std::optional<SessionMessage> msg;
    std::optional<ClientError> error;  // the link ended
    std::optional<ProtocolError> bad;  // a payload that did not open or decode

    template <class M>
    const M* as() const {
        return msg ? std::get_if<M>(&*msg) : nullptr;
    }
    std::string describe() const {
        if (msg) return session_message_debug(*msg);
        if (error) return "link ended: " + display(*error);
        if (bad) return "bad payload: " + display(*bad);
        return "nothing";
    }
};

class ScriptedViewer {
public:
    ScriptedViewer(SessionLink link, const Identity& identity) : link_(std::move(link)), identity_(identity.clone()) {}

    SessionLink& link() { return link_; }
    const Identity& identity() const { return identity_; }

    // The HandshakeInit a real viewer sends, with a fresh ephemeral key.
    msg::HandshakeInit make_init() {
        auto eph = ephemeral_keypair();
        eph_.emplace(std::move(*eph));
        msg::HandshakeInit init;
        init.protocol_version = 1;
        init.viewer_ephemeral_x25519 = eph_->public_key;
        init.viewer_ed25519_pubkey = identity_.public_key();
        (void)os_random(init.client_nonce);
        nonce_ = init.client_nonce;
        return init;
    }

    asio::awaitable<bool> send_plain(const SessionMessage& m) {
        auto body = encode_session_message(m);
        if (!body) co_return false;
        auto sending = session_send(link_, std::move(*body));
        co_return (co_await std::move(sending)).has_value();
    }
    asio::awaitable<bool> send_raw(Bytes payload) {
        auto sending = session_send(link_, std::move(payload));
        co_return (co_await std::move(sending)).has_value();
    }

    asio::awaitable<Received> recv_plain(std::chrono::milliseconds limit) {
        auto receiving = session_recv_for(link_, limit);
        auto got = co_await std::move(receiving);
        Received r;
        if (!got) {
            r.error = std::move(got).error();
        } else if (*got) {
            auto m = decode_session_message(**got);
            if (m) r.msg = std::move(*m);
            else r.bad = std::move(m).error();
        }
        co_return r;
    }

    // Init, Ack, the host's signature checked against `host_key`, keys made.
    // Gives what went wrong, or nothing.
    asio::awaitable<std::optional<std::string>> handshake(const PublicKey& host_key) {
        const SessionMessage init = make_init();
        auto sending = send_plain(init);
        if (!co_await std::move(sending)) co_return "HandshakeInit not sent";
        auto receiving = recv_plain(std::chrono::seconds(20));
        Received r = co_await std::move(receiving);
        const auto* ack = r.as<msg::HandshakeAck>();
        if (!ack) co_return "no HandshakeAck: " + r.describe();
        if (ack->host_ed25519_pubkey != host_key) co_return "wrong host key";
        const auto transcript =
            build_handshake_transcript(eph_->public_key, ack->host_ephemeral_x25519, nonce_, ack->host_nonce);
        if (!verify_signature(host_key, transcript, ack->signature)) co_return "bad signature";
        auto shared = x25519_shared_secret(std::move(eph_->secret), ack->host_ephemeral_x25519);
        if (!shared) co_return "no shared secret";
        cipher_.emplace(session_cipher_new(std::move(*shared), true));
        co_return std::nullopt;
    }

    asio::awaitable<bool> send(const SessionMessage& m) {
        auto body = encode_session_message(m);
        if (!body) co_return false;
        auto sealed = session_seal(*cipher_, *body);
        if (!sealed) co_return false;
        auto sending = session_send(link_, std::move(*sealed));
        co_return (co_await std::move(sending)).has_value();
    }

    // The next sealed message.
    asio::awaitable<Received> recv(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto receiving = session_recv_for(link_, limit);
        auto got = co_await std::move(receiving);
        Received r;
        if (!got) {
            r.error = std::move(got).error();
            co_return r;
        }
        if (!*got) co_return r;
        auto plain = session_open(*cipher_, **got);
        if (!plain) {
            r.bad = std::move(plain).error();
            co_return r;
        }
        auto m = decode_session_message(*plain);
        if (m) r.msg = std::move(*m);
        else r.bad = std::move(m).error();
        co_return r;
    }

    // Sealed messages until one of type M (others are skipped), the link
    // ends, or `limit` passes.
    template <class M>
    asio::awaitable<std::optional<M>> recv_until(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) co_return std::nullopt;
            auto receiving = recv(left);
            Received r = co_await std::move(receiving);
            if (!r.msg) co_return std::nullopt;
            if (auto* m = std::get_if<M>(&*r.msg)) co_return std::move(*m);
        }
    }

    SessionCipher& cipher() { return *cipher_; }

private:
    SessionLink link_;
    Identity identity_;
    std::optional<EphemeralKeyPair> eph_;
    Key32 nonce_{};
    std::optional<SessionCipher> cipher_;
};

}  // namespace norva::test
