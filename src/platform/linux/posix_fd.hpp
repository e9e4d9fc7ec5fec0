// Small pieces the POSIX sources share: a file descriptor owned by one object
// and the last system call's error.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "proto/error.hpp"
#include "runtime/result.hpp"

namespace norva::sys {

// Files the program creates for its own data: read and write for the owner only.
inline constexpr mode_t OWNER_FILE_MODE = 0600;

// The error of the system call that just failed (errno), or the given one.
inline Err<IoError> last_error(int code = errno) { return Err{IoError::from_os(code)}; }

// Owns a file descriptor (negative: none) and closes it when destroyed.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() { close(); }
    int get() const noexcept { return fd_; }
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now; the result of close() counts (write-back errors show up there).
    bool close() noexcept {
        if (fd_ < 0) return true;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 || errno == EINTR;
    }

private:
    int fd_;
};

}  // namespace norva::sys
