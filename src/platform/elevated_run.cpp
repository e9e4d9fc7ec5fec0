#include "platform/elevated_run.hpp"

#include <fmt/format.h>

#include "platform/win32_errors.hpp"

namespace norva {

PlatformError elevated_launch_error(uint32_t win32_code, std::string_view system_text) {
    if (win32_code == WIN32_ERROR_ACCESS_DENIED || win32_code == WIN32_ERROR_CANCELLED) {
        return PlatformError::io("UAC elevation prompt was cancelled or denied");
    }
    return PlatformError::io(fmt::format("failed to launch elevated service installer: {}", system_text));
}

}  // namespace norva
