// No elevation on Linux: the copy starts as it is, marked so that it does
// not start another.
#include <cstdlib>
#include <string_view>

#include "platform/elevated_run.hpp"
#include "platform/input.hpp"
#include "platform/linux/spawn.hpp"

namespace norva {

namespace {
constexpr std::string_view ELEVATED_COPY_ENV = "NORVA_ELEVATED_COPY";

bool is_elevated_copy() { return std::getenv(std::string(ELEVATED_COPY_ENV).c_str()) != nullptr; }
}  // namespace

Result<uint32_t, PlatformError> run_elevated(const std::filesystem::path& exe, std::span<const std::string> args) {
    if (is_elevated_copy()) {
        return Err{elevated_launch_error(0, "this process is already the elevated copy")};
    }
    auto pid = spawn_with_env(exe, args, ELEVATED_COPY_ENV, "1");
    if (!pid) return Err{elevated_launch_error(0, IoError::from_os(pid.error()).message)};
    const int code = wait_exit_code(*pid);
    if (code < 0) return Err{PlatformError::io("WaitForSingleObject failed while waiting for elevated installer")};
    return static_cast<uint32_t>(code);
}

bool may_install_service() { return is_process_elevated() || is_elevated_copy(); }

}  // namespace norva
