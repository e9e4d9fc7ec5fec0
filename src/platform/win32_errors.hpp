// The Win32 error codes the portable platform code compares against, with the
// system's values (the code never includes the system's headers for them).
#pragma once

#include <cstdint>

namespace norva {

inline constexpr uint32_t WIN32_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t WIN32_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t WIN32_ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t WIN32_ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t WIN32_ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t WIN32_ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t WIN32_ERROR_CANCELLED = 1223;

}  // namespace norva
