// Access rules on Windows: the SDDL text becomes a protected DACL, set with
// the Administrators group as owner on a path that is checked not to be a
// reparse point and held open (without delete sharing) meanwhile. The data
// folder is made with its rules and owner in one step, and its owner, rules
// and entries are read through a handle held the same way.
#include <windows.h>
// Security headers after windows.h.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/service_files.hpp"
#include "platform/storage_sys.hpp"
#include "platform/system_error.hpp"
#include "platform/win32/final_path.hpp"
#include "proto/utf.hpp"

namespace norva {
namespace {

// Owns a buffer that the security calls allocate with LocalAlloc and frees it with LocalFree;
// copying is deleted so the buffer is freed exactly once.
class LocalMemory {
public:
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (p_) LocalFree(p_);
    }
    // The address that a conversion or query call fills in; the object owns whatever is written
    // there.
    PSECURITY_DESCRIPTOR* out() noexcept { return &p_; }
    PSECURITY_DESCRIPTOR get() const noexcept { return p_; }

private:
    PSECURITY_DESCRIPTOR p_ = nullptr;
};

// Closes the handle it was given when it goes out of scope; it is used for file handles and also
// for the process token.
class FileHandle {
public:
    explicit FileHandle(HANDLE h) noexcept : h_(h) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (valid()) CloseHandle(h_);
    }
    HANDLE get() const noexcept { return h_; }
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, while other calls leave null, so both
    // count as no handle.
    bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

private:
    HANDLE h_;
};

PlatformError io(std::string text) { return PlatformError::io(std::move(text)); }

}  // namespace

// FormatMessageW allocates the text; when no message is found, `message` stays empty and only the
// HRESULT form of the code carries the meaning.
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

// Parses the SDDL, takes its DACL, checks the entry is not a link, then sets that DACL as
// protected, with Administrators as owner.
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
    // `dacl` points into the descriptor's buffer, so `descriptor` must outlive the
    // SetNamedSecurityInfoW call below, which it does.
    if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
        return Err{io(fmt::format("GetSecurityDescriptorDacl failed: {}", win32_error_text(GetLastError())))};
    }
    // A descriptor whose SDDL has no "D:" part yields no DACL; applying a null DACL would grant
    // everyone access, so it is refused.
    if (!present || !dacl) return Err{io("SDDL descriptor did not contain a DACL")};

    const std::string shown = sys::path_to_utf8(path);
    // Held open without delete sharing, the entry cannot be renamed or
    // replaced by a link while its rules change.
    FileHandle entry(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened, and FILE_FLAG_OPEN_REPARSE_POINT
    // opens a link itself so the check below sees it.
    if (!entry.valid()) return Err{io(fmt::format("cannot open {}: {}", shown, win32_error_text(GetLastError())))};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(entry.get(), &info)) {
        return Err{io(fmt::format("cannot read the attributes of {}: {}", shown, win32_error_text(GetLastError())))};
    }
    // A junction or symbolic link is refused outright rather than having the rules land on
    // whatever it points to.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Err{io(reparse_point_refusal(path))};

    // SECURITY_MAX_SID_SIZE is large enough for any SID, and CreateWellKnownSid writes the real
    // size back into admins_size.
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) {
        return Err{io(fmt::format("CreateWellKnownSid failed: {}", win32_error_text(GetLastError())))};
    }
    // A copy is needed because SetNamedSecurityInfoW takes a non-const string.
    std::wstring target = path.wstring();
    // PROTECTED_DACL_SECURITY_INFORMATION stops the entry from inheriting rules from its parent,
    // so only the SDDL's entries remain; the group argument is left null and so stays unchanged.
    const DWORD code = SetNamedSecurityInfoW(
        target.data(), SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, admins,
        nullptr, dacl, nullptr);
    if (code != ERROR_SUCCESS) return Err{io(fmt::format("SetNamedSecurityInfoW failed on {}: win32 error {}", shown, code))};
    return Ok{};
}

// The handle is reset to INVALID, so a second close does nothing.
void DataDirHandle::close() noexcept {
    if (h_ != INVALID) CloseHandle(reinterpret_cast<HANDLE>(h_));
    h_ = INVALID;
}

