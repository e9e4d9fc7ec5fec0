// The async runtime: an io_context run by a fixed set of worker threads, plus the
// rest of the kit (channels, tasks, notifications, blocking work).
//
//   rt::Runtime runtime(4);
//   auto h = runtime.spawn(serve(...));
//   int code = runtime.block_on(main_task());   // from main() or a test only
//
// Start coroutines with spawn() rather than asio::co_spawn on executor(): each
// task then gets its own strand, which asio's cancellation (abort(), operator||)
// needs when the io_context has several threads.
//
// Destroying the runtime stops the workers and then destroys every coroutine
// still suspended on its executor (their destructors run; parked waits are
// discarded), so shut tasks down first if they have work to finish. It waits for
// run_blocking() functions its coroutines are awaiting. Threads that may still
// wake its coroutines (plain threads holding channel ends) must be stopped or
// have let go of those ends before it is destroyed.
#pragma once

#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/wait.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <cassert>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace norva::rt {

namespace detail {

template <class T>
asio::awaitable<void> fulfil(std::promise<T> done, asio::awaitable<T> body) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            done.set_value();
        } else {
            done.set_value(co_await std::move(body));
        }
    } catch (...) {
        done.set_exception(std::current_exception());
    }
}

}  // namespace detail

class Runtime {
public:
    // `threads` workers run the io_context: 4 for the GUI and the service, 1 for
    // single-threaded tools.
    explicit Runtime(unsigned threads = 1) : io_(static_cast<int>(threads)), work_(std::in_place, io_.get_executor()) {
        assert(threads > 0);
        threads_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { stop(); }

    asio::io_context& context() noexcept { return io_; }
    asio::any_io_executor executor() noexcept { return io_.get_executor(); }

    template <class T>
    TaskHandle<T> spawn(asio::awaitable<T> body) {
        return rt::spawn(executor(), std::move(body));
    }

    // Runs `body` on the runtime and blocks the calling thread until it ends,
    // returning its value or rethrowing its exception. Never call it from a
    // worker thread.
    template <class T>
    T block_on(asio::awaitable<T> body) {
        assert(!io_.get_executor().running_in_this_thread());
        assert(!threads_.empty() && "runtime stopped");
        std::promise<T> done;
        auto result = done.get_future();
        asio::co_spawn(asio::make_strand(io_), detail::fulfil(std::move(done), std::move(body)),
                       asio::detached);
        return result.get();
    }

    // Stops the workers and waits for them; pending work is not run. Idempotent.
    // Not from a worker thread.
    void stop() {
        assert(!io_.get_executor().running_in_this_thread());
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

}  // namespace norva::rt
