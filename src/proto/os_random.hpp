// Random bytes from the operating system's cryptographic generator.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace norva {

// Fills `out` with bytes from the system's cryptographic random source.
// Returns false when the source fails; `out` must then not be used. Never
// aborts (unlike randombytes_buf). An empty buffer always succeeds.
[[nodiscard]] bool os_random(std::span<uint8_t> out) noexcept;

// Name of the source os_random draws from on this system: "getrandom",
// "ProcessPrng" or "BCryptGenRandom".
std::string_view os_random_source() noexcept;

}  // namespace norva
