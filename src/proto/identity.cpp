#include "proto/identity.hpp"

#include <cstring>

#include <sodium/crypto_core_ed25519.h>
#include <sodium/crypto_hash_sha256.h>
#include <sodium/crypto_sign_ed25519.h>
#include <sodium/utils.h>

#include "proto/os_random.hpp"

namespace norva {

namespace {

// The primitives used by the operations that cannot fail (SHA-256, SHA-512,
// Ed25519 keys and signing) have no runtime-selected implementation in
// libsodium, so they work even if initialisation failed; we still run it first.
void init_sodium_best_effort() noexcept { (void)ensure_sodium(); }

// S must be below the group order L; reducing it mod L must change nothing.
bool scalar_is_canonical(const uint8_t* s) noexcept {
    if (s[31] & 0x80) return false;
    uint8_t wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
    std::memcpy(wide, s, crypto_core_ed25519_SCALARBYTES);
    uint8_t reduced[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    return std::memcmp(reduced, s, sizeof reduced) == 0;
}

bool is_space_or_hyphen(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-';
}

}  // namespace

Result<Identity, ProtocolError> generate_identity() {
    IdentitySeed seed;
    if (!os_random(seed.span())) return Err{ProtocolError::crypto()};
    return identity_from_secret(std::move(seed));
}

Identity identity_from_secret(IdentitySeed seed) {
    static_assert(crypto_sign_ed25519_SEEDBYTES == 32 && crypto_sign_ed25519_PUBLICKEYBYTES == 32);
    init_sodium_best_effort();
    PublicKey public_key{};
    SecretBytes<crypto_sign_ed25519_SECRETKEYBYTES> expanded;  // seed || public key
    crypto_sign_ed25519_seed_keypair(public_key.data(), expanded.data(), seed.data());
    return Identity(std::move(seed), public_key);
}

Identity identity_from_secret(std::span<uint8_t, 32> seed) {
    IdentitySeed owned{std::span<const uint8_t, 32>(seed)};
    sodium_memzero(seed.data(), seed.size());
    return identity_from_secret(std::move(owned));
}

Signature sign_message(const Identity& identity, std::span<const uint8_t> message) {
    init_sodium_best_effort();
    // libsodium signs with seed || public key and wipes the expanded secret
    // (scalar and nonce prefix) it derives from it.
    SecretBytes<crypto_sign_ed25519_SECRETKEYBYTES> secret_key;
    std::memcpy(secret_key.data(), identity.secret_seed().data(), 32);
    std::memcpy(secret_key.data() + 32, identity.public_key().data(), 32);
    Signature sig{};
    crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret_key.data());
    return sig;
}

Result<void, ProtocolError> verify_signature(std::span<const uint8_t, 32> public_key,
                                             std::span<const uint8_t> message,
                                             std::span<const uint8_t, 64> signature) {
    static_assert(crypto_sign_ed25519_BYTES == 64);
    const auto invalid = [] { return Err{ProtocolError::invalid_signature()}; };
    if (!ensure_sodium()) return invalid();

    const uint8_t* r = signature.data();
    const uint8_t* s = signature.data() + 32;
    // These checks are made here rather than left to the library's verifier,
    // whose strictness depends on its version and build options.
    // A: canonical encoding of a curve point, not of small order, and in the
    // prime-order subgroup (is_valid_point checks all of these).
    if (crypto_core_ed25519_is_valid_point(public_key.data()) != 1) return invalid();
    if (!scalar_is_canonical(s)) return invalid();
    // R: the same conditions.
    if (crypto_core_ed25519_is_valid_point(r) != 1) return invalid();
    // R == [S]B - [k]A with k = SHA-512(R || A || M) mod L, compared in constant time.
    if (crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                            public_key.data()) != 0) {
        return invalid();
    }
    return Ok{};
}

PeerId peer_id_from_pubkey(std::span<const uint8_t, 32> public_key) {
    init_sodium_best_effort();
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, public_key.data(), public_key.size());
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
    return PeerId{static_cast<uint32_t>(v % 900000000u) + PEER_ID_MIN};
}

std::string format_peer_id(uint32_t id) {
    return fmt::format("{:03} {:03} {:03}", id / 1000000, id / 1000 % 1000, id % 1000);
}

Result<PeerId, ProtocolError> parse_peer_id(std::string_view text) {
    const auto invalid = [&] { return Err{ProtocolError::invalid_peer_id(std::string(text))}; };
    uint32_t value = 0;
    int digits = 0;
    // Byte by byte: every byte of a non-ASCII character is >= 0x80 and fails
    // like the character itself would.
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (++digits > 9) return invalid();
            value = value * 10 + static_cast<uint32_t>(c - '0');
        } else if (!is_space_or_hyphen(c)) {
            return invalid();
        }
    }
    if (digits != 9 || value < PEER_ID_MIN) return invalid();
    return PeerId{value};
}

}  // namespace norva
