// Helpers of the window's task tests: waiting for a published state, and a
// backend task running on its own runtime with a recording host loop and
// viewer connector.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "gui/app.hpp"
#include "gui/backend_task.hpp"
#include "gui/repaint.hpp"
#include "proto/identity.hpp"
#include "support/test_pipes.hpp"

namespace norva::test {

// Polls `done` until it holds, for at most 20 s.
inline bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A copy of the shared state's fields, taken under its lock.
template <class State, class F>
auto with_shared(State& s, F&& f) {
    std::lock_guard lk(s.mu);
    return f(s);
}

// The banner the window shows, if any.
inline std::optional<std::string> banner(AppUiState& s) {
    return with_shared(s, [](AppUiState& s) { return s.banner; });
}

inline Identity test_identity(uint8_t seed_byte = 7) {
    std::array<uint8_t, 32> seed{};
    seed.fill(seed_byte);
    return identity_from_secret(std::span<uint8_t, 32>(seed));
}

// The service's pipe when no service runs: it never opens.
inline asio::awaitable<Result<PipeStream, IoError>> no_service_pipe() { co_return Err{IoError::from_os(ENOENT)}; }

// What app_new is given in the window's tests: the service manager
// `services`, and the service's pipe under a name of the test's own that
// nothing serves, so that no service that runs on the machine (another test
// program's installed one, say) is ever found.
inline AppDeps window_deps(ServiceControl& services) {
    return AppDeps{.services = &services,
                   .ipc = [name = unique_pipe_name("norva-ipc-unserved")] { return connect_pipe_client(name); }};
}

// A backend task on a runtime of its own.
struct BackendFixture {
    std::shared_ptr<WindowRepaint> repaint = std::make_shared<WindowRepaint>();
    std::shared_ptr<AppUiState> shared = std::make_shared<AppUiState>();
    std::shared_ptr<Storage> storage;
    rt::Sender<UiCommand> commands;
    std::mutex mu;
    std::vector<ViewerConnectRequest> connects;
    std::atomic<bool> host_loop_started{false}, host_loop_stopped{false};
    // The service's pipe: none by default.
    IpcConnector ipc = no_service_pipe;
    ServiceInstaller install;  // empty: fails
    std::chrono::milliseconds stop_grace = HOST_LOOP_STOP_GRACE;
    bool host_loop_ignores_stop = false;
    rt::Runtime runtime{2};
    rt::TaskHandle<void> task;

    explicit BackendFixture(std::shared_ptr<Storage> st = std::make_shared<Storage>(std::nullopt))
        : storage(std::move(st)) {}

    void start() {
        auto [tx, rx] = rt::make_channel<UiCommand>(0);
        commands = std::move(tx);
        BackendInputs in{.relay = {}, .data_dir = std::nullopt, .repaint = repaint, .shared = shared,
                         .storage = storage, .commands = std::move(rx), .identity = test_identity()};
        in.relay.server = "127.0.0.1:9";
        in.host_loop = [this](HostLoopInputs loop) -> asio::awaitable<void> {
            host_loop_started = true;
            if (host_loop_ignores_stop) {
                asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
                co_await never.async_wait(asio::use_awaitable);
            }
            co_await shutdown_requested(loop.stop);
            host_loop_stopped = true;
        };
        in.ipc = ipc;
        in.install = install ? install : [](std::optional<std::filesystem::path>) -> Result<void, std::string> {
            return Err{std::string("no installer in this test")};
        };
        in.host_loop_stop_grace = stop_grace;
        in.poll_interval = std::chrono::milliseconds(10);
        in.connect = [this](ViewerConnectRequest r) -> asio::awaitable<void> {
            std::lock_guard lk(mu);
            connects.push_back(std::move(r));
            co_return;
        };
        task = runtime.spawn(gui_backend_task(std::move(in)));
    }

    // The backend has published its host status.
    bool started() {
        return with_shared(*shared, [](AppUiState& s) { return !s.status.temp_password.empty(); });
    }

    void send(UiCommand c) { ASSERT_EQ(commands.try_send(std::move(c)), rt::SendStatus::sent); }

    size_t connect_count() {
        std::lock_guard lk(mu);
        return connects.size();
    }

    ~BackendFixture() { runtime.stop(); }
};

}  // namespace norva::test
