// Owners of secret material (seeds, shared secrets, derived keys, password
// bytes): every copy is overwritten with zeros when it is dropped or moved from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include <sodium/utils.h>

namespace norva {

// Runs sodium_init once per process (thread-safe). False when libsodium could
// not be initialised; callers report that instead of using libsodium. Its
// random functions are routed to the same system source as os_random, so
// initialisation itself draws nothing and cannot abort.
[[nodiscard]] bool ensure_sodium() noexcept;

// Constant-time comparison for equal lengths; different lengths compare unequal.
[[nodiscard]] bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// A fixed-size secret, zero-filled when made. Copies are explicit (clone()).
template <size_t N>
class SecretBytes {
public:
    SecretBytes() noexcept = default;
    explicit SecretBytes(std::span<const uint8_t, N> src) noexcept {
        if constexpr (N > 0) std::memcpy(bytes_.data(), src.data(), N);
    }
    SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(); }

    [[nodiscard]] SecretBytes clone() const noexcept { return SecretBytes(span()); }

    uint8_t* data() noexcept { return bytes_.data(); }
    const uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr size_t size() noexcept { return N; }
    std::span<uint8_t, N> span() noexcept { return std::span<uint8_t, N>(bytes_); }
    std::span<const uint8_t, N> span() const noexcept { return std::span<const uint8_t, N>(bytes_); }
    uint8_t& operator[](size_t i) noexcept { return bytes_[i]; }
    const uint8_t& operator[](size_t i) const noexcept { return bytes_[i]; }

    void wipe() noexcept { sodium_memzero(bytes_.data(), N); }

private:
    std::array<uint8_t, N> bytes_{};
};

// A secret whose length is fixed when it is made. Never reallocates, so no
// stale copy is left behind in freed memory.
class SecretVec {
public:
    SecretVec() noexcept = default;
    // `n` zero bytes.
    explicit SecretVec(size_t n) : bytes_(n ? std::make_unique<uint8_t[]>(n) : nullptr), size_(n) {}
    explicit SecretVec(std::span<const uint8_t> src) : SecretVec(src.size()) {
        if (size_) std::memcpy(bytes_.get(), src.data(), size_);
    }
    SecretVec(SecretVec&& other) noexcept : bytes_(std::move(other.bytes_)), size_(other.size_) {
        other.size_ = 0;
    }
    SecretVec& operator=(SecretVec&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            size_ = other.size_;
            other.size_ = 0;
        }
        return *this;
    }
    SecretVec(const SecretVec&) = delete;
    SecretVec& operator=(const SecretVec&) = delete;
    ~SecretVec() { wipe(); }

    [[nodiscard]] SecretVec clone() const { return SecretVec(span()); }

    uint8_t* data() noexcept { return bytes_.get(); }
    const uint8_t* data() const noexcept { return bytes_.get(); }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<uint8_t> span() noexcept { return {bytes_.get(), size_}; }
    std::span<const uint8_t> span() const noexcept { return {bytes_.get(), size_}; }
    uint8_t& operator[](size_t i) noexcept { return bytes_[i]; }
    const uint8_t& operator[](size_t i) const noexcept { return bytes_[i]; }

    // Zeroes the bytes; the length stays.
    void wipe() noexcept {
        if (size_) sodium_memzero(bytes_.get(), size_);
    }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
};

}  // namespace norva
