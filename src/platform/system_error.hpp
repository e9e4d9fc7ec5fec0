// How Windows failures read inside the service's messages: the system's
// message for the error, then the error as an HRESULT in parentheses,
// "Access is denied. (0x80070005)"; only "0x80070005" when the system has no
// message for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norva {

// A Win32 error code above 0 becomes 0x8007 in the upper half and the code's
// low 16 bits in the lower half; 0 and values that already are HRESULTs
// (the top bit set) stay as they are.
uint32_t hresult_from_win32(uint32_t code) noexcept;

// `message` with its trailing white space removed, a space and the HRESULT
// as "(0x" and eight upper-case hexadecimal digits ")"; just "0x..." when
// nothing of the message is left.
std::string format_system_error(std::string_view message, uint32_t hresult);

#ifdef _WIN32
// format_system_error for a Win32 error code, with the system's message.
std::string win32_error_text(uint32_t code);
#endif

}  // namespace norva
