// The service's main task: serves the window's pipe, keeps the host
// registered with the relay under the current settings, and serves one
// pairing at a time through a session worker on the console user's desktop.
// After every pairing it registers anew; it ends only at a stop.
//
// It follows the user at the console, looking at the start, at every
// pairing, after every session change, before every worker launch and once
// more when the worker has started, and before answering a window of a user
// it has not seen there last. Whenever a user other than the last one seen
// comes, the temporary password is made anew, the previous user's transfers
// and folder leave the host state, and a running session that followed
// another user ends: its viewer and a prompt to approve it leave the state
// at once (a wait for approval ends with its prompt), and it puts none of
// its own there after that. No worker serves it any more, so nothing of the
// newcomer's desktop reaches its viewer. The log-on screen in between keeps
// a session going, as when a supporter logs the user on again, but a user
// who leaves the console for it takes no valid password along: it is made
// anew there too. A session that began at the log-on screen follows the last
// user seen at the console, or, when nobody has been seen since the start,
// the first user to log on.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "control/approval.hpp"
#include "control/host_state.hpp"
#include "control/ipc_server.hpp"
#include "control/loop_race.hpp"
#include "control/process_signals.hpp"
#include "control/worker_bridge.hpp"
#include "proto/identity.hpp"
#include "session/direct_link.hpp"
#include "session/file_receive.hpp"
#include "session/host_session.hpp"
#include "session/relay_client.hpp"

namespace norva {

// Everything the loop owns, from the service body.
struct ServiceLoopInputs {
    Identity identity;
    std::filesystem::path exe_path;
    std::optional<std::filesystem::path> data_dir;
    std::shared_ptr<HostState> host_state;
    ShutdownSender shutdown_sender;
    ShutdownSignal shutdown;
    ConfigWatch config;
    WorkerPipeCounter pipe_counter;
    rt::WatchReceiver<uint64_t> session_changes;
};

// The user at the console as the loop takes it.
struct ConsoleUserSeen {
    std::string id;                                // equal for the same user
    std::optional<std::filesystem::path> profile;  // none: not found
    FileStepHook run_as;                           // runs a file step with the user's rights
};
// Who is at the console now; none at the log-on screen. May block.
using ConsoleUserQuery = std::function<std::optional<ConsoleUserSeen>()>;

// The reason a session ends with when another user comes to the console.
inline constexpr std::string_view CONSOLE_USER_CHANGED = "the user at the console changed";

// How long the closing message of a pairing that never got a session may
// wait for a relay that does not read.
inline constexpr std::chrono::milliseconds SERVICE_PAIRING_CLOSE_LIMIT{1000};

// Starts the worker bridge of one pairing (blocking), whose every worker
// launch is first put to `gate`.
using BridgeStarter = std::function<Result<WorkerBridge, PlatformError>(
    std::filesystem::path exe, WorkerPipeCounter pipe_counter, rt::WatchReceiver<uint64_t> session_changes,
    WorkerLaunchGate gate)>;

// The loop's timings and parts; the defaults are the product's, tests
// replace them.
struct ServiceLoopOptions {
    std::chrono::milliseconds first_backoff{1000};  // after a failed connection attempt, doubled each time
    std::chrono::milliseconds max_backoff{15000};
    std::chrono::milliseconds pairing_retry{1000};  // after a failed wait for a pairing
    std::chrono::milliseconds connect_limit = RELAY_CONNECT_LIMIT;  // connection and registration
    std::chrono::milliseconds close_limit = SERVICE_PAIRING_CLOSE_LIMIT;  // closing a pairing without a session
    std::chrono::milliseconds direct_link_limit = DIRECT_LINK_LIMIT;
    std::chrono::milliseconds approval_timeout = SERVICE_APPROVAL_TIMEOUT;
    std::chrono::milliseconds file_task_grace{5000};  // for the aborted file task after a session
    HostSessionLimits session_limits;
    LoopWait wait;               // empty: a steady timer
    BridgeStarter start_bridge;  // empty: start_worker_bridge on this machine's console
    // Who is at the console; empty: sys::ConsoleUser::current. A pairing
    // takes the user once, and its file steps all run through that user's
    // run_as into their received-files folder; without a user there, or
    // without their profile folder, as the service into the data folder
    // (service_file_target).
    ConsoleUserQuery console_user;
    // How long a session told to end for another console user may take to
    // tell its viewer before it is dropped.
    std::chrono::milliseconds user_change_end_limit{5000};
    IpcServerOptions ipc;
};

// The pace of every session the loop starts.
inline constexpr std::chrono::milliseconds SERVICE_FRAME_INTERVAL{33};
inline constexpr std::chrono::milliseconds SERVICE_TICK_INTERVAL{300};

// The reason a pairing waiting for its worker is closed with at a stop.
inline constexpr std::string_view SERVICE_SHUTTING_DOWN = "service shutting down";

// Runs until the shutdown signal is set; never fails.
asio::awaitable<void> service_host_loop(ServiceLoopInputs inputs, ServiceLoopOptions options = {});

}  // namespace norva
