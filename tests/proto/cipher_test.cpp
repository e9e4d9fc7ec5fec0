/*
 * Tests the session cipher from both ends. A shared secret goes through session_cipher_new once as
 * viewer (true) and once as host (false), then session_seal and session_open, along with their
 * in-place forms, carry messages between the two. Each call moves a separate send or receive
 * counter, which the tests read back. Output is checked against OpenSSL and the RFC 8439 vector.
 * SessionCipherTesting::make builds ciphers with chosen keys, direction bytes and starting
 * counters to reach edge cases such as the last counter. Failing calls must leave the counters as
 * they were.
 */
#include "proto/cipher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "proto/cipher_testing.hpp"
#include "proto/crypto_oracle.hpp"
#include "proto/os_random.hpp"

namespace norva {
namespace {

using test::all_zero;
using test::unhex;
using test::unhex_array;

// The largest counter value; CounterLimit starts one below it so that exactly one seal can still
// succeed.
constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

// Builds the 12-byte nonce the tests expect: byte 0 is the direction, bytes 1 to 3 stay zero, and
// bytes 4 to 11 hold the counter with its most significant byte first.
std::array<uint8_t, 12> nonce(uint8_t dir, uint64_t counter) {
    std::array<uint8_t, 12> n{};
    n[0] = dir;
    // i = 0 puts the lowest counter byte at index 11 and i = 7 the highest at index 4, so
    // direction 7 with counter 0x4041424344454647 gives 07 00 00 00 40 41 42 43 44 45 46 47, as
    // Rfc8439Vector asserts.
    for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<uint8_t>(counter >> (8 * i));
    return n;
}

// An OS generator failure is recorded as a non-fatal test failure, and the secret is returned
// anyway.
SharedSecret random_secret() {
    SharedSecret ss;
    EXPECT_TRUE(os_random(ss.span()));
    return ss;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The two ends of one session, built from the same secret so that each can open what the other
// seals.
struct Pair {
    SessionCipher viewer;
    SessionCipher host;
};

Pair make_session_pair() {
    SharedSecret ss = random_secret();
    // Braced initialisation evaluates left to right, so ss is cloned for the viewer before it is
    // moved into the host's call.
    return Pair{session_cipher_new(ss.clone(), true), session_cipher_new(std::move(ss), false)};
}

// Keys, nonces and roles checked against OpenSSL's ChaCha20-Poly1305 with the
// keys computed as SHA-256(label || shared secret) by OpenSSL.
TEST(Cipher, SealsLikeAnIndependentImplementationInBothRoles) {
    SharedSecret ss = random_secret();
    // k_i2r is the key the viewer, as initiator, should seal with, and k_r2i the key the host
    // should seal with, as the roles table below pairs them.
    const auto k_i2r = test::openssl_sha256({test::as_bytes(SESSION_KEY_LABEL_I2R), ss.span()});
    const auto k_r2i = test::openssl_sha256({test::as_bytes(SESSION_KEY_LABEL_R2I), ss.span()});

    SharedSecret for_viewer = ss.clone();
    SessionCipher viewer = session_cipher_new(std::move(for_viewer), true);
    // for_viewer is read after being moved from: the cipher is expected to zero the buffer it took
    // rather than leave key bytes behind.
    EXPECT_TRUE(all_zero(for_viewer.span())) << "the shared secret is wiped";
    SessionCipher host = session_cipher_new(std::move(ss), false);

    struct Role {
        const char* name;
        SessionCipher& sender;
        SessionCipher& receiver;
        const std::array<uint8_t, 32>& key;
        uint8_t dir;
    };
    // Direction byte 1 goes with viewer-to-host traffic under k_i2r, and 2 with host-to-viewer
    // under k_r2i; the same two ciphers serve both roles with sender and receiver swapped.
    const Role roles[] = {{"viewer to host", viewer, host, k_i2r, 1}, {"host to viewer", host, viewer, k_r2i, 2}};
    // A short text, an empty message and a 1000-byte run, so counters 0, 1 and 2 are used in each
    // direction.
    const std::vector<uint8_t> messages[] = {bytes("AuthChallenge"), {}, std::vector<uint8_t>(1000, 0x5A)};
    for (const auto& role : roles) {
        SCOPED_TRACE(role.name);
        // The loop index is also the expected counter, because each direction starts at 0 and each
        // seal takes the next value.
        for (uint64_t i = 0; i < std::size(messages); ++i) {
            auto sealed = session_seal(role.sender, messages[i]);
            ASSERT_TRUE(sealed.has_value());
            EXPECT_EQ(*sealed, test::openssl_chacha20_poly1305_seal(role.key, nonce(role.dir, i), messages[i]));
            // The output is the ciphertext plus a 16-byte tag, so the 13 bytes of "AuthChallenge"
            // seal to 29.
            EXPECT_EQ(sealed->size(), messages[i].size() + 16);
            auto opened = session_open(role.receiver, *sealed);
            ASSERT_TRUE(opened.has_value());
            EXPECT_EQ(*opened, messages[i]);
        }
        // Both counters read 3 after each role, including the second, which shows the two
        // directions count separately on the same objects.
        EXPECT_EQ(role.sender.send_counter(), std::size(messages));
        EXPECT_EQ(role.receiver.recv_counter(), std::size(messages));
    }
}

// RFC 8439 section 2.8.2: its nonce is direction 7 with the counter
// 0x4041424344454647. The ciphertext does not depend on the associated data;
// the tag (ours has none) comes from OpenSSL.
TEST(Cipher, Rfc8439Vector) {
    const auto key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    const auto plaintext = bytes(text);
    const auto rfc_ciphertext = unhex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
        "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
        "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116");
    // Starting the sender's send counter here makes its first seal use the RFC's nonce.
    const uint64_t counter = 0x4041424344454647;
    ASSERT_EQ(nonce(7, counter), unhex_array<12>("070000004041424344454647"));

    // The first three arguments set up sealing (key, direction, counter) and the last three
    // opening, which is why the receiver below puts counter in the sixth place.
    SessionCipher sender = SessionCipherTesting::make(key, 7, counter, key, 7, 0);
    auto sealed = session_seal(sender, plaintext);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), plaintext.size() + 16);
    // Only the first rfc_ciphertext.size() bytes are compared, leaving the tag out; the whole
    // output, tag included, is checked against OpenSSL next.
    EXPECT_TRUE(std::equal(rfc_ciphertext.begin(), rfc_ciphertext.end(), sealed->begin()));
    EXPECT_EQ(*sealed, test::openssl_chacha20_poly1305_seal(key, nonce(7, counter), plaintext));

