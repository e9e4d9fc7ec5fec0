// POSIX file calls for the data directory: owner-only modes, fsync of the
// file before the rename and of the directory after it.
#include "platform/storage_sys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/linux/posix_fd.hpp"
#include "proto/utf.hpp"

namespace norva::sys {
namespace {

constexpr mode_t DIR_MODE = 0700;

}  // namespace

Result<std::string, IoError> read_file(const std::filesystem::path& path, uint64_t max_size) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return Err{IoError::from_os(EISDIR)};
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_size) return Err{file_too_large(max_size)};
    // Size the buffer once so that no partial copy of the content is left
    // behind in freed memory when the file holds a secret. One byte more than
    // the limit shows a file that grew (or a device without a size) past it.
    const size_t limit = static_cast<size_t>(max_size) + 1;
    std::string out;
    out.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : std::min<size_t>(4096, limit));
    size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (used >= limit) return Err{file_too_large(max_size)};
            out.resize(std::min(out.size() * 2, limit));
        }
        ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    out.resize(used);
    return out;
}

Result<bool, IoError> path_exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return last_error();
}

Result<void, IoError> create_dir(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), DIR_MODE) != 0) return last_error();
    return Ok{};
}

bool is_directory(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void, IoError> write_new_file_durable(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, OWNER_FILE_MODE));
    if (fd.get() < 0) return last_error();
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return Err{IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer")};
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return last_error();
    if (!fd.close()) return last_error();
    return Ok{};
}

Result<void, IoError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    // Make the new directory entry durable. The rename has happened either
    // way; a file system that cannot sync a directory is not an error here.
    std::filesystem::path dir = to.parent_path();
    if (dir.empty()) dir = ".";
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) (void)::fsync(dfd.get());
    return Ok{};
}

void remove_file_quietly(const std::filesystem::path& path) noexcept { (void)::unlink(path.c_str()); }

uint32_t current_process_id() noexcept { return static_cast<uint32_t>(::getpid()); }

Result<std::filesystem::path, IoError> executable_path() {
    std::vector<char> buf(1024);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return Err{IoError::from_os(errno)};
        if (static_cast<size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n)));
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::filesystem::path> executable_dir() {
    auto exe = executable_path();
    if (!exe || exe->parent_path().empty()) return std::nullopt;
    return exe->parent_path();
}

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Bytes that are not UTF-8 become U+FFFD, as unpaired surrogates do on Windows.
std::string path_to_utf8(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    if (is_valid_utf8(raw)) return raw;
    return utf16_to_utf8(utf8_to_utf16(raw));
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

}  // namespace norva::sys
