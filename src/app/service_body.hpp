// What the Windows service does while it runs: its runtime, identity and
// host state, the callbacks through which IPC requests reach it, and the
// relay loop, until a stop is requested.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/service_events.hpp"
#include "app/service_host_loop.hpp"
#include "control/worker_bridge.hpp"
#include "platform/error.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "session/relay_config.hpp"

namespace norva {

// The state of the host state's worker-launch callback.
struct LaunchWorkerState {
    std::filesystem::path exe_path;
    WorkerPipeCounter pipe_counter;  // shared with the loop's worker bridges
};

// Starts a session worker on `desktop` (normalised) for the next worker
// pipe number: its process id, or the launch error's text. It serves no
// pipe itself: the worker connects only when something else serves the name.
Result<uint32_t, std::string> launch_worker_callback(const LaunchWorkerState& state, const std::string& desktop);

// Hands new relay settings to the relay loop, which reconnects with them at
// once; "failed to apply service config update: channel closed" once the
// loop has ended.
Result<void, std::string> apply_service_config_update(const ConfigWatchSender& sender, RelayConfig config);

// How long the service waits, when it ends, for work still running on its
// runtime (a capture or input call inside a worker exchange, say) before it
// leaves that work behind: the process is ending anyway.
inline constexpr std::chrono::milliseconds SERVICE_RUNTIME_SHUTDOWN_LIMIT{3000};

// Destroys `runtime` on a thread of its own and waits at most `limit` for
// that; true when it finished in time. Otherwise the thread is left to
// finish by itself.
bool shutdown_runtime_within(std::unique_ptr<rt::Runtime> runtime, std::chrono::milliseconds limit);

// The service body's parts that tests replace.
struct ServiceBodyOptions {
    ServiceLoopOptions loop;
    std::chrono::milliseconds shutdown_limit = SERVICE_RUNTIME_SHUTDOWN_LIMIT;
};

// Runs the service until the control thread (fed by `events`) asks it to
// stop. Errors: Io when the runtime, the executable path, the host state or
// the control thread cannot be had, and the identity's own error when an
// identity.json that exists cannot be read.
Result<void, PlatformError> service_main_body(RelayConfig relay, ServiceEvents events);
Result<void, PlatformError> service_main_body(RelayConfig relay, ServiceEvents events, ServiceBodyOptions options);

}  // namespace norva
