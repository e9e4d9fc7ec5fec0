// Access rules on Linux: the three known rule texts become file modes and the
// process's own user becomes the owner; links are refused like Windows
// reparse points. The data folder is made with its mode at once and read
// through a descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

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

void DataDirHandle::close() noexcept {
    if (h_ != INVALID) ::close(static_cast<int>(h_));
    h_ = INVALID;
}

std::optional<std::filesystem::path> program_data_dir() {
    const auto program_data = sys::env_var("ProgramData");
    if (!program_data || program_data->empty()) return std::nullopt;
    return sys::path_from_utf8(*program_data);
}

Result<std::string, PlatformError> folder_final_path(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return Err{failed(dir, "open", errno)};
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
    if (ec) return Err{failed(dir, "readlink", ec.value())};
    return path.string();
}

Result<std::optional<DataDirHandle>, PlatformError> open_data_dir(const std::filesystem::path& dir) {
    // A folder or file opened to be read; a link (ELOOP) only as itself.
    int fd = ::open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) fd = ::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT) return std::optional<DataDirHandle>{};
        return Err{failed(dir, "open", code)};
    }
    return std::optional<DataDirHandle>(std::in_place, fd, dir);
}

Result<std::optional<DataDirHandle>, PlatformError> create_data_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
        const int code = errno;
        if (code == EEXIST) return std::optional<DataDirHandle>{};
        return Err{failed(dir, "mkdir", code)};
    }
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Err{failed(dir, "open", errno)};
    // The process's umask may have taken bits away.
    if (::fchmod(fd.get(), 0755) != 0) return Err{failed(dir, "fchmod", errno)};
    return std::optional<DataDirHandle>(std::in_place, fd.release(), dir);
}

Result<DataDirFacts, PlatformError> inspect_data_dir(const DataDirHandle& dir) {
    const int fd = static_cast<int>(dir.native());
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Err{failed(dir.path(), "fstat", errno)};
    DataDirFacts facts;
    facts.directory = S_ISDIR(st.st_mode);
    if (st.st_uid == ::geteuid()) {
        facts.owner = DataDirOwner::Administrators;
    } else if (st.st_uid == 0) {
        facts.owner = DataDirOwner::LocalSystem;
    }
    facts.protected_rules = facts.directory && (st.st_mode & 07777) == 0755;
    facts.owner_name = fmt::format("uid {}", st.st_uid);
    facts.rules = fmt::format("mode {:04o}", st.st_mode & 07777);
    if (!facts.directory) return facts;
    // Listed through a descriptor of its own, from the start.
    Fd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.get() < 0) return Err{failed(dir.path(), "open", errno)};
    DIR* entries = ::fdopendir(listing.get());
    if (!entries) return Err{failed(dir.path(), "fdopendir", errno)};
    listing.release();
    facts.empty = true;
    errno = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            facts.empty = false;
            break;
        }
    }
    const int code = errno;
    ::closedir(entries);
    if (facts.empty && code != 0) return Err{failed(dir.path(), "readdir", code)};
    return facts;
}

}  // namespace norva
