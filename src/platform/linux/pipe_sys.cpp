// Pipes as Unix-domain sockets in the pipe directory. The access rules map to
// the socket file's mode: a rule for authenticated users (AU) or everyone (WD)
// gives 0666, otherwise 0600. The instances of one name in this process share
// one listening socket; the socket file goes when the last instance does.
// The user at the console is the owner of the pipe directory. A server makes
// that directory itself and refuses one that someone else made first.
#include "platform/pipe.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/linux/pipe_dir.hpp"
#include "platform/linux/posix_fd.hpp"
#include "platform/storage.hpp"

namespace norva {

std::filesystem::path pipe_dir() {
    constexpr const char* DEFAULT_PIPE_DIR = "/tmp/norva-pipes";
    auto dir = env_var("NORVA_PIPE_DIR");
    return dir && !dir->empty() ? std::filesystem::path(*dir) : std::filesystem::path(DEFAULT_PIPE_DIR);
}

std::optional<uid_t> console_uid() {
    struct stat dir{};
    if (::stat(pipe_dir().c_str(), &dir) != 0) return std::nullopt;
    return dir.st_uid;
}

namespace {

constexpr int LISTEN_BACKLOG = 16;

// The socket file for a pipe name: the part after the last backslash.
std::filesystem::path socket_path(std::string_view name) {
    const auto slash = name.find_last_of('\\');
    return pipe_dir() / std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

Result<sockaddr_un, IoError> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof(addr.sun_path)) {
        return Err{IoError::custom(IoErrorKind::InvalidInput, "pipe path too long: " + p)};
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

using sys::Fd;
using sys::last_error;

Result<Fd, IoError> new_socket() {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return last_error();
    return fd;
}

// The listening socket shared by the instances of one name.
struct Listener {
    std::filesystem::path path;
    asio::local::stream_protocol::acceptor acceptor;
    ino_t inode = 0;

    ~Listener() {
        // Remove the socket file only while it is still ours.
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
    }
};

std::mutex listeners_mu;
std::map<std::string, std::weak_ptr<Listener>> listeners;  // guarded by listeners_mu

bool sddl_allows_users(std::string_view sddl) {
    return sddl.find(";;;AU)") != std::string_view::npos || sddl.find(";;;WD)") != std::string_view::npos;
}

// The pipe directory, made (0755) when missing. One that exists is used only
// when it is a directory of this process's user that not everyone may write
// to: its owner counts as the user at the console, and whoever may write
// there could put sockets of their own in place of ours.
Result<void, IoError> ensure_pipe_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0755) == 0) {
        if (::chmod(dir.c_str(), 0755) != 0) return last_error();
    } else if (errno != EEXIST) {
        return last_error();
    }
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) {
        return Err{IoError::custom(IoErrorKind::PermissionDenied,
                                   "pipe directory is not this user's own: " + dir.string())};
    }
    return Ok{};
}

// Binds a new listening socket, replacing a stale socket file nobody serves.
Result<std::shared_ptr<Listener>, IoError> bind_listener(const asio::any_io_executor& executor,
                                                         const std::filesystem::path& path, std::string_view sddl) {
    auto addr = NORVA_TRY(address_of(path));
    std::error_code ec;
    NORVA_TRY(ensure_pipe_dir(path.parent_path()));
    Fd fd = NORVA_TRY(new_socket());
    for (int tries = 0;; ++tries) {
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        if (errno != EADDRINUSE || tries > 0) return last_error();
        // Someone answering there serves the name; otherwise the file is stale.
        Fd probe = NORVA_TRY(new_socket());
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN) {
            return last_error(EADDRINUSE);
        }
        ::unlink(path.c_str());
    }
    if (::chmod(path.c_str(), sddl_allows_users(sddl) ? 0666 : 0600) != 0) return last_error();
    if (::listen(fd.get(), LISTEN_BACKLOG) != 0) return last_error();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    auto listener = std::shared_ptr<Listener>(
        new Listener{path, asio::local::stream_protocol::acceptor(executor), st.st_ino});
    listener->acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return Err{IoError::from_error_code(ec)};
    fd.release();
    return listener;
}

}  // namespace

struct PipeServer::Impl {
    std::shared_ptr<Listener> listener;
    asio::any_io_executor executor;
};

PipeServer::PipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&&) noexcept = default;
PipeServer::~PipeServer() {
    if (!impl_) return;
    // The registry's lock orders this release against a concurrent creation.
    std::lock_guard lk(listeners_mu);
    impl_->listener.reset();
}

asio::awaitable<Result<PipeStream, IoError>> PipeServer::wait_for_client() {
    auto& acceptor = impl_->listener->acceptor;
    for (;;) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            PipeStream stream(impl_->executor);
            std::error_code ec;
            stream.assign(asio::local::stream_protocol(), fd, ec);
            if (ec) {
                ::close(fd);
                co_return Err{IoError::from_error_code(ec)};
            }
            co_return stream;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            co_return last_error();
        }
        std::error_code ec;
        co_await acceptor.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Err{IoError::from_error_code(ec)};
    }
}

