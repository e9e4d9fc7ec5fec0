/*
 * Turns a SessionError into one line of display text: each kind puts a fixed phrase before the
 * payload that its accessor returns.
 */
#include "session/session_error.hpp"

#include "proto/identity.hpp"

namespace norva {

std::string display(const SessionError& e) {
    using K = SessionError::Kind;
    // Each case reads the accessor that matches the factory for that kind. Any other accessor
    // would throw std::bad_variant_access.
    switch (e.kind()) {
    case K::TofuMismatch:
        return fmt::format("TOFU public key mismatch for peer {}", e.peer_id());
    case K::AuthRejected:
        return fmt::format("authentication rejected: {}", e.text());
    case K::Handshake:
        return fmt::format("handshake failed: {}", e.text());
    case K::Protocol:
        return fmt::format("protocol error: {}", e.protocol_error());
    case K::Codec:
        return fmt::format("codec error: {}", e.codec_error());
    case K::Platform:
        return fmt::format("platform error: {}", e.platform_error());
    case K::Transport:
        return fmt::format("transport error: {}", e.client_error());
    case K::Io:
        return fmt::format("I/O error: {}", e.text());
    case K::Closed:
        return fmt::format("session closed: {}", e.text());
    }
    // Reached only for a Kind value outside the enumerators, since the switch covers all nine
    // named kinds.
    return "unknown session error";
}

}  // namespace norva
