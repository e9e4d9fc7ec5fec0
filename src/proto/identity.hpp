// Peer identity: the Ed25519 key pair an endpoint is known by, signing and
// strict verification, and the nine-digit peer ID derived from the public key.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "proto/error.hpp"
#include "proto/peer_id.hpp"
#include "runtime/result.hpp"
#include "proto/secret.hpp"

namespace norva {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
using IdentitySeed = SecretBytes<32>;

// The text a thread of work ends with when the system random source fails
// while it makes an identity or an ephemeral key. generate_identity and
// ephemeral_keypair report that failure as ProtocolError::Crypto and fail for
// no other reason, so a caller that gets their error shows this text.
inline constexpr std::string_view OS_CSPRNG_UNAVAILABLE = "OS CSPRNG unavailable";

inline constexpr uint32_t PEER_ID_MIN = 100000000;
inline constexpr uint32_t PEER_ID_MAX = 999999999;

class Identity;

// Derives the key pair from a seed. The seed is consumed: the caller's
// SecretBytes is wiped by the move, and the span overload zeroes the buffer it
// is given before returning. Cannot fail.
[[nodiscard]] Identity identity_from_secret(IdentitySeed seed);
[[nodiscard]] Identity identity_from_secret(std::span<uint8_t, 32> seed);

// An Ed25519 signing key (RFC 8032): the 32-byte secret seed and the public
// key derived from it. Move-only; the seed is wiped when the value is dropped
// or moved from. Immutable after creation, so concurrent signing through
// const references is safe.
class Identity {
public:
    Identity(Identity&&) noexcept = default;
    Identity& operator=(Identity&&) noexcept = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    const PublicKey& public_key() const noexcept { return public_key_; }
    // Only for writing the stored identity file.
    std::span<const uint8_t, 32> secret_seed() const noexcept { return seed_.span(); }

    // An explicit second copy (with its own wiped seed).
    [[nodiscard]] Identity clone() const { return Identity(seed_.clone(), public_key_); }

private:
    friend Identity identity_from_secret(IdentitySeed seed);
    Identity(IdentitySeed seed, const PublicKey& public_key) noexcept
        : seed_(std::move(seed)), public_key_(public_key) {}

    IdentitySeed seed_;
    PublicKey public_key_{};
};

// A new identity from 32 bytes of the system random source. The only failure
// is that source failing: ProtocolError::Crypto, to be shown as
// OS_CSPRNG_UNAVAILABLE. No partial identity is ever returned.
[[nodiscard]] Result<Identity, ProtocolError> generate_identity();

// Deterministic Ed25519 signature over `message` (any length). Cannot fail.
[[nodiscard]] Signature sign_message(const Identity& identity, std::span<const uint8_t> message);

// Strict Ed25519 verification. Refuses, as InvalidSignature without saying
// why: a public key or R that is not the canonical encoding of a point of the
// prime-order subgroup (so every small-order point and every point with a
// small-order component), an S that is not below the group order (top bit set
// included), and a signature for which R != [S]B - [k]A (cofactorless). The
// program verifies only the 148-byte handshake transcript; other lengths work.
[[nodiscard]] Result<void, ProtocolError> verify_signature(std::span<const uint8_t, 32> public_key,
                                                           std::span<const uint8_t> message,
                                                           std::span<const uint8_t, 64> signature);

// (first 8 bytes of SHA-256(public key), big-endian) mod 900000000 + 100000000.
[[nodiscard]] PeerId peer_id_from_pubkey(std::span<const uint8_t, 32> public_key);

// "123 456 789": three groups of three zero-padded digits. Values above the
// nine-digit range (from the network) keep their extra leading digits.
[[nodiscard]] std::string format_peer_id(uint32_t id);

// Writes format_peer_id(id) to `out`; fmt's formatter for PeerId uses it.
template <class OutputIt>
OutputIt peer_id_display(PeerId id, OutputIt out) {
    const std::string text = format_peer_id(id.value);
    return std::copy(text.begin(), text.end(), out);
}

// A peer ID as a user typed it: exactly nine ASCII digits, the first not 0,
// with spaces, tabs, line feeds, form feeds, carriage returns and '-'
// skipped wherever they stand. Anything else, non-ASCII digits and spaces
// included, gives InvalidPeerId carrying the whole input unchanged.
[[nodiscard]] Result<PeerId, ProtocolError> parse_peer_id(std::string_view text);

}  // namespace norva

// `fmt::format("{}", peer_id)` gives the display form. Width, fill and other
// format options are accepted and ignored.
template <>
struct fmt::formatter<norva::PeerId> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        return it;
    }
    template <class FormatContext>
    auto format(norva::PeerId id, FormatContext& ctx) const {
        return norva::peer_id_display(id, ctx.out());
    }
};
