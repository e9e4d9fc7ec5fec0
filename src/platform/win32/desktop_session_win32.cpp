// The console session, desktop names and the launch of session workers with
// CreateProcessAsUserW.
#include "platform/desktop_session.hpp"
#include "platform/service_files.hpp"

#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <fmt/format.h>

#include "platform/win32/elevation.hpp"
#include "proto/utf.hpp"

namespace norva {

namespace {

// TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID
constexpr DWORD WORKER_TOKEN_ACCESS = 0x18B;
// WTSGetActiveConsoleSessionId returns this value when no session is attached to the physical
// console; active_console_session and spawn_session_worker both test for it.
constexpr DWORD NO_CONSOLE = 0xFFFFFFFF;
// Capacity of the desktop name buffer in UTF-16 units, which makes the buffer 512 bytes.
constexpr size_t DESKTOP_NAME_UNITS = 256;

// "{system message} (0x80070005)": the message, then the error as an HRESULT.
std::string system_error_text(DWORD code) {
    // Code 0 maps to 0 instead of going through HRESULT_FROM_WIN32; otherwise ERROR_ACCESS_DENIED
    // (5) becomes 0x80070005.
    const auto hr = static_cast<uint32_t>(code == 0 ? 0 : HRESULT_FROM_WIN32(code));
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::string message;
    // Trimmed so trailing white space in the system text does not reach the result.
    if (n > 0 && buf) message = std::string(trim_unicode_white_space(from_wide(std::wstring_view(buf, n))));
    if (buf) LocalFree(buf);
    // When the system has no text for the code, only the bracketed HRESULT is returned.
    if (message.empty()) return fmt::format("(0x{:08X})", hr);
    return fmt::format("{} (0x{:08X})", message, hr);
}

// Formats "what: message (0xHHHHHHHH)" from the thread's last error, so it must run before any
// other API call can overwrite GetLastError.
PlatformError last_error(std::string_view what) {
    return PlatformError::io(fmt::format("{}: {}", what, system_error_text(GetLastError())));
}

// An owned handle, closed at the end of its scope.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    // Swapping hands the previous handle to the moved-from object, whose destructor then closes
    // it.
    Handle& operator=(Handle&& o) noexcept {
        std::swap(h_, o.h_);
        return *this;
    }
    // close_handle skips null and INVALID_HANDLE_VALUE, so an empty or moved-from Handle closes
    // nothing.
    ~Handle() { (void)close_handle(h_); }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// The normalised name of a desktop handle; none when it cannot be read.
std::optional<std::string> desktop_object_name(HDESK desktop) {
    wchar_t buf[DESKTOP_NAME_UNITS] = {};
    DWORD needed = 0;
    // sizeof buf is in bytes (512), the unit GetUserObjectInformationW expects; a name too long
    // for the buffer fails here and gives none.
    if (!GetUserObjectInformationW(desktop, UOI_NAME, buf, sizeof buf, &needed)) return std::nullopt;
    // needed is a byte count that includes the terminator: a 7-character name reports 16 bytes,
    // giving 8 units; a zero or full count falls back to the whole buffer.
    const size_t units = needed > 0 && needed < sizeof buf ? needed / 2 : DESKTOP_NAME_UNITS;
    const std::string name = wide_to_string(buf, units);
    // A blank name counts as unreadable rather than as a desktop.
    if (trim_unicode_white_space(name).empty()) return std::nullopt;
    return normalize_desktop_name(name);
}

// A primary copy of `token`, moved into `session` when one is given.
Result<Handle, PlatformError> duplicate_primary_token(HANDLE token, std::optional<uint32_t> session) {
    HANDLE copy = nullptr;
    if (!DuplicateTokenEx(token, WORKER_TOKEN_ACCESS, nullptr, SecurityIdentification, TokenPrimary, &copy)) {
        return Err{last_error("DuplicateTokenEx failed")};
    }
    // Owned from here on, so the copy is closed if the session change below fails.
    Handle owned(copy);
    if (session) {
        DWORD id = *session;
        // Moves the copy into the target session so the worker runs there rather than in this
        // process's session.
        if (!SetTokenInformation(copy, TokenSessionId, &id, sizeof id)) {
            return Err{last_error("SetTokenInformation(TokenSessionId) failed")};
        }
    }
    return owned;
}

// The service's own token placed in `session`.
Result<Handle, PlatformError> system_token_for_session(uint32_t session) {
    HANDLE process_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), WORKER_TOKEN_ACCESS, &process_token)) {
        return Err{last_error("OpenProcessToken failed")};
    }
    // Keeps this process's token open only until the duplicate has been made.
    const Handle owned(process_token);
    return duplicate_primary_token(process_token, session);
}

