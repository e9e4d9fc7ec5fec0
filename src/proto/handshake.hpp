// Handshake primitives: ephemeral X25519 keys and their exchange, the signed
// handshake transcript and the derivation of the two session keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/error.hpp"
#include "runtime/result.hpp"
#include "proto/secret.hpp"

namespace norva {

inline constexpr std::string_view HANDSHAKE_LABEL = "norva-handshake-v1";
inline constexpr size_t HANDSHAKE_TRANSCRIPT_LEN = 148;

// label (18) | 00 00 | viewer ephemeral | host ephemeral | client nonce | host nonce
using HandshakeTranscript = std::array<uint8_t, HANDSHAKE_TRANSCRIPT_LEN>;

inline constexpr std::string_view SESSION_KEY_LABEL_I2R = "norva-session-v1-init-to-resp";
inline constexpr std::string_view SESSION_KEY_LABEL_R2I = "norva-session-v1-resp-to-init";

using X25519PublicKey = std::array<uint8_t, 32>;
using SharedSecret = SecretBytes<32>;
using SessionKey = SecretBytes<32>;

// One side's key pair for one exchange. `secret` holds the random bytes as
// drawn; they are clamped (RFC 7748) only when used.
struct EphemeralKeyPair {
    SecretBytes<32> secret;
    X25519PublicKey public_key{};  // X25519(secret, 9)
};

// A fresh key pair from 32 bytes of the system random source. The only
// failure is that source failing: ProtocolError::Crypto, to be shown as
// OS_CSPRNG_UNAVAILABLE (proto/identity.hpp).
[[nodiscard]] Result<EphemeralKeyPair, ProtocolError> ephemeral_keypair();

// X25519 of the own secret (consumed and wiped) and the peer's public key
// (bit 7 of byte 31 ignored, not otherwise validated). An all-zero result,
// which every small-order peer key gives, is ProtocolError::Crypto.
[[nodiscard]] Result<SharedSecret, ProtocolError> x25519_shared_secret(
    SecretBytes<32> own_secret, std::span<const uint8_t, 32> peer_public);

// The 148 bytes the host signs and the viewer verifies; both sides build it
// from the same four values.
[[nodiscard]] HandshakeTranscript build_handshake_transcript(std::span<const uint8_t, 32> viewer_ephemeral_x25519,
                                                             std::span<const uint8_t, 32> host_ephemeral_x25519,
                                                             std::span<const uint8_t, 32> client_nonce,
                                                             std::span<const uint8_t, 32> host_nonce);

// SHA-256(label || shared secret).
[[nodiscard]] SessionKey derive_session_key(std::string_view label, const SharedSecret& shared_secret);

}  // namespace norva
