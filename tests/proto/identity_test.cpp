/*
 * Tests the Ed25519 identity layer: building an identity from a seed or from the OS random source,
 * signing, strict verification, and the nine-digit peer id derived from a public key, with its
 * formatting and parsing. Results are checked against published vectors, against OpenSSL, and
 * against libsodium. libsodium is also called directly to forge signatures that pass the plain
 * verification equation, which only a strict verifier refuses. ScopedRandomFailure makes the
 * random source fail inside its scope to reach the error paths.
 */
#include "proto/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <sodium/crypto_core_ed25519.h>
#include <sodium/crypto_hash_sha512.h>

#include "proto/crypto_oracle.hpp"
#include "proto/os_random.hpp"
#include "proto/os_random_testing.hpp"

namespace norva {
namespace {

using test::unhex;
using test::all_zero;
using test::unhex_array;

// A fixed 148-byte message, the same length as a handshake transcript. Byte i is (i*7+3) mod 256
// through the uint8_t cast, so neighbouring bytes always differ by 7 mod 256.
std::array<uint8_t, 148> sample_transcript() {
    std::array<uint8_t, 148> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i * 7 + 3);
    return t;
}

TEST(Identity, Rfc8032Vectors) {
    struct Case {
        const char* name;
        const char* seed;
        const char* public_key;
        const char* message;
        const char* signature;
    };
    const Case cases[] = {
        {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
         "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
         "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seed = unhex_array<32>(c.seed);
        const auto message = unhex(c.message);
        // identity_from_secret takes a mutable span and consumes the seed. The buffer must be
        // zeroed afterwards, while secret_seed() still returns the original value.
        const Identity id = identity_from_secret(std::span<uint8_t, 32>(seed));
        EXPECT_TRUE(all_zero(seed)) << "the seed buffer handed over is wiped";
        EXPECT_EQ(id.public_key(), unhex_array<32>(c.public_key));
        EXPECT_TRUE(std::ranges::equal(id.secret_seed(), unhex_array<32>(c.seed)));

        // Ed25519 signing uses no random input, so the signature must equal the vector exactly and
        // come out the same on a second call.
        const Signature sig = sign_message(id, message);
        EXPECT_EQ(sig, unhex_array<64>(c.signature));
        EXPECT_EQ(sign_message(id, message), sig) << "signing is deterministic";
        EXPECT_TRUE(verify_signature(id.public_key(), message, sig).has_value());

        // clone() gives a separate Identity that must produce the same key and signature.
        const Identity copy = id.clone();
        EXPECT_EQ(copy.public_key(), id.public_key());
        EXPECT_EQ(sign_message(copy, message), sig);
    }
}

TEST(Identity, AgreesWithOpenSslEd25519) {
    auto made = generate_identity();
    ASSERT_TRUE(made.has_value());
    const Identity& id = *made;
    const auto transcript = sample_transcript();

    // OpenSSL derives the key pair and signs from the same seed. Matching both the public key and
    // the signature shows the two implementations agree on seed expansion and on signing.
    const auto ref = test::openssl_ed25519_sign(id.secret_seed(), transcript);
    EXPECT_EQ(ref.public_key, id.public_key());
    EXPECT_EQ(ref.signature, sign_message(id, transcript));
    EXPECT_TRUE(verify_signature(ref.public_key, transcript, ref.signature).has_value());
}

TEST(Identity, GenerateIdentityReportsRandomSourceFailure) {
    {
        ScopedRandomFailure fail;
        auto r = generate_identity();
        ASSERT_FALSE(r.has_value());
        // Only the error kind is compared here, not the whole error value.
        EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Crypto);
    }
    EXPECT_EQ(OS_CSPRNG_UNAVAILABLE, "OS CSPRNG unavailable");

    // Once the failure scope has ended, generation works again. Two fresh identities must differ,
    // and a seed must not be all zero.
    auto a = generate_identity();
    auto b = generate_identity();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->public_key(), b->public_key());
    EXPECT_FALSE(all_zero(a->secret_seed()));
}

