/*
 * Computes SHA-256 through an OpenSSL EVP digest context owned by a unique_ptr whose deleter frees
 * it. The constructor allocates and starts the context, update feeds bytes and finish returns the
 * digest, then restarts the context so the same object can hash again. `of` does all three steps
 * once. Every OpenSSL failure is thrown as an exception.
 */
#include "session/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace norva {
namespace {

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void init(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
}

}  // namespace

void Sha256::CtxFree::operator()(void* ctx) const noexcept { EVP_MD_CTX_free(ctx_of(ctx)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    init(ctx_of(ctx_.get()));
}

void Sha256::update(std::span<const uint8_t> bytes) {
    // An empty span returns at once, without calling OpenSSL.
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(ctx_of(ctx_.get()), bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

Sha256::Digest Sha256::finish() {
    Digest out{};
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx_of(ctx_.get()), out.data(), &len) != 1 || len != out.size()) {
        throw std::runtime_error("SHA-256 final failed");
    }
    init(ctx_of(ctx_.get()));
    return out;
}

Sha256::Digest Sha256::of(std::span<const uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

bool digests_equal(const Sha256::Digest& a, const Sha256::Digest& b) noexcept {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace norva
