// Wake-ups and latest-value watches shared between coroutines and threads.
//
// Notify: notify_one() from any thread wakes one coroutine waiting in wait(), or,
// if none waits, leaves a single permit that the next wait() takes at once.
// notify_all() wakes everyone waiting right now and leaves no permit.
//
// make_watch<T>: a latest-value signal with sending ends and receivers. send()
// from any thread replaces the value (or hands it back when no receiver is
// left); each receiver waits for a version it has not seen, as a coroutine or
// as a thread. Good for shutdown flags and settings: intermediate values may
// be skipped, the latest is never missed.
//
// A wait()/changed() that is cancelled throws asio::system_error(operation_aborted);
// a notification it had already been given goes on to another waiter (or back
// into the permit), so none is lost. As with Receiver::recv(), operator|| can
// still throw away a wait() that completed in the same round as the other branch.
#pragma once

#include "runtime/result.hpp"
#include "runtime/wait.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace norva::rt {

class Notify {
public:
    Notify() : st_(std::make_shared<State>()) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one() const {
        std::lock_guard lk(st_->mu);
        if (!st_->waiters.notify_one()) st_->permit = true;
    }

    void notify_all() const {
        std::lock_guard lk(st_->mu);
        st_->waiters.notify_all();
    }

    asio::awaitable<void> wait() const { return wait_on(st_); }

private:
    struct State {
        std::mutex mu;
        bool permit = false;
        detail::WaitList waiters;
    };

    static asio::awaitable<void> wait_on(std::shared_ptr<State> st) {
        {
            std::lock_guard lk(st->mu);
            if (std::exchange(st->permit, false)) co_return;
        }
        // A wake-up from notify_one() is the permit itself, handed over.
        co_await detail::park(
            st->mu, st->waiters, [&] { return std::exchange(st->permit, false); },
            [&] {
                if (!st->waiters.notify_one()) st->permit = true;
            });
    }

    std::shared_ptr<State> st_;
};

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    std::size_t receivers = 1;
    WaitList waiters;
    std::condition_variable blocked;  // threads in changed_blocking()

    // With mu held: wakes coroutines and threads alike.
    void wake_all() {
        waiters.notify_all();
        blocked.notify_all();
    }
};

}  // namespace detail

template <class T>
class WatchReceiver;

// The sending end of a latest-value signal. Copies are further sending ends;
// when the last one goes, waiting receivers wake and learn that no new value
// will come.
template <class T>
class WatchSender {
public:
    WatchSender(const WatchSender& o) : st_(o.st_) { add_sender(); }
    WatchSender(WatchSender&& o) noexcept : st_(std::move(o.st_)) {}
    WatchSender& operator=(WatchSender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~WatchSender() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        if (--st_->senders == 0) st_->wake_all();
    }

    // Replaces the value and wakes every receiver. With no receiver left the
    // value is not stored and comes back as the error.
    Result<void, T> send(T value) const {
        std::lock_guard lk(st_->mu);
        if (st_->receivers == 0) return Err{std::move(value)};
        st_->value = std::move(value);
        ++st_->version;
        st_->wake_all();
        return Ok{};
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard lk(st_->mu);
        return st_->receivers;
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
    void add_sender() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        ++st_->senders;
    }

    std::shared_ptr<detail::WatchState<T>> st_;
};

// A receiver of a latest-value signal. Each receiver (a copy too) remembers
// which version it has seen; intermediate values may be skipped, the latest
// is never missed.
template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { add_receiver(); }
    WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(st_, o.st_);
        seen_ = o.seen_;
        return *this;
    }
    ~WatchReceiver() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        --st_->receivers;
    }

    // The current value (does not count as seen).
    T get() const {
        std::lock_guard lk(st_->mu);
        return st_->value;
    }

    // The current value, now counted as seen.
    T take() {
        std::lock_guard lk(st_->mu);
        seen_ = st_->version;
        return st_->value;
    }

    // Whether a value this receiver has not seen exists.
    bool has_changed() const {
        std::lock_guard lk(st_->mu);
        return st_->version != seen_;
    }

    // Waits until a value this receiver has not seen exists, marks it seen and
    // returns true; false once every sending end is gone and nothing unseen is
    // left. The receiver must outlive the wait.
    asio::awaitable<bool> changed() { return changed_on(st_, &seen_, true); }

    // changed() that leaves the value unseen, so that a race which drops
    // this wait loses nothing: has_changed() still tells afterwards.
    asio::awaitable<bool> unseen() { return changed_on(st_, &seen_, false); }

    // The same for a plain thread.
    bool changed_blocking() {
        std::unique_lock lk(st_->mu);
        st_->blocked.wait(lk, [&] { return st_->version != seen_ || st_->senders == 0; });
        return take_unseen_locked();
    }

    // changed_blocking() that gives up after `timeout`: nullopt when the time
    // ran out first.
    template <class Rep, class Period>
    std::optional<bool> changed_blocking_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(st_->mu);
        if (!st_->blocked.wait_for(lk, timeout, [&] { return st_->version != seen_ || st_->senders == 0; })) {
            return std::nullopt;
        }
        return take_unseen_locked();
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    friend class WatchSender<T>;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}
    void add_receiver() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        ++st_->receivers;
    }
    bool take_unseen_locked() {
        if (st_->version == seen_) return false;
        seen_ = st_->version;
        return true;
    }

    static asio::awaitable<bool> changed_on(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t* seen,
                                            bool mark) {
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                if (st->version != *seen) {
                    if (mark) *seen = st->version;
                    co_return true;
                }
                if (st->senders == 0) co_return false;
            }
            co_await detail::park(st->mu, st->waiters, [&] { return st->version != *seen || st->senders == 0; });
        }
    }

    std::shared_ptr<detail::WatchState<T>> st_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
    return WatchReceiver<T>(st_, st_->version);
}

// A new latest-value signal holding `initial`, with one sending end and one
// receiver that has seen `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

}  // namespace norva::rt
