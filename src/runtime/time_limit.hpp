// A piece of async work raced against a time limit.
//
//   auto answer = co_await rt::within(5s, exchange(pipe, request));  // nothing when the time ran out
//
// The side that loses is cancelled, so the work must give way to cancellation
// (Asio's sockets, timers and pipes do, and so do this kit's channels, tasks
// and notifications) for the race to end at the limit.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <variant>

namespace norva::rt {

// `work`'s value, or nothing when `limit` passed first.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> work) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(work) || deadline.async_wait(asio::use_awaitable));
    if (auto* done = std::get_if<0>(&outcome)) co_return std::optional<T>(std::move(*done));
    co_return std::nullopt;
}

// Whether `work` ended before `limit` passed.
inline asio::awaitable<bool> within(std::chrono::milliseconds limit, asio::awaitable<void> work) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(work) || deadline.async_wait(asio::use_awaitable));
    co_return outcome.index() == 0;
}

}  // namespace norva::rt
