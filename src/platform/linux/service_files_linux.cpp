// Access rules on Linux: the three known rule texts become file modes and the
// process's own user becomes the owner; links are refused like Windows
// reparse points.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/service_files.hpp"
#include "platform/linux/posix_fd.hpp"
#include "platform/storage_sys.hpp"

namespace norva {
namespace {

using sys::Fd;

PlatformError failed(const std::filesystem::path& path, std::string_view step, int code) {
    return PlatformError::io(
        fmt::format("{} failed on {}: {}", step, sys::path_to_utf8(path), IoError::from_os(code).message));
}

}  // namespace

Result<void, PlatformError> apply_sddl(const std::filesystem::path& path, std::string_view sddl) {
    enum class Rules { DataDir, Public, Private };
    Rules rules;
    if (sddl == DATA_DIR_SDDL) {
        rules = Rules::DataDir;
    } else if (sddl == PUBLIC_FILE_SDDL) {
        rules = Rules::Public;
    } else if (sddl == PRIVATE_FILE_SDDL) {
        rules = Rules::Private;
    } else {
        return Err{PlatformError::io(fmt::format("SDDL parse failed: access rules unknown on this system: {}", sddl))};
    }

    // Opened without following a link, and changed through that descriptor,
    // so that nothing can be swapped in between the check and the change.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int code = errno;
        if (code == ELOOP) return Err{PlatformError::io(reparse_point_refusal(path))};
        return Err{failed(path, "open", code)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err{failed(path, "fstat", errno)};
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        return Err{PlatformError::io(fmt::format("{} is neither a file nor a folder", sys::path_to_utf8(path)))};
    }
    mode_t mode = 0600;
    switch (rules) {
        case Rules::DataDir:
            mode = 0755;
            break;
        case Rules::Public:
            mode = (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR)) ? 0755 : 0644;
            break;
        case Rules::Private:
            mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
            break;
    }
    if (::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) return Err{failed(path, "fchown", errno)};
    if (::fchmod(fd.get(), mode) != 0) return Err{failed(path, "fchmod", errno)};
    return Ok{};
}

Result<bool, PlatformError> data_dir_trusted(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return Err{failed(dir, "lstat", errno)};
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid());
}

}  // namespace norva
