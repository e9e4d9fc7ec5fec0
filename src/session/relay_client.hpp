// The relay client: relay address, certificate pin and TLS set-up; the
// connection with its signed registration; both sides of pairing; and the
// error type shared by the relay client and every paired link.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "session/relay_config.hpp"
#include "proto/error.hpp"
#include "proto/frame.hpp"
#include "proto/identity.hpp"
#include "proto/relay_messages.hpp"
#include "runtime/result.hpp"
#include "proto/socket_addr.hpp"
#include "proto/utf.hpp"

struct ssl_ctx_st;

namespace norva {

class FramedStream;

inline constexpr uint16_t DEFAULT_RELAY_PORT = 7070;

// SHA-256 of the relay's end-entity certificate in DER form.
using CertPin = std::array<uint8_t, 32>;

// ---------------------------------------------------------------- errors --

class ClientError {
public:
    enum class Kind : uint8_t {
        MissingPin,
        InvalidPinHex,
        InvalidServerAddress,
        Tls,
        Protocol,
        Io,
        RegistrationRejected,
        PairingFailed,
        SessionClosed,
        Disconnected,
        UnexpectedControl,
    };

    static ClientError missing_pin() { return ClientError(Kind::MissingPin); }
    static ClientError invalid_pin_hex(std::string detail) { return with_text(Kind::InvalidPinHex, std::move(detail)); }
    static ClientError invalid_server_address(std::string address) {
        return with_text(Kind::InvalidServerAddress, std::move(address));
    }
    static ClientError tls(std::string text) { return with_text(Kind::Tls, std::move(text)); }
    static ClientError protocol(ProtocolError e) {
        ClientError c(Kind::Protocol);
        c.protocol_.emplace(std::move(e));
        return c;
    }
    static ClientError io(std::string text) { return with_text(Kind::Io, std::move(text)); }
    // The relay's texts (its message, a pairing's close reason, a message it
    // sent out of turn) are kept as shown_text gives them.
    static ClientError registration_rejected(RegisterErrorCode code, std::string_view message) {
        ClientError c = with_text(Kind::RegistrationRejected, shown_text(message));
        c.register_code_ = code;
        return c;
    }
    static ClientError pairing_failed(PeerId target, PairErrorCode code, std::string_view message) {
        ClientError c = with_text(Kind::PairingFailed, shown_text(message));
        c.peer_id_ = target;
        c.pair_code_ = code;
        return c;
    }
    static ClientError session_closed(std::string_view reason) {
        return with_text(Kind::SessionClosed, shown_text(reason));
    }
    static ClientError disconnected() { return ClientError(Kind::Disconnected); }
    static ClientError unexpected_control(std::string_view text) {
        return with_text(Kind::UnexpectedControl, shown_text(text));
    }

    Kind kind() const noexcept { return kind_; }
    // The detail, address, TLS text, I/O text, relay message, reason or
    // unexpected-message text, by variant.
    const std::string& text() const noexcept { return text_; }
    // Protocol only.
    const ProtocolError& protocol_error() const { return *protocol_; }
    // RegistrationRejected only.
    RegisterErrorCode register_code() const noexcept { return register_code_; }
    // PairingFailed only.
    PeerId target() const noexcept { return peer_id_; }
    PairErrorCode pair_code() const noexcept { return pair_code_; }

    bool operator==(const ClientError&) const = default;

private:
    explicit ClientError(Kind k) : kind_(k) {}
    static ClientError with_text(Kind k, std::string t) {
        ClientError c(k);
        c.text_ = std::move(t);
        return c;
    }

    Kind kind_;
    std::string text_;
    std::optional<ProtocolError> protocol_;
    RegisterErrorCode register_code_ = RegisterErrorCode::UnsupportedVersion;
    PairErrorCode pair_code_ = PairErrorCode::TargetOffline;
    PeerId peer_id_;
};

// The display text of each variant; InvalidServerAddress with an empty
// address (no relay server configured at all) reads NO_RELAY_SERVER_TEXT.
std::string display(const ClientError& e);
inline constexpr std::string_view NO_RELAY_SERVER_TEXT = "no relay server configured (use --server or norva.toml)";
// Io with the error's display text.
ClientError client_error_from_io(IoError e);

// ------------------------------------------- address, pin and TLS set-up --

// Hexadecimal pin; tabs, line feeds, form feeds, carriage returns, spaces
// and colons anywhere are skipped. Fails only with InvalidPinHex.
Result<CertPin, ClientError> parse_cert_pin(std::string_view text);

// The relay address normalised to "host:port" (port DEFAULT_RELAY_PORT when
// none is given); surrounding white space trimmed; blank gives "". Never
// fails; a normalised address normalises to itself.
std::string parse_server_addr(std::string_view text);


// The name the TLS client connects to: a DNS name (sent as SNI) or an IP
// address (not sent).
struct TlsServerName {
    enum class Kind : uint8_t { Dns, Ip };
    Kind kind = Kind::Dns;
    std::string dns;          // Dns: the name without a trailing dot
    asio::ip::address ip;     // Ip

