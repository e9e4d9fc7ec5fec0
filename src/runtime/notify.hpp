// Wake-ups and latest-value watches shared between coroutines and threads.
//
// Notify: notify_one() from any thread wakes one coroutine waiting in wait(), or,
// if none waits, leaves a single permit that the next wait() takes at once.
// notify_all() wakes everyone waiting right now and leaves no permit.
//
// Watch<T>: a shared latest value. Copies of a Watch share the value; each copy
// remembers which version it has seen. set() from any thread publishes a new
// version; changed() waits until a version this copy has not seen exists and
// returns it. Good for shutdown flags and settings: intermediate values may be
// skipped, the latest is never missed.
//
// A wait()/changed() that is cancelled throws asio::system_error(operation_aborted);
// a notification it had already been given goes on to another waiter (or back
// into the permit), so none is lost. As with Receiver::recv(), operator|| can
// still throw away a wait() that completed in the same round as the other branch.
#pragma once

#include "runtime/wait.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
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

template <class T>
class Watch {
public:
    explicit Watch(T initial = T{}) : st_(std::make_shared<State>(std::move(initial))) {}

    // Publishes a new value and wakes every changed().
    void set(T value) const {
        std::lock_guard lk(st_->mu);
        st_->value = std::move(value);
        ++st_->version;
        st_->waiters.notify_all();
    }

    // The latest value (does not count as seen for changed()).
    T get() const {
        std::lock_guard lk(st_->mu);
        return st_->value;
    }

    // Waits for a value this copy has not seen yet, marks it seen and returns it.
    // The Watch object must outlive the wait.
    asio::awaitable<T> changed() { return changed_on(st_, &seen_); }

    std::uint64_t version() const {
        std::lock_guard lk(st_->mu);
        return st_->version;
    }

private:
    struct State {
        explicit State(T v) : value(std::move(v)) {}
        std::mutex mu;
        T value;
        std::uint64_t version = 0;
        detail::WaitList waiters;
    };

    static asio::awaitable<T> changed_on(std::shared_ptr<State> st, std::uint64_t* seen) {
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                if (st->version != *seen) {
                    *seen = st->version;
                    co_return st->value;
                }
            }
            co_await detail::park(st->mu, st->waiters, [&] { return st->version != *seen; });
        }
    }

    std::shared_ptr<State> st_;
    std::uint64_t seen_ = 0;
};

}  // namespace norva::rt
