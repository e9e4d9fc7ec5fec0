// The elevated copy through ShellExecuteExW with the "runas" verb.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <fmt/format.h>

#include "platform/elevated_run.hpp"
#include "platform/input.hpp"
#include "platform/service_files.hpp"
#include "platform/system_error.hpp"
#include "platform/win32/elevation.hpp"
#include "proto/utf.hpp"

namespace norva {

// Launches exe elevated with the joined arguments, then blocks with no timeout until it exits and
// returns its exit code; a refused or failed launch becomes elevated_launch_error.
Result<uint32_t, PlatformError> run_elevated(const std::filesystem::path& exe, std::span<const std::string> args) {
    const std::wstring file = exe.wstring();
    const std::wstring parameters = to_wide(join_windows_args(args));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // Makes ShellExecuteExW return the process handle, which the wait below needs.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
        // Read first, before close_handle can change the last error.
        const uint32_t code = GetLastError();
        if (info.hProcess) (void)close_handle(info.hProcess);
        return Err{elevated_launch_error(code, win32_error_text(code))};
    }
    if (!info.hProcess) return Err{PlatformError::io("elevated installer launched without process handle")};

    // A placeholder that every branch below replaces.
    Result<uint32_t, PlatformError> outcome = Err{PlatformError::io("")};
    if (WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0) {
        outcome = Err{PlatformError::io("WaitForSingleObject failed while waiting for elevated installer")};
    } else if (DWORD code = 0; !GetExitCodeProcess(info.hProcess, &code)) {
        outcome = Err{PlatformError::io(fmt::format("GetExitCodeProcess failed: {}", win32_error_text(GetLastError())))};
    } else {
        outcome = static_cast<uint32_t>(code);
    }
    (void)close_handle(info.hProcess);
    return outcome;
}

// Installing the service requires this process to be elevated already.
bool may_install_service() { return is_process_elevated(); }

}  // namespace norva
