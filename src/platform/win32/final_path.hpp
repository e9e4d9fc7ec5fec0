// The final path of an open file or folder, as the system names it.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace norva::sys {

// Every link resolved, normalised, with its drive letter ("\\?\C:\..." or
// "\\?\UNC\server\share\..."); nothing when the system cannot tell, with
// GetLastError saying why.
inline std::optional<std::wstring> final_path_name(HANDLE h) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.assign(n + 1, L'\0');
    }
}

}  // namespace norva::sys