// Each row is a signature over the sample transcript that a strict verifier
// refuses. The forged rows satisfy the cofactorless equation R = [S]B - [k]A,
// so only the canonical-S and small-order checks stand in their way.
TEST(Identity, VerifySignatureIsStrict) {
    auto seed = unhex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const Identity id = identity_from_secret(std::span<uint8_t, 32>(seed));
    const auto msg = sample_transcript();
    const Signature good = sign_message(id, msg);
    ASSERT_TRUE(verify_signature(id.public_key(), msg, good).has_value());

    // L is the bound that S has to stay below, and the rows below reduce S modulo it. L, the
    // identity point and the base point are all 32-byte little-endian encodings.
    const auto L = unhex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    const auto identity_point = unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
    const auto base_point = unhex_array<32>("5866666666666666666666666666666666666666666666666666666666666666");
    // y = 2 gives no x on the curve.
    const auto undecodable = unhex_array<32>("0200000000000000000000000000000000000000000000000000000000000000");

    auto with = [](std::span<const uint8_t> r, std::span<const uint8_t> s) {
        Signature sig{};
        std::memcpy(sig.data(), r.data(), 32);
        std::memcpy(sig.data() + 32, s.data(), 32);
        return sig;
    };
    const std::span<const uint8_t> good_r(good.data(), 32), good_s(good.data() + 32, 32);

    // Bit 7 of byte 63 is the top bit of little-endian S, so this S is at least 2^255 and cannot
    // be below L.
    Signature top_bit = good;
    top_bit[63] |= 0x80;

    // S + L: the same scalar mod L, as a lenient verifier that reduces S sees it.
    std::array<uint8_t, 32> s_plus_l{};
    // Adds S and L byte by byte from the least significant end, carrying into the next byte. A
    // verifying S is below L, and L's top byte 0x10 keeps it below 2^253. The sum therefore stays
    // under 2^254, and no carry remains after byte 31.
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        carry += good_s[i] + L[i];
        s_plus_l[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }

    // A = identity, R = B, S = 1: [1]B - [k]O = B for every message.
    std::array<uint8_t, 32> one{};
    one[0] = 1;

    // R = identity under the real key: S = k*a mod L gives [S]B - [k]A = O = R.
    std::array<uint8_t, crypto_hash_sha512_BYTES> az{};
    // Recomputes the secret scalar a: take SHA-512 of the seed, then clamp its first 32 bytes by
    // clearing the low three bits, clearing bit 255 and setting bit 254.
    crypto_hash_sha512(az.data(), id.secret_seed().data(), 32);
    az[0] &= 248;
    az[31] &= 127;
    az[31] |= 64;
    // Computes k = SHA-512(R || A || M) mod L, with R the identity encoding, then S = k*a mod L.
    // That gives [S]B = [k]A, so [S]B - [k]A is the identity point, which equals R. scalar_mul
    // reads only the first 32 bytes of az.
    std::array<uint8_t, crypto_hash_sha512_BYTES> h{};
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, identity_point.data(), 32);
    crypto_hash_sha512_update(&st, id.public_key().data(), 32);
    crypto_hash_sha512_update(&st, msg.data(), msg.size());
    crypto_hash_sha512_final(&st, h.data());
    std::array<uint8_t, 32> k{}, forged_s{};
    crypto_core_ed25519_scalar_reduce(k.data(), h.data());
    crypto_core_ed25519_scalar_mul(forged_s.data(), k.data(), az.data());

    struct Case {
        const char* name;
        std::array<uint8_t, 32> public_key;
        Signature signature;
    };
    // Every row must be refused with invalid_signature and no other error, including the rows
    // whose encodings do not decode. The last row pairs the good signature with a different valid
    // key, so only the key is wrong.
    const Case cases[] = {
        {"S with bit 7 of byte 63 set", id.public_key(), top_bit},
        {"S equal to L", id.public_key(), with(good_r, L)},
        {"S plus L", id.public_key(), with(good_r, s_plus_l)},
        {"identity point as public key", identity_point, with(base_point, one)},
        {"identity point as R", id.public_key(), with(identity_point, forged_s)},
        {"public key that does not decode", undecodable, good},
        {"R that does not decode", id.public_key(), with(undecodable, good_s)},
        {"another valid key", unhex_array<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verify_signature(c.public_key, msg, c.signature);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), ProtocolError::invalid_signature());
    }

    // Flipping each of the 148*8 = 1184 message bits in turn must break the good signature.
    for (size_t bit = 0; bit < msg.size() * 8; ++bit) {
        auto flipped = msg;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(verify_signature(id.public_key(), flipped, good).has_value()) << "bit " << bit;
    }
}

