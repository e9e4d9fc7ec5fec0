// Access rules on Windows: the SDDL text becomes a protected DACL, set with
// the Administrators group as owner on a path that is checked not to be a
// reparse point and held open (without delete sharing) meanwhile.
#include <windows.h>
// Security headers after windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include <fmt/format.h>

#include "platform/service_files.hpp"
#include "platform/storage_sys.hpp"
#include "platform/system_error.hpp"
#include "proto/utf.hpp"

namespace norva {
namespace {

class LocalMemory {
public:
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (p_) LocalFree(p_);
    }
    PSECURITY_DESCRIPTOR* out() noexcept { return &p_; }
    PSECURITY_DESCRIPTOR get() const noexcept { return p_; }

private:
    PSECURITY_DESCRIPTOR p_ = nullptr;
};

class FileHandle {
public:
    explicit FileHandle(HANDLE h) noexcept : h_(h) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (valid()) CloseHandle(h_);
    }
    HANDLE get() const noexcept { return h_; }
    bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

private:
    HANDLE h_;
};

PlatformError io(std::string text) { return PlatformError::io(std::move(text)); }

}  // namespace

std::string win32_error_text(uint32_t code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::string message;
    if (n != 0 && buf) message = from_wide(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    return format_system_error(message, hresult_from_win32(code));
}

Result<void, PlatformError> apply_sddl(const std::filesystem::path& path, std::string_view sddl) {
    const std::wstring wide = to_wide(sddl);
    LocalMemory descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, descriptor.out(),
                                                              nullptr)) {
        return Err{io(fmt::format("SDDL parse failed: {}", win32_error_text(GetLastError())))};
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
        return Err{io(fmt::format("GetSecurityDescriptorDacl failed: {}", win32_error_text(GetLastError())))};
    }
    if (!present || !dacl) return Err{io("SDDL descriptor did not contain a DACL")};

    const std::string shown = sys::path_to_utf8(path);
    // Held open without delete sharing, the entry cannot be renamed or
    // replaced by a link while its rules change.
    FileHandle entry(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry.valid()) return Err{io(fmt::format("cannot open {}: {}", shown, win32_error_text(GetLastError())))};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(entry.get(), &info)) {
        return Err{io(fmt::format("cannot read the attributes of {}: {}", shown, win32_error_text(GetLastError())))};
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Err{io(reparse_point_refusal(path))};

    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) {
        return Err{io(fmt::format("CreateWellKnownSid failed: {}", win32_error_text(GetLastError())))};
    }
    std::wstring target = path.wstring();
    const DWORD code = SetNamedSecurityInfoW(
        target.data(), SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, admins,
        nullptr, dacl, nullptr);
    if (code != ERROR_SUCCESS) return Err{io(fmt::format("SetNamedSecurityInfoW failed on {}: win32 error {}", shown, code))};
    return Ok{};
}

Result<bool, PlatformError> data_dir_trusted(const std::filesystem::path& dir) {
    const std::string shown = sys::path_to_utf8(dir);
    FileHandle entry(CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry.valid()) return Err{io(fmt::format("cannot open {}: {}", shown, win32_error_text(GetLastError())))};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(entry.get(), &info)) {
        return Err{io(fmt::format("cannot read the attributes of {}: {}", shown, win32_error_text(GetLastError())))};
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return false;
    }
    PSID owner = nullptr;
    LocalMemory descriptor;
    const DWORD code = GetSecurityInfo(entry.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                       nullptr, nullptr, descriptor.out());
    if (code != ERROR_SUCCESS) return Err{io(fmt::format("cannot read the owner of {}: {}", shown, win32_error_text(code)))};
    if (!owner || !IsValidSid(owner)) return false;
    if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
    // This process's own user (LocalSystem for the service itself).
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    FileHandle own(token);
    DWORD size = 0;
    GetTokenInformation(own.get(), TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buf(size);
    if (size == 0 || !GetTokenInformation(own.get(), TokenUser, buf.data(), size, &size)) return false;
    return EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid) != FALSE;
}

}  // namespace norva