    SessionCipher receiver = SessionCipherTesting::make(key, 7, 0, key, 7, counter);
    auto opened = session_open(receiver, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
}

TEST(Cipher, OpensOnlyInOrderAndOnlyThePeersMessages) {
    Pair p = make_session_pair();
    auto m0 = session_seal(p.viewer, bytes("zero"));
    auto m1 = session_seal(p.viewer, bytes("one"));
    ASSERT_TRUE(m0.has_value() && m1.has_value());

    // Out of order, own direction, damaged, too short: all fail and change nothing.
    EXPECT_FALSE(session_open(p.host, *m1).has_value());
    // The viewer's receive side expects host-to-viewer traffic, so a message it sealed itself
    // fails there.
    EXPECT_FALSE(session_open(p.viewer, *m0).has_value()) << "own message";
    auto damaged = *m0;
    // A single flipped ciphertext bit must fail authentication.
    damaged[1] ^= 0x01;
    EXPECT_FALSE(session_open(p.host, damaged).has_value());
    auto bad_tag = *m0;
    // A flipped bit in the last byte, inside the tag, must fail as well.
    bad_tag.back() ^= 0x80;
    EXPECT_FALSE(session_open(p.host, bad_tag).has_value());
    // Inputs shorter than the 16-byte tag, 15 bytes here and then none, cannot be valid messages.
    EXPECT_FALSE(session_open(p.host, std::vector<uint8_t>(15, 0)).has_value());
    EXPECT_FALSE(session_open(p.host, std::vector<uint8_t>{}).has_value());
    // Both counters are still 0, so none of the failures used up a sequence number and m0 can
    // still open.
    EXPECT_EQ(p.host.recv_counter(), 0u);
    EXPECT_EQ(p.viewer.recv_counter(), 0u);

    // The genuine message the receiver still expects opens; a replay does not.
    auto r0 = session_open(p.host, *m0);
    ASSERT_TRUE(r0.has_value());
    EXPECT_EQ(*r0, bytes("zero"));
    // After m0 opened, the host expects counter 1, so the same bytes again fail with the crypto
    // error.
    auto replay = session_open(p.host, *m0);
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error(), ProtocolError::crypto());
    EXPECT_EQ(p.host.recv_counter(), 1u);
    EXPECT_EQ(*session_open(p.host, *m1), bytes("one"));

