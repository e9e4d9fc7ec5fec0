// Local pipes between the program's processes: named pipes on Windows,
// Unix-domain sockets in a pipe directory elsewhere (NORVA_PIPE_DIR, else
// /tmp/norva-pipes; the name's last part is the socket's file name). A server
// makes that directory itself and refuses one owned by another user or open
// to everyone's writes.
//
// A server instance waits for one client and then becomes that client's
// connection; a server keeps creating instances to take further clients. The
// ends are ordinary Asio streams registered with the caller's executor, and
// every descriptor is closed on exec.
//
// Both ends check who is at the other end: the server learns whether its
// client is privileged (an administrator or LocalSystem; root) or the user
// at the console, whether the client may read a file it opened, and can open
// files as the client; the client talks only to a server that runs as
// LocalSystem (root) or as its own user.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/local/stream_protocol.hpp>
#endif

#include "platform/file_sys.hpp"
#include "proto/error.hpp"
#include "runtime/result.hpp"

namespace norva {

#ifdef _WIN32
using PipeStream = asio::windows::stream_handle;
#else
using PipeStream = asio::local::stream_protocol::socket;
#endif

// The service's pipe for the window.
inline constexpr std::string_view IPC_PIPE_NAME = "\\\\.\\pipe\\norva-ipc";
// LocalSystem and administrators: everything; authenticated users: read and
// write (0x12019b: generic read and write without the right to create further
// instances, so nobody else can serve the name).
inline constexpr std::string_view IPC_PIPE_SDDL = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;AU)";
// Worker pipes: LocalSystem and administrators only.
inline constexpr std::string_view WORKER_PIPE_SDDL = "D:(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr uint32_t PIPE_BUFFER_SIZE = 65536;

// "\\.\pipe\norva-worker-{pid}-{counter}-{random}" for this process, the
// last part 32 hexadecimal digits from the system's random source, so that
// nobody can make the name before the service does. Fails when the source
// gives nothing.
Result<std::string, IoError> worker_pipe_name(uint64_t counter);

// One server instance that waits for a client.
class PipeServer {
public:
    struct Impl;
    explicit PipeServer(std::unique_ptr<Impl> impl);
    PipeServer(PipeServer&&) noexcept;
    PipeServer& operator=(PipeServer&&) noexcept;
    ~PipeServer();

    // Waits for a client and gives the connection (a client that connected
    // before the wait began counts at once). Cancelling the awaiting
    // operation ends the wait; the instance may then wait again.
    asio::awaitable<Result<PipeStream, IoError>> wait_for_client();

private:
    std::unique_ptr<Impl> impl_;
};

// A new server instance of `name` with the access rules `sddl`. With
// `first_instance` it fails when an instance of that name exists already,
// in this process or another.
Result<PipeServer, IoError> create_pipe_server(const asio::any_io_executor& executor, std::string_view name,
                                               bool first_instance, std::string_view sddl);

// Who is at the other end of a server's connection.
class PipeClient {
public:
    struct Impl;
    explicit PipeClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

    // An administrator or LocalSystem (root).
    bool privileged() const;
    // The user of the active console session, judged when asked: after a
    // switch of users the former console user is that no longer.
    bool console_user() const;
    // Whether the client's own rights let it read the open file, judged by
    // the file that is open (not by a path that may since name another) and,
    // for the folders on its way, by its final path.
    bool may_read(const sys::FileHandle& file) const;
    // The account the client runs as, as an opaque key: equal for two
    // clients of the same user.
    std::string identity() const;
    // Runs `work` on the calling thread as the client, with its own rights
    // and its own network identity (Windows: impersonating its token until
    // `work` returns; the Linux stand-in runs `work` as this process). False,
    // without running `work`, when the client's identity cannot be taken on.
    bool run_as(const std::function<void()>& work) const;

private:
    std::shared_ptr<const Impl> impl_;
};

// Identifies the client of a connected server instance by what it presented
// on the connection (Windows: the token of impersonating it, taken after its
// first frame has been read, without which the system tells nothing; the
// Linux stand-in: the socket's peer credentials).
Result<PipeClient, IoError> identify_pipe_client(PipeStream& connection);

// The terminal session of the client of a connected server instance, as the
// system reports it (Windows: GetNamedPipeClientSessionId; the Linux
// stand-in, which has no sessions: the peer's user id); none when it cannot
// be read. It only groups a client's connections and grants nothing.
std::optional<uint32_t> pipe_client_session(PipeStream& connection);