Result<PipeServer, IoError> create_pipe_server(const asio::any_io_executor& executor, std::string_view name,
                                               bool first_instance, std::string_view sddl) {
    const auto path = socket_path(name);
    std::lock_guard lk(listeners_mu);
    auto& slot = listeners[path.string()];
    auto listener = slot.lock();
    if (listener && first_instance) return last_error(EADDRINUSE);
    if (!listener) {
        listener = NORVA_TRY(bind_listener(executor, path, sddl));
        slot = listener;
    }
    return PipeServer(std::make_unique<PipeServer::Impl>(PipeServer::Impl{std::move(listener), executor}));
}

struct PipeClient::Impl {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

bool PipeClient::privileged() const { return impl_->uid == 0; }

bool PipeClient::console_user() const {
    return impl_->uid == console_uid().value_or(0);
}

std::string PipeClient::identity() const { return "uid:" + std::to_string(impl_->uid); }

bool PipeClient::run_as(const std::function<void()>& work) const {
    work();
    return true;
}

bool PipeClient::may_read(const sys::FileHandle& file) const {
    const auto real = file.final_path();
    if (!real) return false;
    auto allowed = [&](const struct stat& st, mode_t owner_bit, mode_t group_bit, mode_t other_bit) {
        if (impl_->uid == 0) return true;
        if (st.st_uid == impl_->uid) return (st.st_mode & owner_bit) != 0;
        const bool in_group = st.st_gid == impl_->gid ||
                              std::find(impl_->groups.begin(), impl_->groups.end(), st.st_gid) != impl_->groups.end();
        return (st.st_mode & (in_group ? group_bit : other_bit)) != 0;
    };
    // The open file itself must be readable, every folder on its way searchable.
    struct stat st{};
    if (::fstat(static_cast<int>(file.native()), &st) != 0 || !allowed(st, S_IRUSR, S_IRGRP, S_IROTH)) return false;
    std::filesystem::path walk;
    for (const auto& part : real->parent_path()) {
        walk /= part;
        if (::stat(walk.c_str(), &st) != 0 || !allowed(st, S_IXUSR, S_IXGRP, S_IXOTH)) return false;
    }
    return true;
}

Result<PipeClient, IoError> identify_pipe_client(PipeStream& connection) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(connection.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return last_error();
    auto impl = std::make_shared<PipeClient::Impl>();
    impl->uid = cred.uid;
    impl->gid = cred.gid;
    // The user's supplementary groups, for the file check.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(cred.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
        int count = 64;
        impl->groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, impl->groups.data(), &count) < 0) {
            impl->groups.resize(static_cast<size_t>(count));
            ::getgrouplist(pw.pw_name, pw.pw_gid, impl->groups.data(), &count);
        }
        impl->groups.resize(static_cast<size_t>(count));
    }
    return PipeClient(std::move(impl));
}

std::optional<uint32_t> pipe_client_session(PipeStream& connection) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(connection.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return static_cast<uint32_t>(cred.uid);
}

asio::awaitable<Result<PipeStream, IoError>> connect_pipe_client(std::string name, PipeConnectLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    const auto path = socket_path(name);
    std::function<Result<PipeStream, PipeOpenFailure>()> open = [&]() -> Result<PipeStream, PipeOpenFailure> {
        auto addr = address_of(path);
        if (!addr) return Err{PipeOpenFailure{std::move(addr).error(), false}};
        auto fd = new_socket();
        if (!fd) return Err{PipeOpenFailure{std::move(fd).error(), false}};
        if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
            const int code = errno;
            return Err{PipeOpenFailure{IoError::from_os(code), code == EAGAIN}};
        }
        // The socket's peer is its owner here (root or a user; there is no
        // administrators' group to tell apart).
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            return Err{PipeOpenFailure{IoError::from_os(errno), false}};
        }
        const PipeServerOwner owner = cred.uid == 0             ? PipeServerOwner::LocalSystem
                                      : cred.uid == ::geteuid() ? PipeServerOwner::SameUser
                                                                : PipeServerOwner::Other;
        if (!pipe_server_trusted(owner, std::nullopt, std::nullopt)) {
            return Err{PipeOpenFailure{
                IoError::custom(IoErrorKind::PermissionDenied, "pipe server runs as another user"), false}};
        }
        PipeStream stream(executor);
        std::error_code ec;
        stream.assign(asio::local::stream_protocol(), fd->get(), ec);
        if (ec) return Err{PipeOpenFailure{IoError::from_error_code(ec), false}};
        fd->release();
        return stream;
    };
    co_return co_await open_pipe_with_retry<PipeStream>(std::move(open), limits);
}

}  // namespace norva
