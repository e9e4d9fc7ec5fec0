// Hex literals and OpenSSL as an independent reference for the crypto tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace norva::test {

// Whether every byte is zero (a wiped or never-filled buffer).
inline bool all_zero(std::span<const uint8_t> s) {
    // An empty span gives true, since all_of over no elements is true.
    return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
}

// Bytes written out as numbers: B({0x01, 0xFF}).
inline std::vector<uint8_t> B(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    // Each int keeps only its low 8 bits, so 256 becomes 0 and -1 becomes 255.
    for (int x : v) out.push_back(static_cast<uint8_t>(x));
    return out;
}

// Two hex digits per byte, high nibble first, in either case, so "0aFF" gives {0x0A, 0xFF}. An odd
// length or any other character throws invalid_argument, and empty input gives an empty vector.
inline std::vector<uint8_t> unhex(std::string_view hex) {
    auto nibble = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("bad hex digit");
    };
    if (hex.size() % 2) throw std::invalid_argument("odd hex length");
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return out;
}

// Same decoding, but the result must be exactly N bytes: 64 digits fill a 32-byte array, and any
// other length throws.
template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view hex) {
    const auto v = unhex(hex);
    if (v.size() != N) throw std::invalid_argument("wrong hex length");
    std::array<uint8_t, N> a{};
    std::memcpy(a.data(), v.data(), N);
    return a;
}

// SHA-256 over the concatenation of the parts.
inline std::array<uint8_t, 32> openssl_sha256(std::initializer_list<std::span<const uint8_t>> parts) {
    // unique_ptr frees the context on every path, including the throws below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    // Any failing OpenSSL call throws runtime_error, so a test never compares against a partial
    // digest.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init");
    for (auto p : parts) {
        if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) throw std::runtime_error("sha256 update");
    }
    // len is checked to be 32, so an output of any other size throws as well.
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != 32) throw std::runtime_error("sha256 final");
    return out;
}

// Views the characters as bytes without copying; the span is only valid while the storage behind s
// lives.
inline std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ChaCha20-Poly1305 (RFC 8439) with empty associated data: ciphertext || tag.
inline std::vector<uint8_t> openssl_chacha20_poly1305_seal(std::span<const uint8_t, 32> key,
                                                           std::span<const uint8_t, 12> nonce,
                                                           std::span<const uint8_t> plaintext) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::vector<uint8_t> out(plaintext.size() + 16);
    int len = 0, total = 0;
    // The IV length is set to 12 before a second init call supplies the key and nonce.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
        throw std::runtime_error("chacha20-poly1305 init");
    }
    // Update is skipped for empty plaintext, so the output is then just the tag.
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
            throw std::runtime_error("chacha20-poly1305 update");
        total = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) throw std::runtime_error("chacha20-poly1305 final");
    total += len;
    // ChaCha20 is a stream cipher, so update and final together must produce exactly the plaintext
    // length; the tag is then written right after it, filling the last 16 bytes.
    if (static_cast<size_t>(total) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + total) != 1) {
        throw std::runtime_error("chacha20-poly1305 tag");
    }
    return out;
}

// Public key and signature returned by openssl_ed25519_sign.
struct OpenSslEd25519 {
    std::array<uint8_t, 32> public_key{};
    std::array<uint8_t, 64> signature{};
};

// Ed25519 public key of `seed` and its signature over `message`.
inline OpenSslEd25519 openssl_ed25519_sign(std::span<const uint8_t, 32> seed, std::span<const uint8_t> message) {
    // The 32-byte seed is loaded as a raw private key. Its public key is read back, and the
    // message is signed in one call with no digest passed, as Ed25519 signing in OpenSSL requires.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    OpenSslEd25519 out;
    size_t pk_len = out.public_key.size(), sig_len = out.signature.size();
    // Lengths are checked after the calls, so a short key or signature also throws.
    if (!key || !ctx || EVP_PKEY_get_raw_public_key(key.get(), out.public_key.data(), &pk_len) != 1 ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), out.signature.data(), &sig_len, message.data(), message.size()) != 1 ||
        pk_len != 32 || sig_len != 64) {
        throw std::runtime_error("ed25519 sign");
    }
    return out;
}

}  // namespace norva::test