    bool operator==(const TlsServerName&) const = default;
};

// From a normalised address; fails only with InvalidServerAddress carrying
// the whole address.
Result<TlsServerName, ClientError> tls_server_name(std::string_view address);

// The relay certificate check: the pin alone decides. No chain, name,
// validity period or revocation is examined; the handshake signatures are
// still checked by OpenSSL, so the relay must hold the pinned key.
struct PinnedOrDevCertVerifier {
    enum class Verdict : uint8_t { Accepted, BadSignature, UnknownIssuer };

    std::optional<CertPin> expected_sha256;
    bool allow_insecure_dev = false;

    // With a pin: SHA-256 of the end-entity certificate's DER compared with
    // it in constant time (mismatch: BadSignature). Without: Accepted only
    // with allow_insecure_dev (else UnknownIssuer).
    Verdict verify_server_cert(std::span<const uint8_t> end_entity_der) const;
};

std::string pinned_or_dev_cert_verifier_debug(const PinnedOrDevCertVerifier& v);

// The TLS client configuration of one connection attempt: an OpenSSL
// context (TLS 1.2 and 1.3, 1.3 preferred; default cipher suites and
// groups; no session cache, no ALPN, no client certificate) whose
// certificate check is the verifier's.
class TlsClientConfig {
public:
    explicit TlsClientConfig(ssl_ctx_st* ctx, PinnedOrDevCertVerifier verifier);
    ~TlsClientConfig();
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;

    ssl_ctx_st* native_handle() const noexcept { return ctx_; }
    const PinnedOrDevCertVerifier& verifier() const noexcept { return verifier_; }

private:
    ssl_ctx_st* ctx_;
    PinnedOrDevCertVerifier verifier_;
};

// Fails only with Tls.
Result<std::shared_ptr<const TlsClientConfig>, ClientError> relay_tls_config(std::optional<CertPin> pin,
                                                                              bool allow_insecure_dev);

// ------------------------------------------- connection and registration --

inline constexpr std::string_view REGISTER_LABEL = "norva-register-v1";
using RegistrationStatement = std::array<uint8_t, 53>;

// REGISTER_LABEL, the challenge nonce, the peer ID as u32 big-endian.
RegistrationStatement registration_statement(const Key32& nonce, PeerId peer_id);

// A registered relay connection, owned by one task at a time. Dropping it
// closes the connection.
struct RelayConnection {
    std::shared_ptr<FramedStream> stream;  // TLS; one RelayMessage per frame
    std::optional<SocketAddr> local_addr;  // local end of the TCP connection
    PeerId peer_id;                        // as the relay confirmed it

    RelayConnection() = default;
    RelayConnection(RelayConnection&&) noexcept = default;
    RelayConnection& operator=(RelayConnection&&) noexcept = default;
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;
};

// A TLS connection to the relay before registration.
struct RelayStream {
    std::shared_ptr<FramedStream> stream;
    std::optional<SocketAddr> local_addr;
};

// Preparation, name resolution (on asio's resolver thread, never on a
// worker), TCP connect (Nagle off, keep-alive on) and the TLS handshake.
// Errors: InvalidServerAddress for a blank server first, then MissingPin,
// InvalidPinHex, InvalidServerAddress (all before any socket), Io, Tls.
asio::awaitable<Result<RelayStream, ClientError>> open_relay_stream(const RelayConfig& config);

// How long the whole connection and registration may take, name lookup
// included, before the attempt fails with relay_connect_timed_out().
inline constexpr std::chrono::milliseconds RELAY_CONNECT_LIMIT{30000};
inline constexpr std::string_view RELAY_CONNECT_TIMEOUT_TEXT = "timed out connecting to the relay";
// Io with RELAY_CONNECT_TIMEOUT_TEXT.
ClientError relay_connect_timed_out();

// open_relay_stream, then the registration, all within `limit`; a relay
// that goes silent at any step fails the attempt with
// relay_connect_timed_out() and the connection is closed. The identity's
// secret is wiped when the operation ends, whatever the outcome.
asio::awaitable<Result<RelayConnection, ClientError>> connect_and_register(
    const RelayConfig& config, Identity identity, std::chrono::milliseconds limit = RELAY_CONNECT_LIMIT);

// How long the viewer waits for the relay's answer to its PairRequest before
// the attempt fails with relay_pair_timed_out().
inline constexpr std::chrono::milliseconds RELAY_PAIR_LIMIT{30000};
inline constexpr std::string_view RELAY_PAIR_TIMEOUT_TEXT = "timed out waiting for the relay to pair";
// Io with RELAY_PAIR_TIMEOUT_TEXT.
ClientError relay_pair_timed_out();

// Viewer: asks the relay to pair with `target`; answers pings meanwhile. A
// relay that has not paired or refused within `limit` (pings or not) fails
// the request with relay_pair_timed_out(); the connection is then out of
// step and is dropped by the caller.
asio::awaitable<Result<relay::PairReady, ClientError>> request_pairing(
    RelayConnection& conn, PeerId target, std::chrono::milliseconds limit = RELAY_PAIR_LIMIT);

// Host: waits for a viewer; answers pings, ignores PairClosed and Pong.
asio::awaitable<Result<relay::PairReady, ClientError>> wait_for_pairing(RelayConnection& conn);

// One relay message per frame on a framed connection.
asio::awaitable<Result<RelayMessage, ProtocolError>> read_relay_message(FramedStream& stream);
asio::awaitable<VoidResult> write_relay_message(FramedStream& stream, const RelayMessage& msg);

}  // namespace norva
