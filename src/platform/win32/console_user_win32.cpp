// The console user through the active console session's user token: its
// user's SID, its profile folder, and an impersonation copy of it kept for
// the steps that run as that user.
#include "platform/console_user.hpp"

#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "platform/win32/elevation.hpp"

namespace norva {

std::vector<uint8_t> token_user_sid(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buf(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    const DWORD len = GetLengthSid(user->User.Sid);
    const auto* p = static_cast<const uint8_t*>(user->User.Sid);
    return std::vector<uint8_t>(p, p + len);
}

namespace sys {
namespace {

constexpr DWORD NO_CONSOLE_SESSION = 0xFFFFFFFF;

HANDLE handle_of(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::optional<std::filesystem::path> profile_of(HANDLE token) {
    DWORD len = 0;
    (void)GetUserProfileDirectoryW(token, nullptr, &len);
    if (len == 0) return std::nullopt;
    std::vector<wchar_t> buf(len);
    if (!GetUserProfileDirectoryW(token, buf.data(), &len)) return std::nullopt;
    std::size_t n = 0;
    while (n < buf.size() && buf[n] != L'\0') ++n;
    if (n == 0) return std::nullopt;
    return std::filesystem::path(std::wstring(buf.data(), n));
}

}  // namespace

std::optional<ConsoleUser> ConsoleUser::current() {
    const DWORD session = WTSGetActiveConsoleSessionId();
    if (session == NO_CONSOLE_SESSION) return std::nullopt;
    HANDLE primary = nullptr;
    // ERROR_NO_TOKEN: nobody is logged on in that session.
    if (!WTSQueryUserToken(session, &primary)) return std::nullopt;
    const std::vector<uint8_t> sid = token_user_sid(primary);
    auto profile = profile_of(primary);
    // A copy that can only be impersonated and read.
    HANDLE token = nullptr;
    const BOOL copied =
        DuplicateTokenEx(primary, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation, TokenImpersonation,
                         &token);
    (void)close_handle(primary);
    if (!copied) return std::nullopt;
    if (sid.empty()) {
        (void)close_handle(token);
        return std::nullopt;
    }
    return ConsoleUser(std::string(sid.begin(), sid.end()), std::move(profile), reinterpret_cast<intptr_t>(token));
}

ConsoleUser::~ConsoleUser() {
    if (token_) (void)close_handle(handle_of(token_));
}

Result<void, IoError> ConsoleUser::run_as(const std::function<void()>& step) const {
    if (!ImpersonateLoggedOnUser(handle_of(token_))) {
        return Err{IoError::from_os(static_cast<int>(GetLastError()))};
    }
    // A thread left with the user's rights would run later work of the pool
    // as that user; there is no safe way on from there.
    auto revert = [] {
        if (!RevertToSelf()) std::abort();
    };
    try {
        step();
    } catch (...) {
        revert();
        throw;
    }
    revert();
    return Ok{};
}

}  // namespace sys
}  // namespace norva