    // Empty plaintext: exactly the 16-byte tag, opened back to nothing.
    auto empty = session_seal(p.host, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), 16u);
    auto opened_empty = session_open(p.viewer, *empty);
    ASSERT_TRUE(opened_empty.has_value());
    EXPECT_TRUE(opened_empty->empty());
}

TEST(Cipher, CounterLimit) {
    const std::array<uint8_t, 32> key = {7};
    // Starting both sides at MAX - 1 leaves exactly one usable counter.
    SessionCipher sender = SessionCipherTesting::make(key, 1, MAX - 1, key, 2, 0);
    SessionCipher receiver = SessionCipherTesting::make(key, 2, 0, key, 1, MAX - 1);

    auto last = session_seal(sender, bytes("last"));
    ASSERT_TRUE(last.has_value()) << "counter u64::MAX - 1 is still usable";
    EXPECT_EQ(sender.send_counter(), MAX);
    // With the counter at MAX, sealing is refused and the counter does not move.
    auto refused = session_seal(sender, bytes("one more"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProtocolError::crypto());
    EXPECT_EQ(sender.send_counter(), MAX);

    ASSERT_TRUE(session_open(receiver, *last).has_value());
    EXPECT_EQ(receiver.recv_counter(), MAX);
    // The receiver has reached MAX too, so a replay of the last message fails and the counter
    // stays.
    EXPECT_FALSE(session_open(receiver, *last).has_value());
    EXPECT_EQ(receiver.recv_counter(), MAX);
}

// Lengths just above the limit, which libsodium itself would still accept.
// The limit is checked before any byte is read, so the spans only claim the
// length.
TEST(Cipher, LengthLimits) {
    // The limit is above 32 bits, so these lengths only fit a 64-bit size_t.
    if constexpr (sizeof(size_t) < 8) GTEST_SKIP() << "lengths do not fit a 32-bit size_t";
    // Pins the constant, so any change to it shows up here.
    EXPECT_EQ(SESSION_MAX_PLAINTEXT, (uint64_t{1} << 38) - 65);
    const size_t too_long = static_cast<size_t>(SESSION_MAX_PLAINTEXT + 1);

    Pair p = make_session_pair();
    std::array<uint8_t, 64> small{};
    // The span claims one byte more than the limit over a 64-byte array; only the length check may
    // run, so the call fails and the send counter stays 0.
    auto sealed = session_seal(p.viewer, std::span<const uint8_t>(small.data(), too_long));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), ProtocolError::crypto());
    EXPECT_EQ(p.viewer.send_counter(), 0u);

    // too_long + 16 is a ciphertext whose plaintext would be one byte over the limit.
    auto opened = session_open(p.host, std::span<const uint8_t>(small.data(), too_long + 16));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(p.host.recv_counter(), 0u);
}

