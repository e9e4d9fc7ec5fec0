// Running SHA-256 over the bytes of a transferred file (OpenSSL's EVP).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace norva {

class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;

    void update(std::span<const uint8_t> bytes);
    // The digest of everything fed in; the state starts over afterwards.
    Digest finish();

    static Digest of(std::span<const uint8_t> bytes);

private:
    struct CtxFree {
        void operator()(void* ctx) const noexcept;
    };
    std::unique_ptr<void, CtxFree> ctx_;
};

// Compares two digests in constant time.
bool digests_equal(const Sha256::Digest& a, const Sha256::Digest& b) noexcept;

}  // namespace norva
