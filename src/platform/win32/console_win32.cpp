#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/console.hpp"

namespace norva {
namespace {

// A standard handle that leads somewhere (a console, a pipe or a file).
bool handed_down(DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

std::u16string process_command_line() {
    const wchar_t* line = GetCommandLineW();
    return line ? std::u16string(reinterpret_cast<const char16_t*>(line)) : std::u16string();
}

void attach_parent_console() {
    const bool out = handed_down(STD_OUTPUT_HANDLE);
    const bool err = handed_down(STD_ERROR_HANDLE);
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        FILE* f = nullptr;
        if (!out) _wfreopen_s(&f, L"CONOUT$", L"w", stdout);
        if (!err) _wfreopen_s(&f, L"CONOUT$", L"w", stderr);
    } else {
        (void)GetLastError();
    }
    // The bytes as written: a line feed stays a line feed.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace norva
