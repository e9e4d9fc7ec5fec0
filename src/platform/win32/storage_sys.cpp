// Win32 file calls for the data directory: the temporary file is flushed with
// FlushFileBuffers and moved over the target with MoveFileExW (replace, write
// through).
#include "platform/storage_sys.hpp"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "proto/utf.hpp"

namespace norva::sys {
namespace {

// Wraps the current GetLastError code, so it must be called right after the failing call.
Err<IoError> last_error() { return Err{IoError::from_os(static_cast<int>(GetLastError()))}; }

// Owns a Win32 handle and closes it on destruction unless close already ran.
class Handle {
public:
    explicit Handle(HANDLE h) noexcept : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    HANDLE get() const noexcept { return h_; }
    bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    // Reports whether CloseHandle succeeded and marks the handle invalid, so the destructor does
    // not close it a second time.
    bool close() noexcept {
        if (!valid()) return true;
        BOOL ok = CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        return ok != 0;
    }

private:
    HANDLE h_;
};

// Other openers may read, write, delete or rename the file while this process holds it.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Result<std::string, IoError> read_file(const std::filesystem::path& path, uint64_t max_size) {
    Handle h(CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
    if (!h.valid()) return last_error();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size)) return last_error();
    // The reported size is checked first, so an oversized file fails before any memory is
    // allocated.
    if (size.QuadPart > 0 && static_cast<uint64_t>(size.QuadPart) > max_size) return Err{file_too_large(max_size)};
    // Size the buffer once so that no partial copy of the content is left
    // behind in freed memory when the file holds a secret. One byte more than
    // the limit shows a file that grew past it.
    const size_t limit = static_cast<size_t>(max_size) + 1;
    std::string out;
    // A known size gets one byte of spare room, so the end is seen without a resize: for a 10-byte
    // file the buffer holds 11, one read returns 10, and the next returns 0. An unknown or zero
    // size starts at 4096, or less when the limit is lower.
    out.resize(size.QuadPart > 0 ? static_cast<size_t>(size.QuadPart) + 1 : std::min<size_t>(4096, limit));
    size_t used = 0;
    for (;;) {
        // The buffer doubles up to the limit; filling the extra byte past max_size means the file
        // holds more than allowed.
        if (used == out.size()) {
            if (used >= limit) return Err{file_too_large(max_size)};
            out.resize(std::min(out.size() * 2, limit));
        }
        const size_t room = out.size() - used;
        // Each read is capped at 1 GiB so the count fits in a DWORD.
        DWORD chunk = room > 0x40000000 ? 0x40000000 : static_cast<DWORD>(room);
        DWORD got = 0;
        if (!ReadFile(h.get(), out.data() + used, chunk, &got, nullptr)) {
            // A broken pipe means the writer has closed, which ends the data like end of file.
            if (GetLastError() == ERROR_BROKEN_PIPE) break;
            return last_error();
        }
        // A read of 0 bytes is end of file.
        if (got == 0) break;
        used += got;
    }
    out.resize(used);
    return out;
}

// Errors other than not found, such as access denied, are returned instead of being taken as
// absent.
Result<bool, IoError> path_exists(const std::filesystem::path& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
    return Err{IoError::from_os(static_cast<int>(code))};
}

// Default security, and the call fails if the entry already exists.
Result<void, IoError> create_dir(const std::filesystem::path& path) {
    if (!CreateDirectoryW(path.c_str(), nullptr)) return last_error();
    return Ok{};
}

// Any failure, including a missing path, reads as not a directory.
bool is_directory(const std::filesystem::path& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<void, IoError> write_new_file_durable(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    // CREATE_NEW fails when the file exists, so an existing file is never overwritten here.
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
    if (!h.valid()) return last_error();
    size_t done = 0;
    // WriteFile may write less than asked, so the loop continues from where it stopped, up to 1
    // GiB per call.
    while (done < bytes.size()) {
        const size_t left = bytes.size() - done;
        DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD wrote = 0;
        if (!WriteFile(h.get(), bytes.data() + done, chunk, &wrote, nullptr)) return last_error();
        // A write of 0 bytes would otherwise loop forever.
        if (wrote == 0) return Err{IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer")};
        done += wrote;
    }
    // Flushed before closing so that the content is on disk before rename_replace moves it over
    // the target; a failed close is reported too.
    if (!FlushFileBuffers(h.get())) return last_error();
    if (!h.close()) return last_error();
    return Ok{};
}

Result<void, IoError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // MOVEFILE_REPLACE_EXISTING replaces the target, and MOVEFILE_WRITE_THROUGH returns only after
    // the move has reached the disk.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
    }
    return Ok{};
}

// Any failure is ignored.
void remove_file_quietly(const std::filesystem::path& path) noexcept { (void)DeleteFileW(path.c_str()); }

uint32_t current_process_id() noexcept { return static_cast<uint32_t>(GetCurrentProcessId()); }

Result<std::filesystem::path, IoError> executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        // A result equal to the buffer size means the path was cut short; the buffer doubles from
        // 260 up to 33280 characters, and if it is still cut short there, the call fails.
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return Err{IoError::from_os(static_cast<int>(GetLastError()))};
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        if (buf.size() >= 32768) return Err{IoError::from_os(ERROR_INSUFFICIENT_BUFFER)};
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::filesystem::path> executable_dir() {
    auto exe = executable_path();
    if (!exe || exe->parent_path().empty()) return std::nullopt;
    return exe->parent_path();
}

std::optional<std::string> env_var(const char* name) {
    const std::wstring wname = to_wide(name);
    SetLastError(ERROR_SUCCESS);
    // Error state is cleared first so a stale code is not taken for this call's. With no buffer,
    // the call returns the size needed including the terminator: 4 for "abc".
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        // Set but empty reports 0 without an error.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        // Set but empty yields an empty string, unlike an unset variable.
        return std::string();
    }
    std::wstring value(n, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (got == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // On success the count excludes the terminator, so "abc" fits a buffer of 4 and returns 3;
        // a larger count means the value grew after the first call, and the loop retries with that
        // size.
        if (got < value.size()) {
            value.resize(got);
            return from_wide(value);
        }
        value.resize(got);  // changed meanwhile; `got` includes the terminator
    }
}

// On Windows the native form is the wide string, which is converted to UTF-8.
std::string path_to_utf8(const std::filesystem::path& path) { return from_wide(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(to_wide(text)); }

}  // namespace norva::sys
