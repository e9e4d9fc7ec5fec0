// What the host loops share for their waits: an injectable wait (the
// back-off and the pause after a failed wait for a pairing), and racing a
// piece of work against the stop signal.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "control/process_signals.hpp"

namespace norva {

// Waits for a duration; cancellable. Tests replace the timer.
using LoopWait = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// A steady timer's wait.
inline asio::awaitable<void> timer_wait(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// `wait(duration)`, with true when it has passed.
inline asio::awaitable<bool> wait_done(LoopWait wait, std::chrono::milliseconds duration) {
    co_await wait(duration);
    co_return true;
}

// `work` raced against the stop signal: its value, or nothing when a stop
// came first. A stop wins when both are ready at once.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(ShutdownSignal& stop, asio::awaitable<T> work) {
    using namespace asio::experimental::awaitable_operators;
    auto stopping = shutdown_requested(stop);
    auto first = co_await (std::move(stopping) || std::move(work));
    if (stop.get() || first.index() == 0) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<1>(first)));
}

}  // namespace norva
