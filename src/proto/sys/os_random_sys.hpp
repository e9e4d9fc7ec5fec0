// Per-OS backend of os_random (sys/linux or sys/win32).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace norva::sys {

// Fills `out` from the system generator; false on failure.
bool os_random_fill(std::span<uint8_t> out) noexcept;

// The name of the generator os_random_fill uses.
std::string_view os_random_source() noexcept;

}  // namespace norva::sys
