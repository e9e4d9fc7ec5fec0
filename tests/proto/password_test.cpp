/*
 * Tests the password layer: Argon2id hashing into PHC strings, rebuilding a hash from the prefix
 * of a stored or peer-supplied string, the HMAC-SHA-256 auth proof and temporary passwords. A
 * fresh hash gets a random salt. phc_prefix_from_hash cuts off the hash field, and
 * hash_with_phc_prefix hashes a password under that prefix, so the right password gives back the
 * stored string exactly. Peer prefixes are checked against fixed limits before any hashing, and a
 * failing random source comes back as an ordinary error.
 */
#include "proto/password.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "proto/os_random_testing.hpp"

namespace norva {
namespace {

using ::testing::StartsWith;

// Every new hash starts with this 31-character header, then a 22-character salt (16 bytes in
// unpadded B64) and a '$'.
constexpr std::string_view NEW_PREFIX_HEAD = "$argon2id$v=19$m=19456,t=2,p=1$";

// Builds the 32-byte challenge first, first+1, up to first+31, wrapping past 255, so
// counting_challenge(1) differs from the default in every byte.
std::array<uint8_t, 32> counting_challenge(uint8_t first = 0) {
    std::array<uint8_t, 32> c{};
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(first + i);
    return c;
}

// Lowercase hex, high nibble first, so the bytes 0xAB, 0x01 give "ab01".
std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

// Error text of a PasswordHash failure, or "" on success.
std::string failure_text(const Result<std::string, ProtocolError>& r) {
    if (r) return "";
    // Every failure passed in must be of the PasswordHash kind; only its text is returned for
    // comparison.
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::PasswordHash);
    return r.error().text();
}

TEST(PasswordHash, NewHashIsCanonicalAndRoundTripsThroughItsPrefix) {
    const auto h1 = hash_new_password("correct horse");
    const auto h2 = hash_new_password("correct horse");
    ASSERT_TRUE(h1) << display(h1.error());
    ASSERT_TRUE(h2);
    // 97 is the 53-character prefix (31-character header plus 22-character salt), then '$', then
    // 43 characters for the 32-byte hash.
    ASSERT_EQ(h1->size(), 97u);
    EXPECT_THAT(*h1, StartsWith(NEW_PREFIX_HEAD));
    EXPECT_EQ((*h1)[NEW_PREFIX_HEAD.size() + 22], '$');
    EXPECT_NE(h1->substr(0, 53), h2->substr(0, 53)) << "fresh salt per hash";
    EXPECT_NE(h1->substr(53), h2->substr(53));

    const auto prefix = phc_prefix_from_hash(*h1);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(*prefix, h1->substr(0, 53));

    // Hashing the same password under the first hash's prefix must give it back byte for byte,
    // which is how a stored hash is checked.
    const auto again = hash_with_phc_prefix("correct horse", *prefix);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *h1);
    const auto wrong = hash_with_phc_prefix("correct horsE", *prefix);
    ASSERT_TRUE(wrong);
    EXPECT_NE(*wrong, *h1);
    // A wrong password changes only the hash field, and the prefix is copied through unchanged.
    EXPECT_EQ(wrong->substr(0, 53), *prefix);
}

