#include "platform/system_error.hpp"

#include <fmt/format.h>

namespace norva {

uint32_t hresult_from_win32(uint32_t code) noexcept {
    if (static_cast<int32_t>(code) <= 0) return code;
    return 0x80070000u | (code & 0xFFFFu);
}

std::string format_system_error(std::string_view message, uint32_t hresult) {
    while (!message.empty()) {
        const char c = message.back();
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') break;
        message.remove_suffix(1);
    }
    if (message.empty()) return fmt::format("0x{:08X}", hresult);
    return fmt::format("{} (0x{:08X})", message, hresult);
}

}  // namespace norva
