// Multi-producer, single-consumer channel for coroutines and plain threads.
//
//   auto [tx, rx] = rt::make_channel<Frame>(64);   // 0 = unbounded
//   co_await tx.send(frame);          // waits for room; false once the receiver is gone
//   while (auto f = co_await rx.recv()) { ... }   // nullopt: closed and drained
//
// Senders are copyable; the channel closes for the receiver when the last copy
// is destroyed, and everything buffered before that is still delivered. The
// receiver may close() early: further sends fail, buffered items stay readable.
// Destroying the receiver drops the buffered items and fails all sends.
//
// Every end may be used from any thread: coroutines on any executor, and plain
// threads through send_blocking(), recv_blocking() and recv_for(). Distinct
// Sender copies may be used and destroyed concurrently; one Sender or Receiver
// object is not meant to be modified (assigned, destroyed) while another thread
// uses it.
//
// Cancellation: a recv() or send() whose coroutine is cancelled while it waits
// throws asio::system_error(operation_aborted). A cancelled recv() never takes an
// item: an item that arrived while it was being cancelled stays queued for the
// next recv(). A cancelled send() drops its value without queueing it.
//
// Racing recv() with another operation through asio's awaitable operators
// (`rx.recv() || timer.async_wait(...)`) is not loss-free: if both complete in
// the same round, operator|| throws away the item the recv() already took. For a
// receive with a time limit use recv_timeout(), which is.
#pragma once

#include "runtime/wait.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace norva::rt {

enum class SendStatus { sent, full, closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    bool full() const { return capacity != 0 && items.size() >= capacity; }
    // No item can ever arrive again and none is left.
    bool finished() const { return items.empty() && (senders == 0 || rx_closed); }

    // All below with mu held.
    void pushed() {
        rx_waiters.notify_one();
        rx_cv.notify_one();
    }
    T pop() {
        T v = std::move(items.front());
        items.pop_front();
        if (capacity != 0) {
            tx_waiters.notify_one();
            tx_cv.notify_one();
        }
        return v;
    }

    std::mutex mu;
    std::deque<T> items;
    const std::size_t capacity;  // 0 = unbounded
    std::size_t senders = 1;
    bool rx_closed = false;  // receiver closed or destroyed: sends fail
    WaitList rx_waiters, tx_waiters;
    std::condition_variable rx_cv, tx_cv;
};

template <class T>
asio::awaitable<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> st,
                                               std::optional<Clock::time_point> deadline) {
    for (;;) {
        {
            std::lock_guard lk(st->mu);
            if (!st->items.empty()) co_return st->pop();
            if (st->finished()) co_return std::nullopt;
        }
        const bool woken = co_await park(
            st->mu, st->rx_waiters, [&] { return !st->items.empty() || st->finished(); }, deadline);
        if (!woken) {
            std::lock_guard lk(st->mu);
            if (!st->items.empty()) co_return st->pop();
            co_return std::nullopt;
        }
    }
}

template <class T>
asio::awaitable<bool> channel_send(std::shared_ptr<ChannelState<T>> st, T value) {
    for (;;) {
        {
            std::lock_guard lk(st->mu);
            if (st->rx_closed) co_return false;
            if (!st->full()) {
                st->items.push_back(std::move(value));
                st->pushed();
                co_return true;
            }
        }
        co_await park(st->mu, st->tx_waiters, [&] { return st->rx_closed || !st->full(); });
    }
}

}  // namespace detail

template <class T>
class Sender {
public:
    // An empty sender: every send fails.
    Sender() = default;

    Sender(const Sender& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard lk(st_->mu);
            ++st_->senders;
        }
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`, waiting for room if the channel is bounded and full.
    // False if the receiver has closed or is gone (the value is dropped).
    asio::awaitable<bool> send(T value) const {
        if (!st_) return fail_async();
        return detail::channel_send(st_, std::move(value));
    }

    // Queues without waiting. `value` is moved from only when the result is `sent`.
    SendStatus try_send(T&& value) const { return try_push(value); }
    SendStatus try_send(const T& value) const {
        T copy(value);
        return try_push(copy);
    }

    // For plain threads: waits on a condition variable for room. Never call it on
    // an io thread with a bounded channel, that would stall the executor.
    bool send_blocking(T value) const {
        if (!st_) return false;
        std::unique_lock lk(st_->mu);
        st_->tx_cv.wait(lk, [&] { return st_->rx_closed || !st_->full(); });
        if (st_->rx_closed) return false;
        st_->items.push_back(std::move(value));
        st_->pushed();
        return true;
    }

    // The receiver has closed or is gone.
    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lk(st_->mu);
        return st_->rx_closed;
    }

    explicit operator bool() const noexcept { return st_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

    static asio::awaitable<bool> fail_async() { co_return false; }

    SendStatus try_push(T& value) const {
        if (!st_) return SendStatus::closed;
        std::lock_guard lk(st_->mu);
        if (st_->rx_closed) return SendStatus::closed;
        if (st_->full()) return SendStatus::full;
        st_->items.push_back(std::move(value));
        st_->pushed();
        return SendStatus::sent;
    }

    void release() noexcept {
        if (!st_) return;
        {
            std::lock_guard lk(st_->mu);
            if (--st_->senders == 0) {
                st_->rx_waiters.notify_all();
                st_->rx_cv.notify_all();
            }
        }
        st_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The next item; nullopt once the channel is closed and drained.
    asio::awaitable<std::optional<T>> recv() {
        return detail::channel_recv(st_, std::nullopt);
    }

    // As recv(), but gives up after `timeout`: nullopt then means timed out or
    // finished, which is_closed() tells apart.
    template <class Rep, class Period>
    asio::awaitable<std::optional<T>> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        return detail::channel_recv(st_, detail::Clock::now() + timeout);
    }

    // Without waiting: nullopt if nothing is queued (see is_closed()).
    std::optional<T> try_recv() {
        std::lock_guard lk(st_->mu);
        if (st_->items.empty()) return std::nullopt;
        return st_->pop();
    }

    // For plain threads. nullopt once closed and drained.
    std::optional<T> recv_blocking() {
        std::unique_lock lk(st_->mu);
        st_->rx_cv.wait(lk, [&] { return !st_->items.empty() || st_->finished(); });
        if (st_->items.empty()) return std::nullopt;
        return st_->pop();
    }

    // For plain threads. nullopt if nothing arrived in time or the channel is
    // finished; is_closed() tells which.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(st_->mu);
        st_->rx_cv.wait_for(lk, timeout, [&] { return !st_->items.empty() || st_->finished(); });
        if (st_->items.empty()) return std::nullopt;
        return st_->pop();
    }

    // Stops accepting items; those already queued can still be received.
    void close() {
        std::lock_guard lk(st_->mu);
        st_->rx_closed = true;
        st_->tx_waiters.notify_all();
        st_->tx_cv.notify_all();
        st_->rx_waiters.notify_all();
        st_->rx_cv.notify_all();
    }

    // Closed (by the receiver or by the last sender going away) and drained:
    // nothing will ever be received again.
    bool is_closed() const {
        std::lock_guard lk(st_->mu);
        return st_->finished();
    }

    explicit operator bool() const noexcept { return st_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

    void release() noexcept {
        if (!st_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lk(st_->mu);
            st_->rx_closed = true;
            dropped.swap(st_->items);
            st_->tx_waiters.notify_all();
            st_->tx_cv.notify_all();
        }
        st_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> st_;
};

// A channel holding at most `capacity` items; 0 makes it unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace norva::rt
