/*
 * Checks the handshake's key-agreement pieces against fixed vectors and against each other.
 * x25519_shared_secret is tested against published X25519 vectors and a list of peer keys it must
 * refuse. ephemeral_keypair is tested for agreement between two parties and for failure of the
 * random source, and the transcript for its byte layout and the signature over it. Session keys
 * are checked against an independent OpenSSL SHA-256. Secrets are SecretBytes passed by move, so a
 * secret needed twice is cloned first, or a fresh key pair is made.
 */
#include "proto/handshake.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "proto/crypto_oracle.hpp"
#include "proto/identity.hpp"
#include "proto/os_random_testing.hpp"

namespace norva {
namespace {

using test::unhex_array;

// Builds a 32-byte secret from 64 hex digits; the fixed-extent span requires the unhexed array to
// be exactly 32 bytes.
SecretBytes<32> secret_from_hex(const char* hex) { return SecretBytes<32>(std::span<const uint8_t, 32>(unhex_array<32>(hex))); }

// The first byte is 9 and the other 31 are zero, which is u = 9 little-endian, the X25519 base
// point; multiplying a secret by it gives that secret's public key.
const std::array<uint8_t, 32> BASE_POINT_U = {9};

// Each row is a scalar, a peer u and the expected output. The two bit-255 rows share a scalar and
// an output, so the top bit of u has to be ignored. The last two rows show both parties reaching
// the same value from each other's public keys.
TEST(Handshake, X25519Rfc7748Vectors) {
    struct Case {
        const char* name;
        const char* scalar;
        const char* u;
        const char* out;
    };
    const Case cases[] = {
        {"5.2 first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"5.2 second (u with bit 255 set)", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        {"5.2 second (bit 255 cleared)", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a413",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        {"6.1 Alice public", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"6.1 Bob public", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
        {"6.1 Alice shared", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"6.1 Bob shared", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The secret is moved into the call below, so a fresh SecretBytes is built on each pass.
        SecretBytes<32> own = secret_from_hex(c.scalar);
        auto shared = x25519_shared_secret(std::move(own), unhex_array<32>(c.u));
        ASSERT_TRUE(shared.has_value());
        EXPECT_TRUE(std::ranges::equal(shared->span(), unhex_array<32>(c.out)));
    }
}

// Every listed peer u must yield ProtocolError::crypto() instead of a shared value, whatever the
// local secret is.
TEST(Handshake, X25519RefusesSmallOrderPeerKeys) {
    const char* peers[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // u = 0
        "0100000000000000000000000000000000000000000000000000000000000000",  // u = 1
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // u = p, i.e. 0
        "0000000000000000000000000000000000000000000000000000000000000080",  // 0 with bit 255 set
    };
    for (const char* peer : peers) {
        SCOPED_TRACE(peer);
        // A new key pair for each row, because its secret is moved into x25519_shared_secret and
        // cannot be used again.
        auto kp = ephemeral_keypair();
        ASSERT_TRUE(kp.has_value());
        auto r = x25519_shared_secret(std::move(kp->secret), unhex_array<32>(peer));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), ProtocolError::crypto());
    }
}

TEST(Handshake, EphemeralKeyPairsAgree) {
    auto viewer = ephemeral_keypair();
    auto host = ephemeral_keypair();
    ASSERT_TRUE(viewer.has_value() && host.has_value());
    // Two independent draws from the random source must not produce the same public key.
    EXPECT_NE(viewer->public_key, host->public_key);

    // The public key is X25519(secret, 9), the function checked against the RFC above.
    auto pub = x25519_shared_secret(viewer->secret.clone(), BASE_POINT_U);
    ASSERT_TRUE(pub.has_value());
    EXPECT_TRUE(std::ranges::equal(pub->span(), viewer->public_key));

    // Each side combines its own secret with the other's public key, and the two results must
    // match byte for byte. These are the last uses of the secrets, so they are moved rather than
    // cloned.
    auto a = x25519_shared_secret(std::move(viewer->secret), host->public_key);
    auto b = x25519_shared_secret(std::move(host->secret), viewer->public_key);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_TRUE(std::ranges::equal(a->span(), b->span()));
}

TEST(Handshake, EphemeralKeyPairReportsRandomSourceFailure) {
    // While this object is in scope the OS random source fails, and ephemeral_keypair has to
    // report that failure as a crypto error.
    ScopedRandomFailure fail;
    auto kp = ephemeral_keypair();
    ASSERT_FALSE(kp.has_value());
    EXPECT_EQ(kp.error(), ProtocolError::crypto());
}

TEST(Handshake, TranscriptLayoutAndSignature) {
    // Part p byte i is 0x10*(p+1)+i, so part 0 starts at 0x10 and part 1 at 0x20. Every pair of
    // parts differs at each position, so swapping any two parts changes the transcript.
    std::array<std::array<uint8_t, 32>, 4> parts{};
    for (size_t p = 0; p < parts.size(); ++p)
        for (size_t i = 0; i < 32; ++i) parts[p][i] = static_cast<uint8_t>(0x10 * (p + 1) + i);

    const HandshakeTranscript t = build_handshake_transcript(parts[0], parts[1], parts[2], parts[3]);

    // The expected layout is the 18-byte label, two zero bytes, then the four parts in argument
    // order: 18 + 2 + 4*32 = 148 bytes.
    std::vector<uint8_t> expected;
    const std::string label = "norva-handshake-v1";
    expected.insert(expected.end(), label.begin(), label.end());
    expected.push_back(0);
    expected.push_back(0);
    for (const auto& p : parts) expected.insert(expected.end(), p.begin(), p.end());
    ASSERT_EQ(expected.size(), 148u);
    EXPECT_TRUE(std::ranges::equal(t, expected));
    // Rebuilding from the same inputs gives equal bytes, which is what lets the viewer's rebuilt
    // transcript match what the host signed.
    EXPECT_EQ(build_handshake_transcript(parts[0], parts[1], parts[2], parts[3]), t);

    // The host signs what the viewer rebuilds and verifies.
    auto host = generate_identity();
    ASSERT_TRUE(host.has_value());
    const Signature sig = sign_message(*host, t);
    EXPECT_TRUE(verify_signature(host->public_key(), t, sig).has_value());
    // Swapping the first two parts keeps the same bytes but in a different order. The signature
    // must then fail, so the transcript fixes which value sits in which slot.
    const HandshakeTranscript swapped = build_handshake_transcript(parts[1], parts[0], parts[2], parts[3]);
    EXPECT_FALSE(verify_signature(host->public_key(), swapped, sig).has_value());
}

TEST(Handshake, DeriveSessionKeyIsSha256OfLabelThenSecret) {
    SharedSecret ss;
    for (size_t i = 0; i < ss.size(); ++i) ss[i] = static_cast<uint8_t>(0xC0 + i);
    // Both directional labels are checked. Each derived key is compared with an OpenSSL SHA-256
    // over the label's bytes followed by the 32 secret bytes 0xC0 through 0xDF.
    for (std::string_view label : {SESSION_KEY_LABEL_I2R, SESSION_KEY_LABEL_R2I}) {
        SCOPED_TRACE(std::string(label));
        const auto expected = test::openssl_sha256({test::as_bytes(label), ss.span()});
        EXPECT_TRUE(std::ranges::equal(derive_session_key(label, ss).span(), expected));
    }
    // The label strings are pinned because changing either one changes every key derived from it.
    EXPECT_EQ(SESSION_KEY_LABEL_I2R, "norva-session-v1-init-to-resp");
    EXPECT_EQ(SESSION_KEY_LABEL_R2I, "norva-session-v1-resp-to-init");
}

}  // namespace
}  // namespace norva