// What a Windows token shows of its holder, as far as a pipe client's rights
// depend on it.
struct PipeTokenSummary {
    std::string user;                 // the user's SID, as bytes
    uint64_t logon_session = 0;       // the logon session (AuthenticationId)
    uint32_t integrity = 0;           // the mandatory integrity level's RID
    std::optional<uint32_t> session;  // the terminal session
    bool local_system = false;
    bool administrator = false;  // an enabled member of Administrators
};

// Mandatory integrity levels (the RID of the level's SID).
inline constexpr uint32_t INTEGRITY_MEDIUM = 0x2000;
inline constexpr uint32_t INTEGRITY_HIGH = 0x3000;

// Which token a summary is of.
enum class PipeToken : uint8_t {
    Connection,  // what the client presented on the connection
    Process,     // the process the pipe names as the client
};

// The summary of a token of which nothing could be read, each value at its
// least trusted: no user, no session, not LocalSystem nor an administrator,
// integrity 0 for a connection's token and above every level for a
// process's, and a logon session that matches no other: 0 for the one, all
// ones for the other. Whatever cannot be read of a token keeps these values.
PipeTokenSummary unread_token_summary(PipeToken which);

// What the server makes of a pipe client.
struct PipeClientJudgement {
    bool privileged = false;
    std::string identity;
    // Compared with the console's, when asked; none below Medium integrity,
    // which is never taken for the user at the console.
    std::optional<uint32_t> session;
    // Whether host files may be opened as the client's process.
    bool open_as_process = false;
};

// Judges a client by the token it presented on the connection alone:
// privileged as LocalSystem or an administrator at High integrity or above,
// the window's user (by its session) at Medium or above. The token of the
// process that the pipe names as the client (none when it could not be
// opened) decides only whether files may be opened as that process: when it
// has the connection's user and logon session and no higher integrity level.
PipeClientJudgement judge_pipe_client(const PipeTokenSummary& connection,
                                      const std::optional<PipeTokenSummary>& process);

// How a client connects: opens while every instance is busy, and the pause
// before the next open.
struct PipeConnectLimits {
    unsigned attempts = 10;
    std::chrono::milliseconds busy_delay{25};
};

// One failed open.
struct PipeOpenFailure {
    IoError error;
    bool busy = false;  // every instance of the pipe is taken
};

// Calls `open` until it succeeds, fails other than busy, or the attempts are
// used up, pausing `busy_delay` after each busy answer but the last.
template <class T>
asio::awaitable<Result<T, IoError>> open_pipe_with_retry(std::function<Result<T, PipeOpenFailure>()> open,
                                                         PipeConnectLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    for (unsigned attempt = 0;; ++attempt) {
        auto opened = open();
        if (opened) co_return std::move(*opened);
        if (!opened.error().busy || attempt + 1 >= limits.attempts) co_return Err{std::move(opened).error().error};
        asio::steady_timer pause(executor, limits.busy_delay);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// Who owns the server end of a pipe, as its client can read it.
enum class PipeServerOwner : uint8_t {
    LocalSystem,     // LocalSystem (root)
    Administrators,  // the Administrators group (Windows only)
    SameUser,        // the client's own user
    Other,           // anyone else, or nothing readable
};

// Whether a client talks to a pipe server: one owned by LocalSystem or by the
// client's own user; one owned by the Administrators group (the owner that
// LocalSystem gives what it creates by default) only when its process runs
// the installed service's executable. Nobody else, whatever it runs: any user
// may start a copy of the installed executable. Images are compared with
// same_path_text.
bool pipe_server_trusted(PipeServerOwner owner, const std::optional<std::filesystem::path>& server_image,
                         const std::optional<std::filesystem::path>& service_image);

// Opens the client end of `name` (retrying while the pipe is busy) and checks
// its server with pipe_server_trusted (the owner of the pipe, and the
// server's executable against the installed service's); an untrusted server
// is refused with PermissionDenied.
asio::awaitable<Result<PipeStream, IoError>> connect_pipe_client(std::string name, PipeConnectLimits limits = {});

// The window's connection to the service.
inline asio::awaitable<Result<PipeStream, IoError>> connect_ipc_pipe() {
    return connect_pipe_client(std::string(IPC_PIPE_NAME));
}

}  // namespace norva
