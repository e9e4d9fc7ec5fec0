// For the window's service-mode tests: a service's pipe served by the real
// IPC server over a host state of its own, and a connector to it that can be
// made to fail as if the service had stopped.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include "control/ipc_server.hpp"
#include "gui/service_mode.hpp"
#include "runtime/runtime.hpp"
#include "support/bounded_wait.hpp"
#include "support/test_pipes.hpp"

namespace norva::test {

struct PipeService {
    TempDir data;  // the service's stored settings
    std::string name = unique_pipe_name("norva-window");
    std::shared_ptr<HostState> host;
    std::optional<ShutdownSender> stop_tx;
    // What the connector reads; shared, so that a loop still running after
    // the test may call it.
    struct Switch {
        std::atomic<bool> down{false};
        std::atomic<int> opens{0};  // connection attempts through connector()
        // How long each file to send takes to open, in milliseconds.
        std::atomic<int64_t> open_hold_ms{0};
        std::atomic<int> file_opens{0};           // begun
        std::atomic<int> file_opens_returned{0};  // after their hold
        // Whether the window's user counts as an administrator.
        std::atomic<bool> privileged{true};
        std::mutex mu;
        std::vector<PipeStream::native_handle_type> served_handles;
    };
    std::shared_ptr<Switch> state = std::make_shared<Switch>();
    std::atomic<bool>& down = state->down;
    std::atomic<int>& opens = state->opens;

    explicit PipeService(rt::Runtime& runtime, IpcConnectionTimeouts timeouts = {}) {
        host = std::move(*host_state_new(PeerId{123456789}, std::nullopt, std::make_shared<Storage>(data.path())));
        auto [tx, rx] = shutdown_signal_new();
        stop_tx = tx;
        IpcServerOptions options;
        options.pipe_name = name;
        options.identify = [state = state](PipeStream& served) -> Result<IpcClientRights, IoError> {
            std::lock_guard lk(state->mu);
            state->served_handles.push_back(served.native_handle());
            return IpcClientRights{state->privileged.load(), [] { return true; },
                                   [](const sys::FileHandle&) { return true; }, "uid:0",
                                   [state](const std::function<void()>& work) {
                                       ++state->file_opens;
                                       std::this_thread::sleep_for(std::chrono::milliseconds(state->open_hold_ms));
                                       work();
                                       ++state->file_opens_returned;
                                       return true;
                                   }};
        };
        options.timeouts = timeouts;
        (void)runtime.spawn(ipc_pipe_server(host, rx, options));
        // Ready once the first instance takes clients.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!test::block_on_within(runtime, connect_pipe_client(name), "the connection to the pipe") &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~PipeService() { signal_shutdown(*stop_tx); }

    // The service stops answering: new connections fail and those served
    // are broken off (Linux only).
    void stop_answering() {
        down = true;
#ifndef _WIN32
        std::lock_guard lk(state->mu);
        for (auto h : state->served_handles) ::shutdown(h, SHUT_RDWR);
        state->served_handles.clear();
#endif
    }

    // Opens the pipe unless the service is down. It waits out a pipe whose
    // instances are all taken: the window tries again only at its next poll.
    IpcConnector connector() {
        return [state = state, name = name]() -> asio::awaitable<Result<PipeStream, IoError>> {
            ++state->opens;
            if (state->down) co_return Err{IoError::from_os(ENOENT)};
            co_return co_await connect_pipe_client(name, PATIENT_PIPE_CONNECT);
        };
    }
};

}  // namespace norva::test
