// Running blocking work (password hashing, screen capture, file I/O) off the
// async worker threads.
//
//   auto key = co_await rt::run_blocking([&] { return derive_key(password, salt); });
//
// The function runs on a BlockingPool thread; the coroutine then resumes on its
// own executor with the result, or with the function's exception rethrown. The
// function always runs to the end: cancelling (aborting) the awaiting task takes
// effect when it returns. Anything the function captures by reference must stay
// alive until then, which it does when it lives in the awaiting coroutine: the
// frame is kept, and destroying the awaiting coroutine's io_context waits for the
// function to return.
//
// Work that loops for the life of a session (a capture loop) belongs on its own
// std::thread talking through channels, not in the pool, and so does work that
// may block for as long as someone else wishes (run_on_own_thread_for).
#pragma once

#include "runtime/channel.hpp"
#include "runtime/cpus.hpp"
#include "runtime/wait.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace norva::rt {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads) : pool_(threads) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Finishes the queued work, then joins the threads.
    ~BlockingPool() { pool_.join(); }

    asio::thread_pool::executor_type executor() noexcept { return pool_.get_executor(); }

    // The process-wide pool: one thread per CPU the process may use, and at
    // least 4, since its jobs mostly wait on files and the system.
    static BlockingPool& shared() {
        static BlockingPool pool(std::max<std::size_t>(4, usable_cpus()));
        return pool;
    }

private:
    asio::thread_pool pool_;
};

namespace detail {

// Holds the shutdown of the awaiting coroutine's context until the job is done
// with it: the job holds that coroutine's frame (the function may refer into it)
// and posts the resumption there.
class JobTicket {
public:
    explicit JobTicket(std::shared_ptr<WaiterRegistry> r) : registry_(std::move(r)) { registry_->begin_job(); }
    JobTicket(JobTicket&& o) noexcept = default;
    ~JobTicket() {
        if (registry_) registry_->end_job();
    }

private:
    std::shared_ptr<WaiterRegistry> registry_;
};

template <class Handler>
struct BlockingJob {
    JobTicket ticket;  // first member: released last
    asio::any_io_executor home;
    std::optional<Handler> handler;

    void resume() {
        asio::post(home, std::move(*handler));
        handler.reset();
        home = asio::any_io_executor();
    }
};

}  // namespace detail

template <class F>
    requires std::invocable<F&>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "run_blocking returns by value");
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

    // Written by the pool thread while this frame is suspended; the resumption is
    // posted after, which orders the write before the read.
    std::optional<Stored> out;
    std::exception_ptr error;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            using H = std::decay_t<decltype(handler)>;
            asio::any_io_executor home = asio::get_associated_executor(handler);
            auto& ctx = asio::query(home, asio::execution::context);
            detail::BlockingJob<H> job{detail::JobTicket(asio::use_service<detail::WaitService>(ctx).registry()),
                                       home, std::move(handler)};
            asio::post(pool.executor(), [&, job = std::move(job)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        out.emplace();
                    } else {
                        out.emplace(fn());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                job.resume();
            });
        },
        asio::use_awaitable);

    if (error) std::rethrow_exception(error);
    if constexpr (std::is_void_v<R>) {
        co_return;
    } else {
        co_return std::move(*out);
    }
}

// run_blocking() on the process-wide pool.
template <class F>
    requires std::invocable<F&>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    return run_blocking(BlockingPool::shared(), std::move(fn));
}

namespace detail {

// Starts `fn` on a detached thread that puts its value on the returned
// channel, or ends the channel when `fn` threw.
template <class F>
Receiver<std::invoke_result_t<F&>> start_own_thread(F fn) {
    auto [tx, rx] = make_channel<std::invoke_result_t<F&>>(1);
    std::thread([fn = std::move(fn), tx = std::move(tx)]() mutable {
        try {
            (void)tx.try_send(fn());
        } catch (...) {
            // Nothing to give: the waiter sees the channel end.
        }
    }).detach();
    return std::move(rx);
}

}  // namespace detail

// Runs `fn` on a new thread of its own and waits for its value: nothing when
// `fn` threw. Neither this coroutine, when cancelled, nor the runtime's end
// waits for the thread, which goes on to the end of `fn` and then drops what
// it returned; so work that may block for as long as someone else wishes
// holds that thread only, never a worker or a pool thread. `fn` must own
// everything it uses.
template <class F>
    requires std::invocable<F&>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_on_own_thread(F fn) {
    auto rx = detail::start_own_thread(std::move(fn));
    co_return co_await rx.recv();
}

// The same, waiting at most `limit`: nothing also when the time is up first.
template <class F>
    requires std::invocable<F&>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_on_own_thread_for(F fn,
                                                                                std::chrono::milliseconds limit) {
    auto rx = detail::start_own_thread(std::move(fn));
    co_return co_await rx.recv_timeout(limit);
}

}  // namespace norva::rt