// Sealing and opening in place, one buffer reused for messages of falling
// and rising sizes, give what the copying forms give, with no byte of an
// earlier message left over.
TEST(Cipher, InPlaceWithAReusedBuffer) {
    const std::array<uint8_t, 32> key = {3, 1, 4, 1, 5};
    // sealer and copier share key, direction and counter, so at each step the in-place and copying
    // forms must produce the same bytes; opener is set up the other way round to open them.
    SessionCipher sealer = SessionCipherTesting::make(key, 1, 0, key, 2, 0);
    SessionCipher copier = SessionCipherTesting::make(key, 1, 0, key, 2, 0);
    SessionCipher opener = SessionCipherTesting::make(key, 2, 0, key, 1, 0);
    std::vector<uint8_t> buf;
    std::vector<uint8_t> back;
    // Sizes alternate large and small, including 0, so the one buffer shrinks and grows between
    // messages.
    for (std::size_t size : {100000u, 5u, 70000u, 0u, 1u, 120000u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> message(size);
        // The pattern depends on both the index and the size, so any bytes left over from an
        // earlier message would not match.
        for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>(i * 31 + size);
        buf.assign(message.begin(), message.end());
        ASSERT_TRUE(session_seal_in_place(sealer, buf));
        EXPECT_EQ(buf, *session_seal(copier, message));

        // Moving buf into back and back again keeps one allocation cycling through seal and open.
        back = std::move(buf);
        ASSERT_TRUE(session_open_in_place(opener, back));
        EXPECT_EQ(back, message);
        buf = std::move(back);
        // clear keeps the capacity, so the next assign reuses the storage the previous message
        // filled.
        buf.clear();
    }
    // A damaged message opens neither way, and the counter stays.
    buf = *session_seal(sealer, bytes("x"));
    buf[0] ^= 1;
    EXPECT_FALSE(session_open_in_place(opener, buf));
    std::vector<uint8_t> short_one(SESSION_TAG_LEN - 1);
    EXPECT_FALSE(session_open_in_place(opener, short_one));
    // Six messages opened in the loop, and the two failures after it leave the count at 6.
    EXPECT_EQ(opener.recv_counter(), 6u);
}

// A sender task seals while a receive loop opens on the same cipher, with no
// lock of their own; the counters of the two directions stay independent.
TEST(Cipher, SealAndOpenOnTwoThreads) {
    constexpr int COUNT = 300;
    Pair p = make_session_pair();
    std::vector<std::vector<uint8_t>> from_host;
    // The host's messages are sealed before the threads start, so the receiver thread only opens.
    for (int i = 0; i < COUNT; ++i) from_host.push_back(*session_seal(p.host, bytes(std::to_string(i))));

    std::vector<std::vector<uint8_t>> from_viewer;
    bool opened_all = true;
    // The sender thread drives only the viewer's send side, and the receiver thread only its
    // receive side.
    std::thread sender([&] {
        for (int i = 0; i < COUNT; ++i) from_viewer.push_back(*session_seal(p.viewer, bytes(std::to_string(-i))));
    });
    std::thread receiver([&] {
        for (int i = 0; i < COUNT; ++i) {
            auto r = session_open(p.viewer, from_host[i]);
            // opened_all is written only by this thread and read after join.
            opened_all = opened_all && r.has_value() && *r == bytes(std::to_string(i));
        }
    });
    sender.join();
    receiver.join();
    EXPECT_TRUE(opened_all);
    // Opening the viewer's messages in order checks that the sender thread sealed them with
    // counters 0 to 299.
    for (int i = 0; i < COUNT; ++i) {
        auto r = session_open(p.host, from_viewer[i]);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, bytes(std::to_string(-i)));
    }
}

}  // namespace
}  // namespace norva
