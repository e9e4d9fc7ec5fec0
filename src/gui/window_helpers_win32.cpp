// Windows side of the window helpers: the open-file dialog and the shell.
#ifdef _WIN32
#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>

#include <vector>

#include "gui/window_helpers.hpp"

namespace norva {

FilePickResult open_file_dialog() {
    // The buffer starts with a NUL, so the dialog proposes no file name; its length is what
    // nMaxFile reports.
    std::vector<wchar_t> buffer(32768, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = nullptr;
    // The filter is pairs of NUL-terminated strings closed by an extra NUL: here a single entry
    // that shows every file.
    ofn.lpstrFilter = L"All Files (*.*)\0*.*\0\0";
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = static_cast<DWORD>(buffer.size());
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    // A cancel, a failure or an empty result all give no path.
    if (!GetOpenFileNameW(&ofn) || buffer[0] == L'\0') return std::nullopt;
    return std::filesystem::path(std::wstring(buffer.data()));
}

FileDialog system_file_dialog() { return open_file_dialog; }

bool is_network_path(const std::filesystem::path& path) {
    const std::wstring& s = path.native();
    // Two leading separators of either kind mark a UNC path.
    if (s.size() >= 2 && (s[0] == L'\\' || s[0] == L'/') && (s[1] == L'\\' || s[1] == L'/')) return true;  // UNC
    std::error_code ec;
    const auto abs = std::filesystem::absolute(path, ec);
    // A path that cannot be made absolute counts as network, so open_folder refuses it.
    if (ec) return true;
    const std::wstring root = abs.root_path().native();
    if (root.size() >= 2 && root[1] == L':') {
        // For example, a root of "Z:\" gives "Z:\", the form the drive-type query takes.
        const std::wstring drive = root.substr(0, 2) + L"\\";
        return GetDriveTypeW(drive.c_str()) == DRIVE_REMOTE;
    }
    // A rooted path without a drive letter that starts with a separator is treated as network too.
    return !root.empty() && (root[0] == L'\\' || root[0] == L'/');
}

void show_folder_in_shell(const std::filesystem::path& folder) {
    const std::wstring path = folder.native();
    (void)ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace norva
#endif