namespace {

// Opened without delete sharing, so that it cannot be renamed while held; a
// link or junction is opened itself, not followed.
HANDLE open_entry(const std::filesystem::path& path) {
    // READ_CONTROL lets GetSecurityInfo read the owner and DACL, FILE_READ_ATTRIBUTES lets
    // GetFileInformationByHandle run, and FILE_LIST_DIRECTORY lets folder_empty list entries
    // through this one handle.
    return CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

PlatformError open_failed(const std::filesystem::path& path, DWORD code) {
    return io(fmt::format("cannot open {}: {}", sys::path_to_utf8(path), win32_error_text(code)));
}

// Whether `acl` holds exactly the entries of `expected`, in the same order.
bool same_entries(const ACL* acl, const ACL* expected) {
    // A null list on either side counts as different, as do differing entry counts.
    if (!acl || !expected || acl->AceCount != expected->AceCount) return false;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* a = nullptr;
        void* b = nullptr;
        if (!GetAce(const_cast<ACL*>(acl), i, &a) || !GetAce(const_cast<ACL*>(expected), i, &b)) return false;
        const auto* ha = static_cast<const ACE_HEADER*>(a);
        const auto* hb = static_cast<const ACE_HEADER*>(b);
        // Entries are compared byte for byte at the same index, so two lists holding the same
        // entries in a different order do not match.
        if (ha->AceSize != hb->AceSize || std::memcmp(a, b, ha->AceSize) != 0) return false;
    }
    return true;
}

// Compares the SID with the user in this process's token.
Result<bool, PlatformError> is_process_user(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return Err{io(fmt::format("cannot read this process's user: {}", win32_error_text(GetLastError())))};
    }
    FileHandle own(token);
    DWORD size = 0;
    // The first call passes no buffer only to learn the size, so its failure is expected; a size
    // of 0 is then treated as an error.
    GetTokenInformation(own.get(), TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buf(size);
    if (size == 0 || !GetTokenInformation(own.get(), TokenUser, buf.data(), size, &size)) {
        return Err{io(fmt::format("cannot read this process's user: {}", win32_error_text(GetLastError())))};
    }
    // The token buffer holds the TOKEN_USER structure followed by the SID it points to, so `buf`
    // must stay alive until EqualSid returns.
    return EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid) != FALSE;
}

// The SID as text ("S-1-5-32-544"); empty when it cannot be shown.
std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text) || !text) return {};
    std::string out = from_wide(std::wstring_view(text));
    LocalFree(text);
    return out;
}

// The DACL of `descriptor` as SDDL text ("D:P(A;;FA;;;SY)"); empty when it
// cannot be shown.
std::string dacl_text(PSECURITY_DESCRIPTOR descriptor) {
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr) ||
        !text) {
        return {};
    }
    std::string out = from_wide(std::wstring_view(text));
    LocalFree(text);
    return out;
}

// Whether the folder behind `h` holds no entry besides "." and "..".
Result<bool, PlatformError> folder_empty(HANDLE h, const std::string& shown) {
    // The buffer is aligned to 8 because FILE_ID_BOTH_DIR_INFO holds 64-bit fields; each call
    // fills it with a chain of entries.
    alignas(8) std::array<uint8_t, 4096> buf{};
    // The restart class makes the first call list from the start of the folder regardless of any
    // earlier listing on this handle.
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(h, kind, buf.data(), static_cast<DWORD>(buf.size()))) {
            const DWORD code = GetLastError();
            if (code == ERROR_NO_MORE_FILES) return true;
            return Err{io(fmt::format("cannot list {}: {}", shown, win32_error_text(code)))};
        }
        // Later calls continue where the previous one stopped, and ERROR_NO_MORE_FILES ends the
        // listing with the answer true.
        kind = FileIdBothDirectoryInfo;
        for (size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + at);
            // FileNameLength counts bytes, not characters, and the name is not null-terminated.
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            // The first name other than "." or ".." settles it; for a folder holding only those
            // two, the chain ends, the next call reports no more files, and the result is true.
            if (name != L"." && name != L"..") return false;
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
}

}  // namespace

// Yields nothing when the lookup fails or returns an empty string.
std::optional<std::filesystem::path> program_data_dir() {
    PWSTR folder = nullptr;
    const HRESULT got = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &folder);
    std::optional<std::filesystem::path> path;
    if (SUCCEEDED(got) && folder && *folder) path = std::filesystem::path(folder);
    // Called on every path, since the call may allocate even on failure, and freeing a null
    // pointer is allowed.
    CoTaskMemFree(folder);
    return path;
}

Result<std::string, PlatformError> folder_final_path(const std::filesystem::path& dir) {
    // Unlike open_entry, the folder is opened with delete sharing and without
    // FILE_FLAG_OPEN_REPARSE_POINT, so links on the way are followed and the final path names the
    // real folder.
    const FileHandle folder(CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.valid()) return Err{open_failed(dir, GetLastError())};
    const auto name = sys::final_path_name(folder.get());
    if (!name) {
        return Err{io(fmt::format("cannot read the final path of {}: {}", sys::path_to_utf8(dir),
                                  win32_error_text(GetLastError())))};
    }
    return from_wide(*name);
}

