/*
 * Runs the service's work. service_main_body builds a runtime, loads or creates the identity and
 * reads the unattended hash. It builds the host state with two callbacks: one starts a session
 * worker and one forwards relay settings to the loop through a config watch channel. A detached
 * control thread turns service events into the shutdown signal and session-change counts, and the
 * function then blocks on the host loop. The worker pipe counter is shared between the launch
 * callback and the loop. Once the loop ends, the runtime is torn down with a time limit.
 */
#include "app/service_body.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "control/host_state.hpp"
#include "platform/desktop_session.hpp"
#include "platform/pipe.hpp"
#include "platform/service_files.hpp"
#include "platform/storage.hpp"
#include "proto/peer_id.hpp"
#include "session/transfer_hub.hpp"

namespace norva {

Result<uint32_t, std::string> launch_worker_callback(const LaunchWorkerState& state, const std::string& desktop) {
    // fetch_add returns the previous value, so with the counter starting at 1 the first worker
    // gets pipe number 1, and concurrent launches never share a number.
    const uint64_t number = state.pipe_counter->fetch_add(1);
    auto name = worker_pipe_name(number);
    if (!name) return Err{name.error().message};
    // The worker learns its pipe only from these arguments.
    const std::array<std::string, 3> args{"--session-worker", "--worker-pipe", std::move(*name)};
    auto started = spawn_session_worker(state.exe_path, args, normalize_desktop_name(desktop));
    if (!started) return Err{display(started.error())};
    return started->pid;
}

Result<void, std::string> apply_service_config_update(const ConfigWatchSender& sender, RelayConfig config) {
    if (!config_watch_send(sender, std::move(config))) {
        // The send fails only when the loop's receiver is gone, so this text is the only error.
        return Err{fmt::format("failed to apply service config update: {}", "channel closed")};
    }
    return Ok{};
}

bool shutdown_runtime_within(std::unique_ptr<rt::Runtime> runtime, std::chrono::milliseconds limit) {
    // The runtime is moved into the task, so its destructor runs on the new thread and a slow
    // destructor cannot hold the caller past the limit.
    std::packaged_task<void()> destroy([runtime = std::move(runtime)]() mutable { runtime.reset(); });
    std::future<void> done = destroy.get_future();
    try {
        // The thread is detached, so nothing ever joins it; only the future reports that it
        // finished.
        std::thread(std::move(destroy)).detach();
    } catch (...) {
        // No thread to spare: the runtime goes with the process.
        return false;
    }
    return done.wait_for(limit) == std::future_status::ready;
}

Result<void, PlatformError> service_main_body(RelayConfig relay, ServiceEvents events) {
    return service_main_body(std::move(relay), std::move(events), ServiceBodyOptions{});
}

Result<void, PlatformError> service_main_body(RelayConfig relay, ServiceEvents events, ServiceBodyOptions options) {
    std::unique_ptr<rt::Runtime> runtime;
    try {
        runtime = std::make_unique<rt::Runtime>(4);
    } catch (const std::exception& e) {
        return Err{PlatformError::io(e.what())};
    }

    const std::optional<std::filesystem::path> data_dir = service_data_dir();
    auto storage = std::make_shared<Storage>(data_dir);
    LoadedIdentity loaded = NORVA_TRY(load_or_create_identity(data_dir));
    std::optional<std::string> hash;
    // A missing or unreadable hash leaves the host without one rather than failing the start.
    if (auto read = read_unattended_hash(*storage)) hash = std::move(*read);

    auto exe = executable_path();
    if (!exe) return Err{io_error_to_platform_error(std::move(exe).error())};
    // Starts at 1 and is shared, through the launch state and the loop inputs, by everything that
    // numbers pipes.
    WorkerPipeCounter pipe_counter = std::make_shared<std::atomic<uint64_t>>(1);
    auto [config_tx, config_rx] = config_watch_new(std::move(relay));
    const PeerId peer_id = peer_id_from_pubkey(loaded.identity.public_key());

    auto created = host_state_new(peer_id, std::move(hash), storage);
    if (!created) return Err{PlatformError::io(display(created.error()))};
    std::shared_ptr<HostState> state = std::move(*created);
    state->launch_worker = std::make_shared<LaunchWorkerCallback>(
        [launch = LaunchWorkerState{*exe, pipe_counter}](const std::string& desktop) {
            return launch_worker_callback(launch, desktop);
        });
    state->config_update = std::make_shared<ConfigUpdateCallback>(
        [sender = config_tx](RelayConfig config) { return apply_service_config_update(sender, std::move(config)); });
    // Set under the state's lock, like every other field change.
    state->with_lock([&](HostStateFields& f) { f.host_download_dir = received_dir_for_console_user(data_dir); });

    auto [shutdown_tx, shutdown_rx] = shutdown_signal_new();
    SessionChangeCounter session_changes;
    rt::WatchReceiver<uint64_t> session_rx = session_changes.subscribe();
    try {
        // The control thread gets a copy of shutdown_tx, and the loop inputs receive the original
        // below. Both ends must exist, or a stop request could never end the loop.
        std::thread(run_service_control_thread, std::move(events), shutdown_tx, std::move(session_changes)).detach();
    } catch (const std::exception& e) {
        // Nothing else would turn a stop request into the shutdown signal.
        return Err{PlatformError::io(fmt::format("failed to start the service control thread: {}", e.what()))};
    }

    ServiceLoopInputs inputs{std::move(loaded.identity), std::move(*exe), data_dir, state,
                             std::move(shutdown_tx), std::move(shutdown_rx), std::move(config_rx),
                             std::move(pipe_counter), std::move(session_rx)};
    // Drops this function's references, so the host state and storage live only as long as the
    // loop and the callbacks that share them.
    state.reset();
    storage.reset();
    auto loop = service_host_loop(std::move(inputs), std::move(options.loop));
    Result<void, PlatformError> ended = Ok{};
    try {
        // An exception from the loop becomes an Io error. The runtime is still shut down first,
        // and a late shutdown does not change the result.
        runtime->block_on(std::move(loop));
    } catch (const std::exception& e) {
        ended = Err{PlatformError::io(fmt::format("service relay loop failed: {}", e.what()))};
    }
    (void)shutdown_runtime_within(std::move(runtime), options.shutdown_limit);
    return ended;
}

}  // namespace norva