// Expected strings from the reference argon2 command-line tool, e.g.
//   printf 'correct horse' | argon2 norva-test-salt! -id -v 13 -t 2 -k 19456 -p 1 -l 32 -e
TEST(PasswordHash, PrefixHashingMatchesReferenceArgon2id) {
    struct Case {
        std::string_view password, prefix, expected;
    };
    const std::string_view HORSE = "$argon2id$v=19$m=19456,t=2,p=1$bm9ydmEtdGVzdC1zYWx0IQ$"
                                    "Mhz3/+b1Q+yg9ldCcy9M56rUfXXH3psN/KCiYJtSJSc";
    const Case cases[] = {
        {"correct horse", "$argon2id$v=19$m=19456,t=2,p=1$bm9ydmEtdGVzdC1zYWx0IQ", HORSE},
        // Missing m, t and p take 19456, 2 and 1; the prefix is kept as it stood.
        {"correct horse", "$argon2id$v=19$bm9ydmEtdGVzdC1zYWx0IQ",
         "$argon2id$v=19$bm9ydmEtdGVzdC1zYWx0IQ$Mhz3/+b1Q+yg9ldCcy9M56rUfXXH3psN/KCiYJtSJSc"},
        // Parameters in another order keep that order.
        {"correct horse", "$argon2id$v=19$p=1,t=2,m=19456$bm9ydmEtdGVzdC1zYWx0IQ",
         "$argon2id$v=19$p=1,t=2,m=19456$bm9ydmEtdGVzdC1zYWx0IQ$Mhz3/+b1Q+yg9ldCcy9M56rUfXXH3psN/KCiYJtSJSc"},
        {"password", "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ",
         "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"},
        // A hash value in the prefix sets the output length (16 bytes here); two lanes.
        {"p\xc3\xa4ssw\xc3\xb6rd", "$argon2id$v=19$m=64,t=3,p=2$c2FsdHNhbHRzYWx0$AAAAAAAAAAAAAAAAAAAAAA",
         "$argon2id$v=19$m=64,t=3,p=2$c2FsdHNhbHRzYWx0$AVGFVCjFW1eSXIsDCqOyaw"},
    };
    // Each case asserts success before comparing, so a failure shows the prefix and the error text
    // rather than a mismatch against nothing.
    for (const Case& c : cases) {
        const auto r = hash_with_phc_prefix(c.password, c.prefix);
        ASSERT_TRUE(r) << c.prefix << ": " << display(r.error());
        EXPECT_EQ(*r, c.expected) << c.prefix;
    }
}

// A stored hash unlocks with its password whatever the order of its
// parameters, and without them; the hasher only ever writes m, t, p.
TEST(PasswordHash, AnyValidHashRoundTripsThroughItsPrefix) {
    const std::string salt = "$bm9ydmEtdGVzdC1zYWx0IQ$";
    const std::string hash = "Mhz3/+b1Q+yg9ldCcy9M56rUfXXH3psN/KCiYJtSJSc";
    const std::string stored[] = {
        "$argon2id$v=19$m=19456,t=2,p=1" + salt + hash,
        "$argon2id$v=19$t=2,m=19456,p=1" + salt + hash,
        "$argon2id$v=19$p=1,m=19456" + salt + hash,
        "$argon2id$v=19" + salt + hash,
    };
    // All four stored forms give the same m, t and p, so one hash value fits them all; the output
    // must still repeat each form's own parameter text unchanged.
    for (const std::string& h : stored) {
        const auto prefix = phc_prefix_from_hash(h);
        ASSERT_TRUE(prefix) << h;
        EXPECT_EQ(hash_with_phc_prefix("correct horse", *prefix).value_or(""), h);
        // value_or(h) turns a hashing error into h itself, so an error makes this check fail
        // instead of passing.
        EXPECT_NE(hash_with_phc_prefix("correct horsE", *prefix).value_or(h), h);
    }
}

