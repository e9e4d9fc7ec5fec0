// Password hashes (Argon2id in PHC strings), authentication proofs and
// temporary passwords.
//
// The viewer proves knowledge of a password with HMAC-SHA-256 over a label and
// the host's 32-byte challenge. The key is the temporary password itself, or,
// for the unattended password, the full PHC string: the host keys with its
// stored string, the viewer with the one it rebuilds from the typed password
// and the host's PHC prefix (the stored string without its hash part).
//
// The two Argon2id operations take at least 19 MiB and noticeable time; run
// them on a blocking-work thread, never on an asynchronous worker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/error.hpp"
#include "runtime/result.hpp"

namespace norva {

inline constexpr size_t AUTH_CHALLENGE_LEN = 32;
inline constexpr size_t AUTH_PROOF_LEN = 32;
using AuthProof = std::array<uint8_t, AUTH_PROOF_LEN>;

// Bytes the proof's message starts with (no terminator), followed by the challenge.
inline constexpr std::string_view AUTH_PROOF_LABEL = "norva-auth-proof-v1";

inline constexpr size_t TEMP_PASSWORD_LEN = 8;
// No I, O, l, 0 or 1.
inline constexpr std::string_view TEMP_PASSWORD_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// Parameters of newly made hashes.
inline constexpr uint32_t ARGON2_NEW_M_KIB = 19456;
inline constexpr uint32_t ARGON2_NEW_T = 2;
inline constexpr uint32_t ARGON2_NEW_P = 1;
inline constexpr size_t ARGON2_NEW_SALT_LEN = 16;
inline constexpr size_t ARGON2_NEW_OUTPUT_LEN = 32;

// Most a peer's PHC prefix may ask of us (256 MiB, 16 passes, 16 lanes, 64-byte output).
inline constexpr uint32_t PEER_PHC_MAX_M_KIB = 262144;
inline constexpr uint32_t PEER_PHC_MAX_T = 16;
inline constexpr uint32_t PEER_PHC_MAX_P = 16;
inline constexpr size_t PEER_PHC_MAX_OUTPUT_LEN = 64;

// Hashes a new password: Argon2id v19, m=19456 KiB, t=2, p=1, 16 random salt
// bytes, 32-byte output, written as
// "$argon2id$v=19$m=19456,t=2,p=1$<22 salt chars>$<43 hash chars>".
// A random-source failure is PasswordHash("rng failure").
Result<std::string, ProtocolError> hash_new_password(std::string_view password);

// The PHC string without its final '$' and hash, written again from its parsed
// parts (so a string hash_new_password wrote loses exactly its last 44 chars).
// PasswordHash when the text is no PHC string or lacks salt or hash.
Result<std::string, ProtocolError> phc_prefix_from_hash(std::string_view phc);

// Rebuilds the full PHC string for `password` from a peer's prefix: Argon2id v19
// only, with the prefix's parameters (m, t, p default to 19456, 2, 1; `data` is
// associated data, `keyid` is carried) and salt. Parameters beyond the PEER_PHC_
// limits are refused before any memory is spent. For a prefix made by
// phc_prefix_from_hash of a hash_new_password string the result equals that
// string byte for byte exactly when the password is the same. The result is a
// proof key as good as the password: wipe it (sodium_memzero) once used.
Result<std::string, ProtocolError> hash_with_phc_prefix(std::string_view password, std::string_view prefix);

// HMAC-SHA-256 keyed with the secret's bytes over AUTH_PROOF_LABEL || challenge.
AuthProof auth_proof(std::string_view secret, std::span<const uint8_t, AUTH_CHALLENGE_LEN> challenge);

// True when `proof` is auth_proof(secret, challenge); compared in constant time.
[[nodiscard]] bool verify_auth_proof(std::string_view secret, std::span<const uint8_t, AUTH_CHALLENGE_LEN> challenge,
                                     std::span<const uint8_t, AUTH_PROOF_LEN> proof);

// Eight characters drawn from the system random source; Crypto when it fails.
Result<std::string, ProtocolError> generate_temp_password();

// The temporary password for the given random bytes: TEMP_PASSWORD_ALPHABET[b % 57]
// for each byte b in order.
std::string temp_password_from_bytes(std::span<const uint8_t, TEMP_PASSWORD_LEN> bytes);

}  // namespace norva
