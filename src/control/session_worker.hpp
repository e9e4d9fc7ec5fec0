// The session worker: the process the service starts in the console session
// to reach the screen, the keyboard and the clipboard there. It connects to
// the worker pipe named on its command line, then carries out the service's
// requests one at a time until the pipe closes, the service asks it to stop,
// or the input desktop is no longer the one it runs on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "control/ipc_records.hpp"
#include "platform/pipe.hpp"
#include "runtime/result.hpp"
#include "session/desktop.hpp"

namespace norva {

// What a worker works with.
class WorkerPlatform {
public:
    virtual ~WorkerPlatform() = default;
    // The desktop of this session, opened once the pipe is connected.
    virtual DesktopBackend open_desktop() = 0;
    // The normalised name of the desktop receiving input; none when unreadable.
    virtual std::optional<std::string> input_desktop_name() = 0;
    // The normalised name of the desktop the worker runs on; none when unreadable.
    virtual std::optional<std::string> own_desktop_name() = 0;
};

// This machine's desktop and desktop names.
std::unique_ptr<WorkerPlatform> make_system_worker_platform();

// The process id in a worker pipe name ("\\.\pipe\norva-worker-{pid}-{n}").
std::optional<uint32_t> worker_pipe_owner(std::string_view pipe_name);

// The input desktop's normalised name when it can be read and is not
// `own_desktop` (compared ignoring ASCII case); none otherwise.
std::optional<std::string> detect_desktop_switch(std::string_view own_desktop, WorkerPlatform& platform);

// Serves requests on a connected pipe until the normal end (success: the pipe
// closed or broke, Shutdown, a desktop switch reported) or a failure.
asio::awaitable<Result<void, IpcError>> serve_worker_pipe(PipeStream& pipe, WorkerPlatform& platform);

// The whole worker on a single-threaded runtime on the calling thread:
// connect (refusing a pipe served by any process but the one its name
// holds), then serve. Success means exit code 0, an error exit code 1.
Result<void, IpcError> session_worker_main(const std::string& pipe_name, WorkerPlatform& platform);
Result<void, IpcError> session_worker_main(const std::string& pipe_name);

}  // namespace norva