// The worker's token: the logged-on user's only when it is elevated,
// otherwise the service's own in the session.
Result<Handle, PlatformError> worker_token(uint32_t session, const std::string& desktop) {
    // On the winlogon desktop the worker runs with the service's token, and the user's token is
    // not asked for.
    if (is_winlogon_desktop(desktop)) return system_token_for_session(session);
    HANDLE user = nullptr;
    if (!WTSQueryUserToken(session, &user)) {
        const DWORD error = GetLastError();
        // ERROR_NO_TOKEN means no user is logged on in the session, which also falls back to the
        // service's token; any other failure is returned.
        if (error == ERROR_NO_TOKEN) return system_token_for_session(session);
        return Err{PlatformError::io(
            fmt::format("WTSQueryUserToken failed for session {}: {}", session, system_error_text(error)))};
    }
    const Handle user_token(user);
    // A failed elevation query is treated the same as not elevated.
    const auto elevated = token_is_elevated(user);
    // No session is passed because the user's token already belongs to its session.
    if (elevated && *elevated) return duplicate_primary_token(user, std::nullopt);
    return system_token_for_session(session);
}

void destroy_environment_block(void* block) {
    if (block) (void)DestroyEnvironmentBlock(block);
}

}  // namespace

// Opens the desktop that currently receives input only to read its name, and closes it again
// before returning; none if it cannot be opened.
std::optional<std::string> input_desktop_name() {
    HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (!desktop) return std::nullopt;
    auto name = desktop_object_name(desktop);
    (void)CloseDesktop(desktop);
    return name;
}

std::optional<std::string> thread_desktop_name() {
    HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    if (!desktop) return std::nullopt;
    return desktop_object_name(desktop);  // not closed: the thread's own
}

std::optional<uint32_t> active_console_session() {
    const DWORD id = WTSGetActiveConsoleSessionId();
    if (id == NO_CONSOLE) return std::nullopt;
    return id;
}

Result<StartedWorker, PlatformError> spawn_session_worker(const std::filesystem::path& exe,
                                                          const std::array<std::string, 3>& args,
                                                          const std::string& desktop) {
    // Read directly here, because a worker needs a console session to be placed in.
    const DWORD session = WTSGetActiveConsoleSessionId();
    if (session == NO_CONSOLE) return Err{PlatformError::unsupported("no active console session available")};
    // NORVA_TRY returns any token error from this function unchanged.
    const Handle token = NORVA_TRY(worker_token(session, desktop));

    void* environment = nullptr;
    // A failed block leaves environment null, and CreateProcessAsUserW then gives the child this
    // process's environment.
    if (!CreateEnvironmentBlock(&environment, token.get(), FALSE)) environment = nullptr;

    std::wstring desktop_w = to_wide(desktop);
    // The quoted executable comes first, then each of the three arguments, quoted and separated by
    // single spaces.
    std::string command = quote_windows_arg(from_wide(exe.wstring()));
    for (const auto& a : args) command += " " + quote_windows_arg(a);
    std::wstring command_w = to_wide(command);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // lpDesktop points into desktop_w, which must outlive the CreateProcessAsUserW call.
    startup.lpDesktop = desktop_w.data();
    PROCESS_INFORMATION process{};
    // CreateEnvironmentBlock produces a UTF-16 block, which needs CREATE_UNICODE_ENVIRONMENT;
    // without a block the flag is left out.
    const DWORD flags = CREATE_NO_WINDOW | (environment ? CREATE_UNICODE_ENVIRONMENT : 0);
    const BOOL created = CreateProcessAsUserW(token.get(), nullptr, command_w.data(), nullptr, nullptr, FALSE, flags,
                                              environment, nullptr, &startup, &process);
    // Captured before destroy_environment_block can replace the last error.
    const DWORD error = GetLastError();
    destroy_environment_block(environment);
    if (!created) {
        return Err{PlatformError::io(
            fmt::format("CreateProcessAsUserW failed for session {}: {}", session, system_error_text(error)))};
    }
    (void)close_handle(process.hThread);
    (void)close_handle(process.hProcess);
    // The process and thread handles are already closed, so the caller follows the worker only by
    // its id and session.
    return StartedWorker{static_cast<uint32_t>(process.dwProcessId), static_cast<uint32_t>(session)};
}

// None when the process cannot be opened, has not exited within timeout, or its exit code cannot
// be read; a timeout leaves the process running.
std::optional<int> wait_session_worker_exit(uint32_t pid, std::chrono::milliseconds timeout) {
    const Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.get()) return std::nullopt;
    // Any result other than WAIT_OBJECT_0, whether a timeout or a failure, gives none.
    if (WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return std::nullopt;
    return static_cast<int>(code);
}

}  // namespace norva
