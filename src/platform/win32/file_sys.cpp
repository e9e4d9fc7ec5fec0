// Win32 file calls for file transfer. The no-replace move is MoveFileExW
// without MOVEFILE_REPLACE_EXISTING; a made file is deleted through a
// duplicate of its handle; the console user's profile folder is that of
// sys::ConsoleUser.
#include "platform/file_sys.hpp"

#include <windows.h>

#include <string>

#include "platform/console_user.hpp"
#include "platform/win32/final_path.hpp"

namespace norva::sys {
namespace {

// Other openers may read, write and delete a file while it is held open here.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Largest single ReadFile or WriteFile (1 GiB), which keeps the count within a DWORD; a 3 GiB
// write_all goes out in three calls.
constexpr std::size_t MAX_IO = 0x40000000;

Err<IoError> last_error() { return Err{IoError::from_os(static_cast<int>(GetLastError()))}; }

HANDLE handle_of(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<FileHandle, IoError> FileHandle::open_read(const std::filesystem::path& path) {
    // A pipe named as the file gets to identify the opener, never to act as it.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT |
                               SECURITY_IDENTIFICATION,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    return FileHandle(reinterpret_cast<intptr_t>(h));
}

// Pipes, consoles and other non-disk handles are not regular, and neither is a directory on disk.
Result<bool, IoError> FileHandle::is_regular() const {
    const HANDLE h = reinterpret_cast<HANDLE>(h_);
    if (GetFileType(h) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return last_error();
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Result<std::filesystem::path, IoError> FileHandle::final_path() const {
    auto name = final_path_name(reinterpret_cast<HANDLE>(h_));
    if (!name) return last_error();
    std::wstring buf = std::move(*name);
    // "\\?\C:\..." and "\\?\UNC\server\share\..." as ordinary paths.
    if (buf.starts_with(L"\\\\?\\UNC\\")) {
        // For example "\\?\UNC\srv\share\a" loses its eight-character prefix "\\?\UNC\" and
        // becomes "\\srv\share\a".
        buf = L"\\\\" + buf.substr(8);
    } else if (buf.starts_with(L"\\\\?\\")) {
        // "\\?\C:\a" loses its four-character prefix and becomes "C:\a".
        buf = buf.substr(4);
    }
    return std::filesystem::path(buf);
}

// CREATE_NEW fails when anything already exists at the path, so an existing file is never
// overwritten.
Result<FileHandle, IoError> FileHandle::create_new(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    return FileHandle(reinterpret_cast<intptr_t>(h));
}

Result<NewFile, IoError> FileHandle::create_new_in(const std::filesystem::path& folder,
                                                   const std::filesystem::path& name) {
    // Only a single plain component is accepted, so "a\b", "C:x", "." and ".." cannot reach
    // outside folder.
    if (name.empty() || name.has_parent_path() || name.has_root_path() || name == "." || name == "..") {
        return Err{IoError::custom(IoErrorKind::InvalidInput, "not a plain file name")};
    }
    const std::filesystem::path path = folder / name;
    // Sharing delete lets the file be moved into place by name while the
    // deleter's handle is open.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    // The deleter stays empty until a duplicate with DELETE access exists.
    NewFile made{FileHandle(reinterpret_cast<intptr_t>(h)), {}};
    HANDLE del = nullptr;
    // A separate handle with only DELETE access, so the file can still be deleted after the
    // writing handle is closed.
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &del, DELETE, FALSE, 0)) {
        auto err = last_error();
        // Without a deleter the new file is marked for deletion, so it goes away once its writing
        // handle closes.
        FILE_DISPOSITION_INFO gone{TRUE};
        (void)SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        return err;
    }
    made.deleter.h_ = reinterpret_cast<intptr_t>(del);
    return made;
}

// Marks the file for deletion and closes the handle; h_ is cleared first, so a second call, or a
// call after release, does nothing.
Result<void, IoError> FileDeleter::remove() {
    if (h_ == INVALID) return Ok{};
    const HANDLE h = handle_of(h_);
    h_ = INVALID;
    FILE_DISPOSITION_INFO gone{TRUE};
    const BOOL ok = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    // The error code is read before CloseHandle can replace it.
    const DWORD code = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) return Err{IoError::from_os(static_cast<int>(code))};
    return Ok{};
}

// Gives up deletion: it closes the delete handle and keeps the file.
void FileDeleter::release() noexcept {
    if (h_ == INVALID) return;
    CloseHandle(handle_of(h_));
    h_ = INVALID;
}

Result<std::size_t, IoError> FileHandle::read(std::span<uint8_t> buf) {
    // When detail::injected_read_failure reports true, the call fails with ERROR_READ_FAULT
    // without reading.
    if (detail::injected_read_failure()) return Err{IoError::from_os(ERROR_READ_FAULT)};
    DWORD got = 0;
    // At most MAX_IO bytes are read, so a short count does not mean end of file.
    const DWORD want = buf.size() > MAX_IO ? static_cast<DWORD>(MAX_IO) : static_cast<DWORD>(buf.size());
    if (!ReadFile(handle_of(h_), buf.data(), want, &got, nullptr)) {
        // End of file and a closed pipe writer both read as 0 bytes, the end-of-data result.
        if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
        return last_error();
    }
    return static_cast<std::size_t>(got);
}

// Loops until every byte is written and steps past partial writes.
Result<void, IoError> FileHandle::write_all(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > MAX_IO ? static_cast<DWORD>(MAX_IO) : static_cast<DWORD>(bytes.size());
        DWORD wrote = 0;
        if (!WriteFile(handle_of(h_), bytes.data(), chunk, &wrote, nullptr)) return last_error();
        // A 0-byte write would loop forever, so it ends the call with WriteZero.
        if (wrote == 0) return Err{IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer")};
        bytes = bytes.subspan(wrote);
    }
    return Ok{};
}

Result<void, IoError> FileHandle::rewind() {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handle_of(h_), zero, nullptr, FILE_BEGIN)) return last_error();
    return Ok{};
}

Result<void, IoError> FileHandle::sync() {
    if (!FlushFileBuffers(handle_of(h_))) return last_error();
    return Ok{};
}

// Idempotent: h_ is cleared even when CloseHandle fails, so the handle is never closed twice.
Result<void, IoError> FileHandle::close_checked() {
    if (h_ == INVALID) return Ok{};
    BOOL ok = CloseHandle(handle_of(h_));
    h_ = INVALID;
    if (!ok) return last_error();
    return Ok{};
}

Result<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when to already exists;
    // MOVEFILE_WRITE_THROUGH returns only after the move is flushed to disk.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DWORD code = GetLastError();
        // Both codes the system uses for an existing target map to AlreadyExists, and the OS
        // message is kept.
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
            return Err{IoError{IoErrorKind::AlreadyExists, IoError::from_os(static_cast<int>(code)).message}};
        }
        return Err{IoError::from_os(static_cast<int>(code))};
    }
    return Ok{};
}

// None when there is no console user.
std::optional<std::filesystem::path> console_user_profile_dir() {
    auto user = ConsoleUser::current();
    if (!user) return std::nullopt;
    return user->profile();
}

}  // namespace norva::sys