TEST(PasswordHash, PeerPrefixChecksAndLimits) {
    const std::string salt = "$c29tZXNhbHQ";  // "somesalt"
    const std::string max_hash(86, 'A');      // 64 bytes
    const std::string long_hash(87, 'A');     // 65 bytes
    // Error text is matched exactly. "$AAA" is 3 characters, a 2-byte output, and "c2FsdA" is 6
    // characters, a 4-byte salt. "AAAAA" has 5 characters, a length no B64 string can have since 5
    // mod 4 is 1. The 44-character data is 33 bytes and the 12-character keyid is 9. In the
    // 11-character salt ending in R, the 2 bits left over are not zero.
    struct Case {
        std::string prefix;
        std::string error;  // "" = hashes fine
    };
    // In the lane cases m is 8·p (128 for p=16, 136 for p=17), so the memory size is allowed and
    // only the lane count decides. Likewise m=8 with t=16 or 17 tests only the time cost, and m=15
    // with p=2 falls one short of 16.
    const std::vector<Case> cases = {
        // Limits: the maximum of each passes, one more is refused before hashing.
        {"$argon2id$v=19$m=262144,t=1,p=1" + salt, ""},
        {"$argon2id$v=19$m=8,t=16,p=1" + salt, ""},
        {"$argon2id$v=19$m=128,t=1,p=16" + salt, ""},
        {"$argon2id$v=19$m=8,t=1,p=1" + salt + "$" + max_hash, ""},
        {"$argon2id$v=19$m=262145,t=1,p=1" + salt, "PHC prefix Argon2 parameters exceed safe limits"},
        {"$argon2id$v=19$m=4294967295,t=1,p=1" + salt, "PHC prefix Argon2 parameters exceed safe limits"},
        {"$argon2id$v=19$m=8,t=17,p=1" + salt, "PHC prefix Argon2 parameters exceed safe limits"},
        {"$argon2id$v=19$m=136,t=1,p=17" + salt, "PHC prefix Argon2 parameters exceed safe limits"},
        {"$argon2id$v=19$m=8,t=1,p=1" + salt + "$" + long_hash, "PHC prefix Argon2 parameters exceed safe limits"},
        // Algorithm, version and salt, in the order they are checked.
        {"$argon2i$v=19$m=19456,t=2,p=1" + salt, "PHC prefix algorithm must be argon2id"},
        {"$argon2d$v=19" + salt, "PHC prefix algorithm must be argon2id"},
        {"$scrypt$ln=16,r=8,p=1" + salt, "unsupported algorithm"},
        {"$argon2id$v=16$m=19456,t=2,p=1" + salt, "PHC prefix version must be v=19"},
        {"$argon2id$v=18$m=19456,t=2,p=1" + salt, "invalid version"},
        {"$argon2id$m=19456,t=2,p=1" + salt, "PHC prefix missing version"},
        {"$argon2id$v=19$m=19456,t=2,p=1", "PHC prefix missing salt"},
        {"$scrypt$v=16", "PHC prefix missing salt"},
        // What Argon2 itself refuses, reported by the parameter reader or the hasher.
        {"$argon2id$v=19$m=19456,t=0,p=1" + salt, "Time cost is too small"},
        {"$argon2id$v=19$m=19456,t=2,p=0" + salt, "Too few lanes"},
        {"$argon2id$v=19$m=15,t=2,p=2" + salt, "Memory cost is too small"},
        {"$argon2id$v=19$m=8,t=1,p=1" + salt + "$AAA", "Output is too short"},
        {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA", "Salt is too short"},
        {"$argon2id$v=19$m=019456,t=2,p=1" + salt, "invalid value of Argon2 parameter m"},
        {"$argon2id$v=19$m=19456,x=1" + salt, "unknown Argon2 parameter x"},
        {"$argon2id$v=19$m=8,t=1,p=1,data=" + std::string(44, 'A') + salt, "invalid Argon2 data"},
        {"$argon2id$v=19$m=8,t=1,p=1,keyid=AAAAAAAAAAAA" + salt, "invalid Argon2 keyid"},
        // Not PHC strings.
        {"", "PHC string must start with '$'"},
        {"argon2id$v=19" + salt, "PHC string must start with '$'"},
        {"$argon2id$v=19$$c29tZXNhbHQ", "empty PHC field"},
        {"$argon2id$v=19" + salt + "$", "empty PHC field"},
        {"$Argon2id$v=19" + salt, "invalid PHC algorithm identifier"},
        {"$argon2id$v=019" + salt, "invalid PHC version field"},
        {"$argon2id$v=19$m=1,m=2" + salt, "duplicate PHC parameter"},
        {"$argon2id$v=19$m=1,t" + salt, "PHC parameter without '='"},
        {"$argon2id$v=19$M=1" + salt, "invalid PHC parameter name"},
        {"$argon2id$v=19$m=1$c29tZXNhbHQ=", "invalid PHC salt"},       // padding
        {"$argon2id$v=19$m=1$c29tZXNhbHR", "invalid PHC salt"},        // unused bits set
        {"$argon2id$v=19$m=1$c29tZX-hbHQ", "invalid PHC salt"},        // not B64
        {"$argon2id$v=19$m=1" + salt + "$AAAAA", "invalid PHC hash"},  // impossible length
        {"$argon2id$v=19$m=1" + salt + "$AAAA$AAAA", "too many PHC fields"},
        {"$argon2id$v=19" + salt + std::string(500, 'A'), "PHC string too long"},
    };
    for (const Case& c : cases) {
        // failure_text gives "" on success, so cases that must hash and cases that must fail
        // compare the same way.
        EXPECT_EQ(failure_text(hash_with_phc_prefix("pw", c.prefix)), c.error) << c.prefix;
    }
}

TEST(PasswordHash, PrefixFromHashKeepsPartsAndNeedsSaltAndHash) {
    // This prefix carries keyid and data ahead of its salt; with a hash field added it is a full
    // PHC string.
    const std::string head = "$argon2id$v=19$m=8,t=1,p=1,keyid=AAECAw,data=QUJD$c29tZXNhbHQ";
    struct Case {
        std::string phc, result;  // result: prefix, or error text
        bool ok;
    };
    // phc_prefix_from_hash checks structure, not algorithm: it gives the prefix of an scrypt
    // string, which hash_with_phc_prefix refuses. It rejects any string without both a salt and a
    // hash field.
    const std::vector<Case> cases = {
        {head + "$AAAAAAAAAAAAAAAAAAAAAA", head, true},
        // Any PHC string, written again as it stood.
        {"$scrypt$ln=16,r=8,p=1$c29tZXNhbHQ$AAAA", "$scrypt$ln=16,r=8,p=1$c29tZXNhbHQ", true},
        {head, "PHC string missing salt or hash", false},
        {"$argon2id$v=19$m=19456,t=2,p=1", "PHC string missing salt or hash", false},
        {"$argon2id", "PHC string missing salt or hash", false},
        {"argon2id$v=19$m=8$c29tZXNhbHQ$AAAA", "PHC string must start with '$'", false},
    };
    for (const Case& c : cases) {
        const auto r = phc_prefix_from_hash(c.phc);
        EXPECT_EQ(r.has_value(), c.ok) << c.phc;
        // On success the prefix is compared, on failure the error text, so one result column
        // serves both.
        EXPECT_EQ(r ? *r : failure_text(r), c.result) << c.phc;
    }
}

// `data` is Argon2's associated data; `keyid` is carried but takes no part.
TEST(PasswordHash, DataAndKeyIdAreCarriedAndRoundTrip) {
    const std::string salt = "$c29tZXNhbHQ";
    const auto plain = hash_with_phc_prefix("pw", "$argon2id$v=19$m=64,t=1,p=1" + salt);
    const auto with_data = hash_with_phc_prefix("pw", "$argon2id$v=19$m=64,t=1,p=1,data=QUJD" + salt);
    const auto with_keyid = hash_with_phc_prefix("pw", "$argon2id$v=19$m=64,t=1,p=1,keyid=AAECAw" + salt);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(with_data);
    ASSERT_TRUE(with_keyid);
    // Takes everything from the last '$' on, the '$' included.
    const auto hash_part = [](const std::string& s) { return s.substr(s.rfind('$')); };
    EXPECT_EQ(*with_data, "$argon2id$v=19$m=64,t=1,p=1,data=QUJD" + salt + hash_part(*with_data));
    // With keyid the hash value equals the plain one, and with data it changes, so only data goes
    // into Argon2.
    EXPECT_EQ(*with_keyid, "$argon2id$v=19$m=64,t=1,p=1,keyid=AAECAw" + salt + hash_part(*plain));
    EXPECT_NE(hash_part(*with_data), hash_part(*plain));

    const auto prefix = phc_prefix_from_hash(*with_data);
    ASSERT_TRUE(prefix);
    // A prefix cut from a hash made with data gives that hash back, so the data parameter survives
    // the round trip.
    EXPECT_EQ(hash_with_phc_prefix("pw", *prefix).value_or(""), *with_data);
}

TEST(PasswordHash, RandomFailureIsAnOrdinaryError) {
    // While the guard lives no salt can be drawn, and the failure comes back as a PasswordHash
    // error with the text checked below.
    ScopedRandomFailure fail;
    EXPECT_EQ(failure_text(hash_new_password("pw")), "rng failure");
}

// Expected proofs from Python's hmac module:
//   hmac.new(key, b"norva-auth-proof-v1" + bytes(range(32)), hashlib.sha256).hexdigest()
TEST(PasswordProof, MatchesStandardHmacSha256) {
    const auto challenge = counting_challenge();
    const std::map<std::string, std::string> cases = {
        {"Ab3dEfGh", "06c11677adb8c3471462ce689374cac6cf6c63414f0f795ffff866b487d0d4de"},
        // 97 bytes: longer than the HMAC block, so hashed into the key first.
        {"$argon2id$v=19$m=19456,t=2,p=1$bm9ydmEtdGVzdC1zYWx0IQ$Mhz3/+b1Q+yg9ldCcy9M56rUfXXH3psN/KCiYJtSJSc",
         "d286efe65409e993b1e1ff1d643cb448cb028ed7a6c5b3f6b124d48123e142de"},
    };
    for (const auto& [secret, expected] : cases) {
        // The proof is HMAC-SHA-256 keyed by the secret, over the fixed domain string followed by
        // the challenge, as in the Python line above.
        const AuthProof proof = auth_proof(secret, challenge);
        EXPECT_EQ(hex(proof), expected) << secret;
        EXPECT_TRUE(verify_auth_proof(secret, challenge, proof));
    }
}

TEST(PasswordProof, VerifyRejectsOtherChallengeSecretOrProof) {
    const auto challenge = counting_challenge();
    const AuthProof proof = auth_proof("Ab3dEfGh", challenge);
    AuthProof flipped = proof;
    // Flipping the lowest bit of the last byte checks that the comparison reaches the final byte.
    flipped[31] ^= 1;
    EXPECT_FALSE(verify_auth_proof("Ab3dEfGh", counting_challenge(1), proof));
    EXPECT_FALSE(verify_auth_proof("ab3dEfGh", challenge, proof));
    EXPECT_FALSE(verify_auth_proof("Ab3dEfGh", challenge, flipped));
    // An empty secret is a different HMAC key, so it must not verify a proof made with a real one.
    EXPECT_FALSE(verify_auth_proof("", challenge, proof));
}

TEST(TempPassword, AlphabetAndByteMapping) {
    EXPECT_EQ(TEMP_PASSWORD_ALPHABET.size(), 57u);
    // The alphabet contains none of I, O, l, 0 and 1.
    EXPECT_EQ(TEMP_PASSWORD_ALPHABET.find_first_of("IOl01"), std::string_view::npos);

    // 57 -> A, 56 -> 9, 255 -> d (255 = 4 * 57 + 27), 227/228 straddle 4 * 57.
    const std::array<uint8_t, 8> bytes = {57, 56, 255, 0, 227, 228, 28, 27};
    // Each byte maps to ALPHABET[b % 57]: 57 gives index 0 'A' and 56 gives '9'. 255 gives index
    // 27 'd', and 0 gives 'A'. 227 = 3·57+56 gives '9' and 228 = 4·57 gives 'A'. 28 gives 'e' and
    // 27 gives 'd'.
    EXPECT_EQ(temp_password_from_bytes(bytes), "A9dA9Aed");

    // Over all 256 byte values the first 28 characters come 5 times, the rest 4.
    std::map<char, int> counts;
    // Feeds all 256 byte values in 32 chunks of 8. Since 256 = 4·57 + 28, remainders 0 to 27 come
    // five times and 28 to 56 four times.
    for (int start = 0; start < 256; start += 8) {
        std::array<uint8_t, 8> chunk{};
        for (int i = 0; i < 8; ++i) chunk[i] = static_cast<uint8_t>(start + i);
        for (char c : temp_password_from_bytes(chunk)) ++counts[c];
    }
    ASSERT_EQ(counts.size(), 57u);
    for (size_t i = 0; i < TEMP_PASSWORD_ALPHABET.size(); ++i) {
        EXPECT_EQ(counts[TEMP_PASSWORD_ALPHABET[i]], i < 28 ? 5 : 4) << TEMP_PASSWORD_ALPHABET[i];
    }
}

TEST(TempPassword, GeneratesFromAlphabetAndFailsWithRandomSource) {
    const auto a = generate_temp_password();
    const auto b = generate_temp_password();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // Eight characters are drawn, all from the alphabet.
    EXPECT_EQ(a->size(), 8u);
    EXPECT_EQ(a->find_first_not_of(TEMP_PASSWORD_ALPHABET), std::string::npos);
    // With 57^8 possible passwords, two equal draws would point to a repeating source rather than
    // chance.
    EXPECT_NE(*a, *b);

    ScopedRandomFailure fail;
    const auto r = generate_temp_password();
    ASSERT_FALSE(r);
    // Unlike the hashing path, this failure comes back as the general crypto error.
    EXPECT_EQ(r.error(), ProtocolError::crypto());
}

}  // namespace
}  // namespace norva
