// The service's side of the window's pipe: keeps one instance of the pipe
// waiting for a client, serves each client in a task of its own with the
// host's request handler, and stops taking clients when the shutdown signal
// is set. A client that misbehaves loses only its own connection; a failed
// wait for a client or a failed new instance is retried after a pause.
//
// Each client is identified by what it presented on the connection, once its
// first request has been read, and each request is checked against what that
// client may do now (ipc_access_denied). What clients can make the service
// hold is bounded: connections are capped per client identity and in total,
// those still waiting for their first request as a whole, and a client's
// file opens in flight per identity (IpcConnectionLimits); a request must
// begin within a minute and finish within seconds of its first byte, an
// answer must be taken within seconds, a file to send must open within
// seconds, on a thread of its own (IpcConnectionTimeouts), and a client that
// may make no request at all gets one refusal and is closed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "control/host_state.hpp"
#include "control/ipc_limits.hpp"
#include "control/ipc_records.hpp"
#include "control/pipe_frame.hpp"
#include "control/process_signals.hpp"
#include "platform/pipe.hpp"

namespace norva {

// The answer text for a request the client may not make.
inline constexpr std::string_view IPC_ACCESS_DENIED = "access denied";
// The answer text for a new unattended password from a client that is not
// an administrator.
inline constexpr std::string_view UNATTENDED_PASSWORD_NEEDS_ADMIN =
    "an administrator must set the unattended password";
// The answer text for a file to send that did not open in time.
inline constexpr std::string_view HOST_FILE_OPEN_TIMED_OUT = "timed out opening the file";
// The answer text for a file to send while the client's opens in flight are
// at their cap.
inline constexpr std::string_view HOST_FILE_OPEN_BUSY = "another file is still being opened";
// The answer text for a file to send when the client's identity cannot be
// taken on to open it.
inline constexpr std::string_view HOST_FILE_NOT_AS_USER = "cannot open the file as the window's user";

// What one pipe client may do.
struct IpcClientRights {
    bool privileged = false;  // administrators, LocalSystem (root)
    // Whether the client is the user at the console now; asked for each
    // request, as the console changes users (empty: never).
    std::function<bool()> console_user;
    // Whether the client's own rights let it read the open file.
    std::function<bool(const sys::FileHandle&)> may_read;
    // Who the client runs as; connections are counted per identity.
    std::string identity;
    // Runs a piece of work as the client, with its own rights and identity;
    // false when it cannot, and the work did not run (empty: never).
    std::function<bool(const std::function<void()>&)> run_as;
};

IpcClientRights rights_of(PipeClient client);

// Why `request` is refused to this client, or nothing when it may be served.
// The window's requests are for the console user and privileged clients;
// settings updates, worker launches and the unattended password (which
// grants control without approval for whoever comes to the console later)
// for privileged clients only. Which file may be sent is
// open_host_file_for's to decide.
std::optional<std::string> ipc_access_denied(const IpcClientRights& client, const IpcRequest& request);

// The service's data folder as the server keeps it from its start: the
// folder's final path, read once through a handle to the folder; none when
// the host has no data folder, and empty when its final path cannot be read,
// which keeps every file from being sent.
std::optional<std::string> data_folder_text(const std::optional<std::filesystem::path>& data_dir);

// Opens the file at `path` for a SendHostFile of this client, once, as the
// client (run_as: a path the service may open and the client may not fails,
// and a network path is reached with the client's own identity; when that
// cannot be, HOST_FILE_NOT_AS_USER and nothing is opened), and gives it only
// when the client may read the file that was opened and its final path (every
// link resolved) lies outside `data_folder` (data_folder_text), compared as
// text; otherwise the answer IPC_ACCESS_DENIED, or open_host_file's for a
// missing file or one that is not a regular file. Nothing is looked up by
// name but as the client. A link swapped in after the check changes nothing:
// what is sent is the file checked. Blocks for as long as the open takes.
Result<sys::FileHandle, std::string> open_host_file_for(const IpcClientRights& client, const std::string& path,
                                                        const std::optional<std::string>& data_folder);

// Things held per client identity, each under a cap: a slot counts from
// take() until it is dropped, on whatever thread.
class IdentityTally : public std::enable_shared_from_this<IdentityTally> {
public:
    class Slot {
    public:
        Slot(std::shared_ptr<IdentityTally> owner, std::string identity, bool grouped)
            : owner_(std::move(owner)), identity_(std::move(identity)), grouped_(grouped) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (owner_) owner_->release(identity_, grouped_);
        }

    private:
        std::shared_ptr<IdentityTally> owner_;
        std::string identity_;
        bool grouped_;
    };

    // A slot of `identity`, or none when it holds `cap` already; with
    // `group_cap`, the slot also counts in one group shared by all such
    // identities, and none is given when the group holds that many.
    std::optional<Slot> take(const std::string& identity, size_t cap, std::optional<size_t> group_cap = {});

private:
    void release(const std::string& identity, bool grouped);

