/*
 * Turns a Windows error code into UTF-8 text. FormatMessageW allocates the wide message, and
 * trailing spaces and line breaks are cut. WideCharToMultiByte is then called twice: first for the
 * length, then to convert.
 */
#include <windows.h>

#include <string>

#include "proto/error.hpp"

namespace norva {

std::string os_error_message(int code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    if (n == 0 || !buf) return "Unknown error";
    // Trim the trailing line break and full stop spacing FormatMessage adds.
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    // The buffer was allocated by FORMAT_MESSAGE_ALLOCATE_BUFFER, so it is released with LocalFree
    // once the text has been converted.
    LocalFree(buf);
    return out;
}

}  // namespace norva