// Nothing, not an error, when the folder or a parent is missing; otherwise the open handle passes
// into the DataDirHandle.
Result<std::optional<DataDirHandle>, PlatformError> open_data_dir(const std::filesystem::path& dir) {
    HANDLE h = open_entry(dir);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<DataDirHandle>{};
        return Err{open_failed(dir, code)};
    }
    return std::optional<DataDirHandle>(std::in_place, reinterpret_cast<intptr_t>(h), dir);
}

// Creates the folder with its rules and owner set at creation, so it never exists with inherited
// rules; returns nothing when it already exists.
Result<std::optional<DataDirHandle>, PlatformError> create_data_dir(const std::filesystem::path& dir) {
    // "O:BA" makes Administrators the owner; DATA_DIR_SDDL supplies the rules.
    const std::wstring rules = L"O:BA" + to_wide(DATA_DIR_SDDL);
    LocalMemory descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, descriptor.out(),
                                                              nullptr)) {
        return Err{io(fmt::format("SDDL parse failed: {}", win32_error_text(GetLastError())))};
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    if (!CreateDirectoryW(dir.c_str(), &attributes)) {
        const DWORD code = GetLastError();
        // An existing folder is left untouched and reported as nothing, so its rules are not
        // assumed to be the ones given here.
        if (code == ERROR_ALREADY_EXISTS) return std::optional<DataDirHandle>{};
        return Err{io(fmt::format("cannot create the folder {}: {}", sys::path_to_utf8(dir), win32_error_text(code)))};
    }
    // If this open fails, the new folder stays behind, and only the error is returned.
    HANDLE h = open_entry(dir);
    if (h == INVALID_HANDLE_VALUE) return Err{open_failed(dir, GetLastError())};
    return std::optional<DataDirHandle>(std::in_place, reinterpret_cast<intptr_t>(h), dir);
}

// Reads every fact through the held handle, so all of them describe the same folder even if the
// path changes meanwhile.
Result<DataDirFacts, PlatformError> inspect_data_dir(const DataDirHandle& dir) {
    const std::string shown = sys::path_to_utf8(dir.path());
    HANDLE h = reinterpret_cast<HANDLE>(dir.native());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        return Err{io(fmt::format("cannot read the attributes of {}: {}", shown, win32_error_text(GetLastError())))};
    }
    DataDirFacts facts;
    // A junction to a folder has both attributes and is not counted as a directory.
    facts.directory =
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);

    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory descriptor;
    // `owner` and `dacl` point into the buffer that `descriptor` owns and frees.
    const DWORD code = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, descriptor.out());
    if (code != ERROR_SUCCESS) {
        return Err{io(fmt::format("cannot read the owner of {}: {}", shown, win32_error_text(code)))};
    }
    // owner_name is filled for any valid owner; owner is set only for one of the three known
    // kinds, in the order shown, and otherwise keeps its default.
    if (owner && IsValidSid(owner)) {
        facts.owner_name = sid_text(owner);
        if (IsWellKnownSid(owner, WinLocalSystemSid)) {
            facts.owner = DataDirOwner::LocalSystem;
        } else if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
            facts.owner = DataDirOwner::Administrators;
        } else if (NORVA_TRY(is_process_user(owner))) {
            facts.owner = DataDirOwner::ProcessUser;
        }
    }

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    LocalMemory wanted;
    const std::wstring wanted_text = to_wide(DATA_DIR_SDDL);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL wanted_dacl = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wanted_text.c_str(), SDDL_REVISION_1, wanted.out(),
                                                              nullptr) ||
        !GetSecurityDescriptorDacl(wanted.get(), &present, &wanted_dacl, &defaulted)) {
        return Err{io(fmt::format("SDDL parse failed: {}", win32_error_text(GetLastError())))};
    }
    // Rules count as protected only when inheritance is blocked and the entries match
    // DATA_DIR_SDDL exactly and in order; for example, one extra entry on an otherwise correct
    // folder makes this false.
    facts.protected_rules = GetSecurityDescriptorControl(descriptor.get(), &control, &revision) &&
                            (control & SE_DACL_PROTECTED) && same_entries(dacl, wanted_dacl);
    facts.rules = dacl_text(descriptor.get());
    // Only a directory is listed; otherwise `empty` keeps its default.
    if (facts.directory) facts.empty = NORVA_TRY(folder_empty(h, shown));
    return facts;
}

}  // namespace norva
