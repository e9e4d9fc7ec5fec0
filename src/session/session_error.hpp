// The error of a host session and of a viewer connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/error.hpp"
#include "proto/error.hpp"
#include "proto/peer_id.hpp"
#include "proto/utf.hpp"
#include "session/codec.hpp"
#include "session/relay_client.hpp"

namespace norva {

class SessionError {
public:
    enum class Kind : uint8_t { TofuMismatch, AuthRejected, Handshake, Protocol, Codec, Platform, Transport, Io, Closed };

    // The texts of AuthRejected, Handshake and Closed may be the peer's (its
    // reason, or a message it sent out of turn): they are kept as shown_text
    // gives them.
    static SessionError tofu_mismatch(PeerId peer) { return SessionError(Kind::TofuMismatch, peer); }
    static SessionError auth_rejected(std::string_view reason) {
        return SessionError(Kind::AuthRejected, shown_text(reason));
    }
    static SessionError handshake(std::string_view text) { return SessionError(Kind::Handshake, shown_text(text)); }
    static SessionError protocol(ProtocolError e) { return SessionError(Kind::Protocol, std::move(e)); }
    static SessionError codec(CodecError e) { return SessionError(Kind::Codec, std::move(e)); }
    static SessionError platform(PlatformError e) { return SessionError(Kind::Platform, std::move(e)); }
    static SessionError transport(ClientError e) { return SessionError(Kind::Transport, std::move(e)); }
    static SessionError io(std::string text) { return SessionError(Kind::Io, std::move(text)); }
    static SessionError closed(std::string_view reason) { return SessionError(Kind::Closed, shown_text(reason)); }

    Kind kind() const noexcept { return kind_; }
    // AuthRejected, Handshake, Io and Closed: the text.
    const std::string& text() const { return std::get<std::string>(payload_); }
    PeerId peer_id() const { return std::get<PeerId>(payload_); }
    const ProtocolError& protocol_error() const { return std::get<ProtocolError>(payload_); }
    const CodecError& codec_error() const { return std::get<CodecError>(payload_); }
    const PlatformError& platform_error() const { return std::get<PlatformError>(payload_); }
    const ClientError& client_error() const { return std::get<ClientError>(payload_); }

    bool operator==(const SessionError&) const = default;

private:
    using Payload = std::variant<std::string, PeerId, ProtocolError, CodecError, PlatformError, ClientError>;
    SessionError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

    Kind kind_;
    Payload payload_;
};

// "authentication rejected: {}", "handshake failed: {}", ... with the inner
// value's own display text.
std::string display(const SessionError& e);

}  // namespace norva
