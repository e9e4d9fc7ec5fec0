// POSIX file calls for file transfer. The no-replace move is renameat2 with
// RENAME_NOREPLACE, or a hard link and an unlink on file systems that refuse
// that flag. A made file is deleted through the descriptor of its folder,
// and only while the name there is still that file. No console user's
// profile folder is found here.
#include "platform/file_sys.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/linux/posix_fd.hpp"

namespace norva::sys {
namespace {

int fd_of(intptr_t h) { return static_cast<int>(h); }

// A plain name: one component that is neither "." nor "..".
bool is_plain_name(const std::filesystem::path& name) {
    return !name.empty() && !name.has_parent_path() && !name.has_root_path() && name != "." && name != "..";
}

}  // namespace

Result<FileHandle, IoError> FileHandle::open_read(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return last_error();
    FileHandle file(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return last_error();
    return file;
}

Result<bool, IoError> FileHandle::is_regular() const {
    struct stat st {};
    if (::fstat(fd_of(h_), &st) != 0) return last_error();
    return S_ISREG(st.st_mode);
}

Result<std::filesystem::path, IoError> FileHandle::final_path() const {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_of(h_)), ec);
    if (ec) return Err{IoError::from_error_code(ec)};
    // A file that was deleted meanwhile has no path any more.
    if (path.is_relative() || path.native().ends_with(" (deleted)")) {
        return Err{IoError::custom(IoErrorKind::NotFound, "the open file has no path")};
    }
    return path;
}

Result<FileHandle, IoError> FileHandle::create_new(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, OWNER_FILE_MODE);
    if (fd < 0) return last_error();
    return FileHandle(fd);
}

Result<NewFile, IoError> FileHandle::create_new_in(const std::filesystem::path& folder,
                                                   const std::filesystem::path& name) {
    if (!is_plain_name(name)) return Err{IoError::custom(IoErrorKind::InvalidInput, "not a plain file name")};
    Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return last_error();
    int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, OWNER_FILE_MODE);
    if (fd < 0) return last_error();
    NewFile made{FileHandle(fd), {}};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        auto err = last_error();
        (void)::unlinkat(dir.get(), name.c_str(), 0);
        return err;
    }
    made.deleter.h_ = dir.release();
    made.deleter.name_ = name;
    made.deleter.device_ = static_cast<uint64_t>(st.st_dev);
    made.deleter.inode_ = static_cast<uint64_t>(st.st_ino);
    return made;
}

Result<void, IoError> FileDeleter::remove() {
    if (h_ == INVALID) return Ok{};
    Fd dir(fd_of(std::exchange(h_, INVALID)));
    struct stat st {};
    if (::fstatat(dir.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (static_cast<uint64_t>(st.st_dev) != device_ || static_cast<uint64_t>(st.st_ino) != inode_) {
        return Err{IoError::custom(IoErrorKind::NotFound, "the file made is no longer under its name")};
    }
    if (::unlinkat(dir.get(), name_.c_str(), 0) != 0) return last_error();
    return Ok{};
}

void FileDeleter::release() noexcept {
    if (h_ == INVALID) return;
    Fd dir(fd_of(std::exchange(h_, INVALID)));
}

Result<std::size_t, IoError> FileHandle::read(std::span<uint8_t> buf) {
    if (detail::injected_read_failure()) return Err{IoError::from_os(EIO)};
    for (;;) {
        ssize_t n = ::read(fd_of(h_), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_error();
    }
}

Result<void, IoError> FileHandle::write_all(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_of(h_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return Err{IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer")};
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return Ok{};
}

Result<void, IoError> FileHandle::rewind() {
    if (::lseek(fd_of(h_), 0, SEEK_SET) < 0) return last_error();
    return Ok{};
}

Result<void, IoError> FileHandle::sync() {
    if (::fsync(fd_of(h_)) != 0) return last_error();
    return Ok{};
}

Result<void, IoError> FileHandle::close_checked() {
    if (h_ == INVALID) return Ok{};
    int rc = ::close(fd_of(h_));
    h_ = INVALID;
    if (rc != 0 && errno != EINTR) return last_error();
    return Ok{};
}

Result<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok{};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
    // The file system does not know the flag: a hard link fails on an
    // existing name just as well.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    (void)::unlink(from.c_str());
    return Ok{};
}

std::optional<std::filesystem::path> console_user_profile_dir() { return std::nullopt; }

}  // namespace norva::sys
