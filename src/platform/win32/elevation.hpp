// Process elevation, a token's user and handle closing, for the input probe,
// the service installer, the worker launcher, the pipes and the console user.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "runtime/result.hpp"

namespace norva {

// GetTokenInformation(TokenElevation) on `token`: the elevation flag, or the
// Win32 error of the query.
Result<bool, uint32_t> token_is_elevated(HANDLE token);

// Whether the primary token of `process` is elevated: OpenProcessToken with
// TOKEN_QUERY, then token_is_elevated; the Win32 error of the failing step.
Result<bool, uint32_t> process_token_elevated(HANDLE process);

// The SID of a token's user, as bytes; empty when it cannot be read.
std::vector<uint8_t> token_user_sid(HANDLE token);

// CloseHandle, skipping null and INVALID_HANDLE_VALUE; the Win32 error on failure.
Result<void, uint32_t> close_handle(HANDLE handle);

}  // namespace norva
