// Running a copy of a program with administrator rights, for the service
// installer started without them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "runtime/result.hpp"

namespace norva {

// Starts `exe` with `args` through the shell's "runas" verb (the user is
// asked for consent), hidden, waits without a time limit for it to end and
// gives its exit code. Errors (Io): the consent refused, the launch failed,
// no process to wait for, the wait or the exit code failed.
// (Linux stand-in: no elevation exists; the program is started as it is
// with posix_spawn, marked as the elevated copy, and a copy so marked
// refuses to start another.)
Result<uint32_t, PlatformError> run_elevated(const std::filesystem::path& exe, std::span<const std::string> args);

// Whether this process may install the service itself: it runs elevated
// (Linux: as root, or as the copy run_elevated started).
bool may_install_service();

// The error of a failed elevated launch: a refused consent (Win32
// ERROR_ACCESS_DENIED or ERROR_CANCELLED) reads "UAC elevation prompt was
// cancelled or denied"; any other code "failed to launch elevated service
// installer: {system_text}".
PlatformError elevated_launch_error(uint32_t win32_code, std::string_view system_text);

}  // namespace norva