// Checks peer_id_from_pubkey against its formula. The first 8 bytes of SHA-256(key) are read
// big-endian as v, and the id is v % 900000000 + 100000000, which always falls in
// 100000000..999999999, nine digits. The keys are a vector public key, all zeros, all 0xFF, and
// 200 random keys.
TEST(Identity, PeerIdFromPubkeyMatchesIndependentDigest) {
    std::vector<std::array<uint8_t, 32>> keys = {
        unhex_array<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
        std::array<uint8_t, 32>{},
    };
    keys.push_back({});
    keys.back().fill(0xFF);
    for (int i = 0; i < 200; ++i) {
        keys.push_back({});
        ASSERT_TRUE(os_random(keys.back()));
    }
    for (const auto& key : keys) {
        const auto digest = test::openssl_sha256({key});
        uint64_t v = 0;
        // Big-endian reading: digest[0] ends up in the top byte of v.
        for (int i = 0; i < 8; ++i) v = v << 8 | digest[i];
        const PeerId id = peer_id_from_pubkey(key);
        EXPECT_EQ(id.value, v % 900000000 + 100000000);
        EXPECT_GE(id.value, PEER_ID_MIN);
        EXPECT_LE(id.value, PEER_ID_MAX);
        EXPECT_EQ(peer_id_from_pubkey(key), id);
    }
}

TEST(Identity, FormatsPeerIds) {
    // Digits are grouped in threes from the right, separated by single spaces. Zeros inside a
    // group are kept, as in 100 020 003, and a tenth digit stays in the leading group, as in 4294
    // 967 295.
    const std::pair<uint32_t, const char*> cases[] = {
        {100000000, "100 000 000"},
        {999999999, "999 999 999"},
        {123456789, "123 456 789"},
        {100020003, "100 020 003"},
        {4294967295u, "4294 967 295"},  // out of range but taken as sent
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_peer_id(value), text);
        EXPECT_EQ(fmt::format("{}", PeerId{value}), text);
    }
    EXPECT_EQ(fmt::format("[{:>20}]", PeerId{100000000}), "[100 000 000]") << "width is not applied";
    EXPECT_EQ(peer_id_debug(PeerId{123456789}), "PeerId(123456789)");
}

TEST(Identity, ParsePeerId) {
    // An accepted input has exactly nine ASCII digits with a nonzero first digit. Spaces, hyphens,
    // tab, newline, carriage return or form feed may separate or surround them, in any grouping.
    const std::pair<std::string, uint32_t> accepted[] = {
        {"123456789", 123456789},
        {"123 456 789", 123456789},
        {"  123 456 789  ", 123456789},
        {"123-456-789", 123456789},
        {"12-34 56789", 123456789},
        {"\t123\n456\r789\f", 123456789},
        {"100 000 000", 100000000},
        {"999-999-999", 999999999},
    };
    for (const auto& [text, value] : accepted) {
        auto r = parse_peer_id(text);
        ASSERT_TRUE(r.has_value()) << text;
        EXPECT_EQ(r->value, value) << text;
    }

    // Rejected inputs include: the wrong digit count, a leading zero, other separators such as
    // vertical tab or non-ASCII spaces, full-width digits, a sign, an overflowing number, and a
    // trailing NUL. The explicit length of 10 keeps that NUL in the string.
    const std::string rejected[] = {
        "",
        "12345678",
        "1234567890",
        "012345678",
        "012 345 678",
        "123456789a",
        "123_456_789",
        "123.456.789",
        "123\v456\v789",
        "123\xC2\xA0" "456\xC2\xA0" "789",                                      // no-break spaces
        "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95"
        "\xEF\xBC\x96\xEF\xBC\x97\xEF\xBC\x98\xEF\xBC\x99",                   // full-width 1..9
        "99999999999999999999",
        "+123456789",
        std::string("123456789\0", 10),
    };
    for (const auto& text : rejected) {
        auto r = parse_peer_id(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), ProtocolError::invalid_peer_id(text)) << "the error carries the input unchanged";
    }

    // Formatting and then parsing returns the same value at both ends of the range and in the
    // middle.
    for (uint32_t v : {100000000u, 505050505u, 999999999u}) {
        EXPECT_EQ(parse_peer_id(format_peer_id(v))->value, v);
    }
}

}  // namespace
}  // namespace norva
