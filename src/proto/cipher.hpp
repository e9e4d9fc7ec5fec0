// SessionCipher: seals and opens the session messages after the handshake
// with ChaCha20-Poly1305 (RFC 8439) under per-direction keys and counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "proto/error.hpp"
#include "proto/handshake.hpp"
#include "runtime/result.hpp"
#include "proto/secret.hpp"

namespace norva {

// Largest plaintext (and ciphertext without its tag) sealed or opened: 2^38 - 65.
inline constexpr uint64_t SESSION_MAX_PLAINTEXT = 274877906879;
inline constexpr size_t SESSION_TAG_LEN = 16;
inline constexpr size_t SESSION_NONCE_LEN = 12;

// Direction bytes put into the nonce.
inline constexpr uint8_t SESSION_DIR_INITIATOR_TO_RESPONDER = 1;
inline constexpr uint8_t SESSION_DIR_RESPONDER_TO_INITIATOR = 2;

class SessionCipher;

// Derives both direction keys from the shared secret (consumed and wiped) and
// sets up the cipher for the viewer (initiator = true) or the host.
[[nodiscard]] SessionCipher session_cipher_new(SharedSecret shared_secret, bool initiator);

// Ciphertext || 16-byte tag (plaintext length + 16 bytes). ProtocolError::Crypto,
// with nothing changed, when the send counter is at its maximum or the
// plaintext is longer than SESSION_MAX_PLAINTEXT.
[[nodiscard]] Result<std::vector<uint8_t>, ProtocolError> session_seal(SessionCipher& cipher,
                                                                       std::span<const uint8_t> plaintext);

// The plaintext of the next message from the peer. ProtocolError::Crypto,
// with the receive counter unchanged and no plaintext released, when the
// input is shorter than the tag or too long, the tag does not match, or the
// receive counter is at its maximum.
[[nodiscard]] Result<std::vector<uint8_t>, ProtocolError> session_open(SessionCipher& cipher,
                                                                       std::span<const uint8_t> sealed);

// As session_seal, in place: the plaintext in `buf` becomes the ciphertext
// and the tag is appended (room left in its capacity avoids a new
// allocation). On failure `buf` is unchanged.
[[nodiscard]] Result<void, ProtocolError> session_seal_in_place(SessionCipher& cipher, std::vector<uint8_t>& buf);

// As session_open, in place: `buf` becomes the plaintext (the tag is cut
// off). On failure the receive counter is unchanged and `buf` holds no
// plaintext (its bytes are unspecified).
[[nodiscard]] Result<void, ProtocolError> session_open_in_place(SessionCipher& cipher, std::vector<uint8_t>& buf);

// One session's sealing state on one side: a key, a counter and a direction
// byte for sending, and the same for receiving.
//
// Messages are opened in exactly the order the peer sealed them: there is no
// replay window and no resynchronisation. A failed seal or open changes
// nothing, so after a damaged message the next genuine one still opens.
//
// Thread safety: each direction has its own lock, taken inside session_seal
// and session_open, so a sender task may seal while a receive loop opens on
// the same cipher without any lock of the caller's, and neither waits for the
// other. The send lock covers only the seal: when several tasks seal for one
// link, the caller must hold one lock of its own around sealing *and* handing
// the bytes to the link, so that messages reach the link in counter order
// (in a session only the pacer's single consumer seals, so this holds).
class SessionCipher {
public:
    // Takes the other cipher's state under its locks; the other is left with
    // wiped keys. Not for a cipher that is in use.
    SessionCipher(SessionCipher&& other);
    SessionCipher& operator=(SessionCipher&&) = delete;
    SessionCipher(const SessionCipher&) = delete;
    SessionCipher& operator=(const SessionCipher&) = delete;
    ~SessionCipher() = default;

    // Messages sealed / opened so far.
    uint64_t send_counter() const;
    uint64_t recv_counter() const;

private:
    struct Half {
        SessionKey key;
        uint64_t counter = 0;
        uint8_t dir = 0;
        mutable std::mutex mutex;
    };

    SessionCipher() = default;

    // Seals `in` into `out` (room for in.size() + SESSION_TAG_LEN bytes; may
    // be `in` itself) and advances the send counter.
    Result<void, ProtocolError> seal_to(uint8_t* out, std::span<const uint8_t> in);
    // Opens `sealed` into `out` (room for sealed.size() - SESSION_TAG_LEN
    // bytes; may be `sealed` itself) and advances the receive counter.
    Result<void, ProtocolError> open_to(uint8_t* out, std::span<const uint8_t> sealed);

    friend SessionCipher session_cipher_new(SharedSecret shared_secret, bool initiator);
    friend Result<std::vector<uint8_t>, ProtocolError> session_seal(SessionCipher& cipher,
                                                                    std::span<const uint8_t> plaintext);
    friend Result<std::vector<uint8_t>, ProtocolError> session_open(SessionCipher& cipher,
                                                                    std::span<const uint8_t> sealed);
    friend Result<void, ProtocolError> session_seal_in_place(SessionCipher& cipher, std::vector<uint8_t>& buf);
    friend Result<void, ProtocolError> session_open_in_place(SessionCipher& cipher, std::vector<uint8_t>& buf);
    friend struct SessionCipherTesting;

    Half send_;
    Half recv_;
};

}  // namespace norva