    std::mutex mu_;
    std::map<std::string, size_t> held_;  // guarded by mu_
    size_t grouped_ = 0;                   // guarded by mu_
};

// The host-file opens in flight, per client identity, from the start of an
// open until its thread returns (also when that is past its time limit).
struct HostFileOpens {
    std::shared_ptr<IdentityTally> tally = std::make_shared<IdentityTally>();
    size_t per_identity = 2;
};

// open_host_file_for on a thread of its own, waited for at most `limit`:
// then HOST_FILE_OPEN_TIMED_OUT, and a file that opens later is closed
// unseen. While the client has `opens.per_identity` opens in flight, the
// answer is HOST_FILE_OPEN_BUSY at once, and no thread is started.
asio::awaitable<Result<sys::FileHandle, std::string>> open_host_file_within(
    IpcClientRights client, std::string path, std::optional<std::string> data_folder,
    std::chrono::milliseconds limit, HostFileOpens opens = {});

// How many connections the server keeps at once. Trusted clients (the console
// user, administrators, LocalSystem and so the service's own account) are
// capped per identity only; all others share `others_total` besides a cap per
// identity, so they can never crowd the trusted out. A connection over a cap
// is closed at once. Connections whose first request has not come yet are
// not identified and count apart, `unidentified_total` in all: one more
// closes the one of them that has waited longest from the newcomer's own
// terminal session, or, when that session has none waiting, from the session
// that has the most waiting, so that silent connections cannot keep a client
// out, nor one session's push out another's. A client has at most
// `host_file_opens_per_identity` file opens in flight.
struct IpcConnectionLimits {
    size_t trusted_per_identity = 32;
    size_t others_per_identity = 4;
    size_t others_total = 32;
    size_t unidentified_total = 32;
    size_t host_file_opens_per_identity = 2;
};

// How long a connection waits on its client: for each request (`read`),
// for an answer to be taken up (`answer_write`; the connection is closed
// after it), and for the file of a SendHostFile to open (`file_open`).
struct IpcConnectionTimeouts {
    PipeReadTimeouts read;
    std::chrono::milliseconds answer_write{10000};
    std::chrono::milliseconds file_open = HOST_FILE_OPEN_LIMIT;
};

// See IpcServerOptions::console_client.
using ConsoleClientHook = std::function<void(const std::string& identity)>;

struct IpcServerOptions {
    std::string pipe_name = std::string(IPC_PIPE_NAME);
    // The pause before a fresh instance after a failed wait or creation.
    std::chrono::milliseconds retry_pause{250};
    // Who a connected client is, asked once its first request has been read;
    // the pipe's own identification by default.
    std::function<Result<IpcClientRights, IoError>(PipeStream&)> identify;
    // The terminal session of a new connection, asked when it connects, to
    // choose which silent connection makes room; pipe_client_session by
    // default.
    std::function<std::optional<uint32_t>(PipeStream&)> client_session;
    // The time limits of every connection.
    IpcConnectionTimeouts timeouts;
    IpcConnectionLimits limits;
    // Told, before each request of a client that is the user at the console
    // now is answered, who that client is (its identity); it may block. The
    // service looks at the console there when that user is not the one it
    // saw last, so that nothing another user left is in the answer.
    ConsoleClientHook console_client;
};

// Serves the pipe until the shutdown signal is set or its every sender is
// gone; ends at once when the first instance cannot be created (another
// process serves the name). Connections already open go on until their
// clients close them.
asio::awaitable<void> ipc_pipe_server(std::shared_ptr<HostState> state, ShutdownSignal shutdown,
                                      IpcServerOptions options = {});

// Serves one client: one answer per request, in order, until the client
// closes the pipe, sends something unreadable or takes longer than
// `timeouts` allow to send a request or take an answer, which ends it
// silently. A client that may make no request (any more) gets its one
// refusal and is closed. `first`, when given, is the request already read
// from the connection; the client's file opens count in `opens`, and no file
// inside `data_folder` (data_folder_text) is sent. `console_client` is told
// of the client before each request it makes as the user at the console.
asio::awaitable<void> ipc_connection_handler(PipeStream connection, std::shared_ptr<HostState> state,
                                             IpcClientRights client, std::optional<std::string> data_folder,
                                             IpcConnectionTimeouts timeouts = {}, HostFileOpens opens = {},
                                             std::optional<IpcRequest> first = {},
                                             ConsoleClientHook console_client = {});

// Drops the oldest transfer rows of a status answer until its JSON text fits
// into `limit` bytes; a row that cannot be written, or could not fit even
// alone, is dropped on its own and the others stay. Other answers are left as
// they are.
void fit_status_rows(IpcResponse& response, uint64_t limit);

}  // namespace norva
