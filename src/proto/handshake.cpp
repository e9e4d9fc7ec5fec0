#include "proto/handshake.hpp"

#include <cstring>

#include <sodium/crypto_hash_sha256.h>
#include <sodium/crypto_scalarmult_curve25519.h>
#include <sodium/utils.h>

#include "proto/os_random.hpp"

namespace norva {

static_assert(HANDSHAKE_LABEL.size() == 18);
static_assert(SESSION_KEY_LABEL_I2R.size() == 29 && SESSION_KEY_LABEL_R2I.size() == 29);
static_assert(crypto_scalarmult_curve25519_BYTES == 32 && crypto_scalarmult_curve25519_SCALARBYTES == 32);

Result<EphemeralKeyPair, ProtocolError> ephemeral_keypair() {
    EphemeralKeyPair kp;
    if (!os_random(kp.secret.span())) return Err{ProtocolError::crypto()};
    if (!ensure_sodium()) return Err{ProtocolError::crypto()};
    // Clamps a copy of the secret; a clamped scalar never gives zero here.
    if (crypto_scalarmult_curve25519_base(kp.public_key.data(), kp.secret.data()) != 0) {
        return Err{ProtocolError::crypto()};
    }
    return kp;
}

Result<SharedSecret, ProtocolError> x25519_shared_secret(SecretBytes<32> own_secret,
                                                         std::span<const uint8_t, 32> peer_public) {
    if (!ensure_sodium()) return Err{ProtocolError::crypto()};
    SharedSecret shared;
    // libsodium clamps a copy of the scalar, masks the top bit of the peer's
    // u-coordinate and refuses some small-order inputs itself; the zero check
    // below is ours so that the result does not depend on how it was built.
    const int rc = crypto_scalarmult_curve25519(shared.data(), own_secret.data(), peer_public.data());
    own_secret.wipe();
    if (rc != 0 || sodium_is_zero(shared.data(), shared.size())) return Err{ProtocolError::crypto()};
    return shared;
}

HandshakeTranscript build_handshake_transcript(std::span<const uint8_t, 32> viewer_ephemeral_x25519,
                                               std::span<const uint8_t, 32> host_ephemeral_x25519,
                                               std::span<const uint8_t, 32> client_nonce,
                                               std::span<const uint8_t, 32> host_nonce) {
    HandshakeTranscript t{};  // bytes 18 and 19 stay zero
    std::memcpy(t.data(), HANDSHAKE_LABEL.data(), HANDSHAKE_LABEL.size());
    std::memcpy(t.data() + 20, viewer_ephemeral_x25519.data(), 32);
    std::memcpy(t.data() + 52, host_ephemeral_x25519.data(), 32);
    std::memcpy(t.data() + 84, client_nonce.data(), 32);
    std::memcpy(t.data() + 116, host_nonce.data(), 32);
    return t;
}

SessionKey derive_session_key(std::string_view label, const SharedSecret& shared_secret) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    crypto_hash_sha256_update(&state, shared_secret.data(), shared_secret.size());
    SessionKey key;
    crypto_hash_sha256_final(&state, key.data());
    sodium_memzero(&state, sizeof state);
    return key;
}

}  // namespace norva
