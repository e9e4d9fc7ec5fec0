// The service's worker bridge: for one host session, a thread of its own that
// launches a session worker in the console session on the input desktop and
// forwards every desktop request of the session to it over a worker pipe,
// one at a time. Before each request it follows console-session and desktop
// changes; when a worker fails, hangs or reports a desktop switch, it starts
// a new one and tries again, at most three times per request.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/worker_messages.hpp"
#include "platform/desktop_session.hpp"
#include "platform/error.hpp"
#include "runtime/buffer_shelf.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/result.hpp"

namespace norva {

using WorkerReply = Result<WorkerResponse, PlatformError>;

// One request for the bridge and where its reply goes.
struct WorkerCall {
    WorkerRequest request;
    rt::Sender<WorkerReply> reply;
};

// Pixel buffers the bridge keeps for frame replies: a caller gives back the
// buffer of a picture it is done with, and the bridge fills it with a later
// frame, so a stream of frames allocates nothing once it runs.
inline constexpr std::size_t WORKER_FRAME_BUFFERS_KEPT = 2;

// A handle to a running bridge; copies are cheap and all reach the one
// bridge. The bridge ends when the last copy is dropped, or earlier when
// stopped; either way its thread has ended by the time that returns.
class WorkerBridge {
public:
    // The bridge's thread (start_worker_bridge makes it).
    class Thread;

    // A handle to calls that someone else serves, without a thread of its
    // own, or to the bridge that `thread` runs.
    explicit WorkerBridge(rt::Sender<WorkerCall> calls,
                          std::shared_ptr<rt::BufferShelf> frame_buffers = new_frame_buffers(),
                          std::shared_ptr<Thread> thread = nullptr)
        : calls_(std::move(calls)), frame_buffers_(std::move(frame_buffers)), thread_(std::move(thread)) {}
    static std::shared_ptr<rt::BufferShelf> new_frame_buffers() {
        return std::make_shared<rt::BufferShelf>(WORKER_FRAME_BUFFERS_KEPT, WORKER_MAX_FRAME_LEN);
    }
    const rt::Sender<WorkerCall>& calls() const { return calls_; }
    // Where the pixels of a frame reply are taken from and given back to.
    rt::BufferShelf& frame_buffers() const { return *frame_buffers_; }

    // Ends the bridge now, whoever still holds a copy: whatever it was doing
    // is dropped with its worker's pipe, the call in progress and every
    // queued one fail as dropped, later ones as closed. Returns once the
    // bridge's thread has ended, which asks nothing of the system any more:
    // after the step the bridge is in (a launch or the gate's answer may take
    // a moment), not after its waits. Repeating it is harmless.
    void stop() const;

private:
    rt::Sender<WorkerCall> calls_;
    std::shared_ptr<rt::BufferShelf> frame_buffers_;
    // The bridge's thread, stopped and joined when the last copy goes.
    std::shared_ptr<Thread> thread_;
};

// The service's worker pipe counter, shared by every launch of the process.
using WorkerPipeCounter = std::shared_ptr<std::atomic<uint64_t>>;

// What the bridge asks of the system.
class WorkerSystem {
public:
    virtual ~WorkerSystem() = default;
    virtual std::optional<uint32_t> active_console_session() = 0;
    // Normalised; none when unreadable.
    virtual std::optional<std::string> input_desktop_name() = 0;
    virtual Result<StartedWorker, PlatformError> spawn_worker(const std::filesystem::path& exe,
                                                              const std::array<std::string, 3>& args,
                                                              const std::string& desktop) = 0;
};

// This machine's console, desktops and worker launch.
std::shared_ptr<WorkerSystem> make_system_worker_system();

// Asked on the bridge's thread before every worker launch, the first one
// included, and again once the launched worker has connected: whether a
// worker may serve the console as it is now. Its error refuses the launch
// (the connected worker is retired), and the call that needed the worker
// fails with it at once, so that nothing of a desktop the session may not
// see is captured or given input. Nothing is asked of a new worker before
// the second answer, and only when the console was in the worker's own
// session both before and after it; a console that moved on meanwhile
// retires the worker and fails that attempt. Empty: every launch may go
// ahead.
using WorkerLaunchGate = std::function<Result<void, PlatformError>()>;

// How long the bridge waits for a worker.
struct WorkerBridgeLimits {
    std::chrono::milliseconds connect{10000};   // a launched worker to connect
    std::chrono::milliseconds exchange{10000};  // one request to be answered
    std::chrono::milliseconds shutdown{250};    // a retired worker to acknowledge Shutdown
};

// Starts the bridge thread and waits until its first worker is connected or
// has failed (the launch error, or the gate's, is returned then, and no
// thread stays).
Result<WorkerBridge, PlatformError> start_worker_bridge(std::filesystem::path exe, WorkerPipeCounter pipe_counter,
                                                        rt::WatchReceiver<uint64_t> session_changes,
                                                        std::shared_ptr<WorkerSystem> system = nullptr,
                                                        WorkerBridgeLimits limits = {}, WorkerLaunchGate gate = {});

// Sends one request and blocks the calling thread until its reply: any
// worker reply, Error and ElevatedTarget included, or the bridge's error.
WorkerReply worker_request(const WorkerBridge& bridge, WorkerRequest request);

// The error for a reply that is not the expected one.
PlatformError worker_reply_error(const WorkerResponse& response);

Result<std::vector<MonitorInfo>, PlatformError> worker_list_monitors(const WorkerBridge& bridge);
Result<std::optional<std::string>, PlatformError> worker_get_clipboard(const WorkerBridge& bridge);

}  // namespace norva
