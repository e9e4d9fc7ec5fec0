/*
 * Seals and opens session messages with the IETF ChaCha20-Poly1305 construction:
 * session_cipher_new derives both direction keys and assigns them by role, and the session_*
 * wrappers size the buffers and call seal_to or open_to. Those lock their direction's half, check
 * the counter and the length, build the nonce from the counter and the direction byte, and advance
 * the counter only after the library succeeds. Both peers stay in step only while messages are
 * opened in the order they were sealed, because each side derives the nonce from its own counter.
 */
#include "proto/cipher.hpp"

#include <array>
#include <limits>

#include <sodium/crypto_aead_chacha20poly1305.h>

namespace norva {

namespace {

// Ties the header's sizes to the library's, so nonce building and buffer sizing cannot drift from
// them.
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == 32);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == SESSION_NONCE_LEN);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == SESSION_TAG_LEN);
// Our limit is checked before every library call and is below the library's.
static_assert(SESSION_MAX_PLAINTEXT < crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX);

// A half at this value refuses further work, so the counter never wraps and no counter value is
// used twice under one key.
constexpr uint64_t COUNTER_MAX = std::numeric_limits<uint64_t>::max();

// Byte 0 the direction, bytes 1..3 zero, bytes 4..11 the counter big-endian.
std::array<uint8_t, SESSION_NONCE_LEN> make_nonce(uint64_t counter, uint8_t dir) noexcept {
    // Example: counter 0x0102 with direction 1 gives the bytes 01 00 00 00 00 00 00 00 00 00 01
    // 02.
    std::array<uint8_t, SESSION_NONCE_LEN> n{};
    n[0] = dir;
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    return n;
}

Err<ProtocolError> crypto_error() { return Err{ProtocolError::crypto()}; }

}  // namespace

// scoped_lock takes both of the other's mutexes without risk of a lock-order deadlock; counters
// and direction bytes are copied, not reset, in the source.
SessionCipher::SessionCipher(SessionCipher&& other) {
    std::scoped_lock lock(other.send_.mutex, other.recv_.mutex);
    send_.key = std::move(other.send_.key);
    send_.counter = other.send_.counter;
    send_.dir = other.send_.dir;
    recv_.key = std::move(other.recv_.key);
    recv_.counter = other.recv_.counter;
    recv_.dir = other.recv_.dir;
}

uint64_t SessionCipher::send_counter() const {
    std::lock_guard lock(send_.mutex);
    return send_.counter;
}

uint64_t SessionCipher::recv_counter() const {
    std::lock_guard lock(recv_.mutex);
    return recv_.counter;
}

SessionCipher session_cipher_new(SharedSecret shared_secret, bool initiator) {
    SessionKey i2r = derive_session_key(SESSION_KEY_LABEL_I2R, shared_secret);
    SessionKey r2i = derive_session_key(SESSION_KEY_LABEL_R2I, shared_secret);
    shared_secret.wipe();

    SessionCipher cipher;
    if (initiator) {
        // The initiator's send half matches the responder's receive half, with the same key i2r
        // and direction byte 1, so both sides build the same nonce for each message.
        cipher.send_.key = std::move(i2r);
        cipher.send_.dir = SESSION_DIR_INITIATOR_TO_RESPONDER;
        cipher.recv_.key = std::move(r2i);
        cipher.recv_.dir = SESSION_DIR_RESPONDER_TO_INITIATOR;
    } else {
        cipher.send_.key = std::move(r2i);
        cipher.send_.dir = SESSION_DIR_RESPONDER_TO_INITIATOR;
        cipher.recv_.key = std::move(i2r);
        cipher.recv_.dir = SESSION_DIR_INITIATOR_TO_RESPONDER;
    }
    return cipher;
}

Result<void, ProtocolError> SessionCipher::seal_to(uint8_t* out, std::span<const uint8_t> in) {
    auto& half = send_;
    std::lock_guard lock(half.mutex);
    // Every check runs before anything is written to out.
    if (half.counter == COUNTER_MAX) return crypto_error();
    if (in.size() > SESSION_MAX_PLAINTEXT) return crypto_error();
    if (!ensure_sodium()) return crypto_error();

    const auto nonce = make_nonce(half.counter, half.dir);
    // In place when out == in.data(): the library reads each block before
    // writing it.
    if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + in.size(), nullptr, in.data(), in.size(),
                                                           nullptr, 0, nullptr, nonce.data(), half.key.data()) != 0) {
        return crypto_error();
    }
    // Advanced only after success, so a failure leaves the next seal on the same counter.
    ++half.counter;
    return Ok{};
}

Result<void, ProtocolError> SessionCipher::open_to(uint8_t* out, std::span<const uint8_t> sealed) {
    auto& half = recv_;
    std::lock_guard lock(half.mutex);
    if (half.counter == COUNTER_MAX) return crypto_error();
    if (sealed.size() < SESSION_TAG_LEN) return crypto_error();
    // Safe to subtract only after the length check above; for example, 116 bytes give a 100-byte
    // body.
    const size_t body_len = sealed.size() - SESSION_TAG_LEN;
    if (body_len > SESSION_MAX_PLAINTEXT) return crypto_error();
    if (!ensure_sodium()) return crypto_error();

    const auto nonce = make_nonce(half.counter, half.dir);
    // Checks the tag in constant time before decrypting anything.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), body_len,
                                                           sealed.data() + body_len, nullptr, 0, nonce.data(),
                                                           half.key.data()) != 0) {
        return crypto_error();
    }
    ++half.counter;
    return Ok{};
}

Result<std::vector<uint8_t>, ProtocolError> session_seal(SessionCipher& cipher, std::span<const uint8_t> plaintext) {
    if (plaintext.size() > SESSION_MAX_PLAINTEXT) return crypto_error();
    // The ciphertext fills the first n bytes and the tag the next 16: 100 bytes of plaintext give
    // 116.
    std::vector<uint8_t> sealed(plaintext.size() + SESSION_TAG_LEN);
    auto done = cipher.seal_to(sealed.data(), plaintext);
    if (!done) return Err{std::move(done).error()};
    return sealed;
}

Result<void, ProtocolError> session_seal_in_place(SessionCipher& cipher, std::vector<uint8_t>& buf) {
    if (buf.size() > SESSION_MAX_PLAINTEXT) return crypto_error();
    const size_t len = buf.size();
    buf.resize(len + SESSION_TAG_LEN);
    // The span is built after resize, since growing may move the buffer; on failure the buffer
    // shrinks back to len.
    auto done = cipher.seal_to(buf.data(), {buf.data(), len});
    if (!done) buf.resize(len);
    return done;
}

Result<std::vector<uint8_t>, ProtocolError> session_open(SessionCipher& cipher, std::span<const uint8_t> sealed) {
    if (sealed.size() < SESSION_TAG_LEN || sealed.size() - SESSION_TAG_LEN > SESSION_MAX_PLAINTEXT) {
        return crypto_error();
    }
    std::vector<uint8_t> plaintext(sealed.size() - SESSION_TAG_LEN);
    auto done = cipher.open_to(plaintext.data(), sealed);
    if (!done) return Err{std::move(done).error()};
    return plaintext;
}

Result<void, ProtocolError> session_open_in_place(SessionCipher& cipher, std::vector<uint8_t>& buf) {
    auto done = cipher.open_to(buf.data(), buf);
    // No length check here: open_to rejects a buffer under 16 bytes first, so the subtraction runs
    // only on success.
    if (done) buf.resize(buf.size() - SESSION_TAG_LEN);
    return done;
}

}  // namespace norva
