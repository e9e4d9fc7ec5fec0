// Spawned coroutines with a handle to abort or join them.
//
//   auto h = rt::spawn(ex, writer_loop(std::move(rx)));
//   h.abort();                                     // ends it at its next await
//   auto r = co_await h.join_for(300ms);           // Result<T, JoinError>
//
// Each task runs on its own strand of the given executor, so its code never runs
// on two threads at once and abort() can deliver the cancellation safely from any
// thread. To let tasks share data without locks, spawn them on one strand.
//
// abort() emits terminal cancellation into the task: the operation it is awaiting
// (timer, socket, channel, join, Notify...) completes with operation_aborted,
// and every later co_await throws; the task ends unless it catches that and goes
// on. Called from outside the task's strand, the emission is queued on the strand,
// so it lands when the task next suspends (a task that had not started yet does
// not run at all). Work already running in run_blocking() is not interrupted; the
// task ends when it comes back.
//
// Dropping a TaskHandle detaches the task: it keeps running to its end. Wrap the
// handle in AbortOnDrop for tasks that must not outlive their owner.
#pragma once

#include "runtime/result.hpp"
#include "runtime/wait.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cassert>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace norva::rt {

struct JoinError {
    enum class Kind {
        aborted,    // abort() ended it, or its runtime shut down before it finished
        failed,     // it ended with an exception (in `exception`)
        timed_out,  // join_for(): still running when the time was up
    };
    Kind kind;
    std::exception_ptr exception = nullptr;
};

namespace detail {

template <class T>
struct TaskState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    enum class Status { running, finished, failed, aborted };

    explicit TaskState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

    void finish(Status s, std::optional<Stored> v, std::exception_ptr e) {
        std::optional<asio::strand<asio::any_io_executor>> gone;  // released outside the lock
        std::lock_guard lk(mu);
        if (status != Status::running) return;
        status = s;
        value = std::move(v);
        error = std::move(e);
        // A finished task needs no strand; dropping it here means a handle that
        // outlives the io_context holds nothing that belongs to it.
        gone = std::move(strand);
        strand.reset();
        joiners.notify_all();
    }

    void fail(std::exception_ptr e) {
        if (abort_requested.load(std::memory_order_acquire)) {
            finish(Status::aborted, std::nullopt, nullptr);
        } else {
            finish(Status::failed, std::nullopt, std::move(e));
        }
    }

    // With mu held and status != running.
    Result<T, JoinError> take() {
        switch (status) {
        case Status::aborted:
            return Err{JoinError{JoinError::Kind::aborted}};
        case Status::failed:
            return Err{JoinError{JoinError::Kind::failed, error}};
        default:
            break;
        }
        assert(value && "a task's value can be joined only once");
        if (!value) return Err{JoinError{JoinError::Kind::failed}};
        if constexpr (std::is_void_v<T>) {
            value.reset();
            return Ok{};
        } else {
            T v = std::move(*value);
            value.reset();
            return v;
        }
    }

    std::mutex mu;
    Status status = Status::running;
    std::optional<Stored> value;
    std::exception_ptr error;
    WaitList joiners;
    std::atomic<bool> abort_requested{false};
    asio::cancellation_signal signal;
    std::optional<asio::strand<asio::any_io_executor>> strand;  // while running
};

// Lives in the task's coroutine frame as a parameter, so it is destroyed with the
// frame even if the body never started: a task whose runtime shuts down before it
// finishes is reported as aborted.
template <class T>
struct TaskGuard {
    std::shared_ptr<TaskState<T>> st;
    explicit TaskGuard(std::shared_ptr<TaskState<T>> s) : st(std::move(s)) {}
    TaskGuard(TaskGuard&&) noexcept = default;
    ~TaskGuard() {
        if (st) st->finish(TaskState<T>::Status::aborted, std::nullopt, nullptr);
    }
};

template <class T>
asio::awaitable<void> run_task(TaskGuard<T> guard, asio::awaitable<T> body) {
    auto& st = guard.st;
    if (st->abort_requested.load(std::memory_order_acquire)) {  // aborted before it ran
        st->finish(TaskState<T>::Status::aborted, std::nullopt, nullptr);
        co_return;
    }
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            st->finish(TaskState<T>::Status::finished, std::monostate{}, nullptr);
        } else {
            st->finish(TaskState<T>::Status::finished, co_await std::move(body), nullptr);
        }
    } catch (...) {
        st->fail(std::current_exception());
    }
}

template <class T>
asio::awaitable<Result<T, JoinError>> join_task(std::shared_ptr<TaskState<T>> st,
                                                std::optional<Clock::time_point> deadline) {
    using Status = typename TaskState<T>::Status;
    for (;;) {
        {
            std::lock_guard lk(st->mu);
            if (st->status != Status::running) co_return st->take();
        }
        const bool woken =
            co_await park(st->mu, st->joiners, [&] { return st->status != Status::running; }, deadline);
        if (!woken) {
            std::lock_guard lk(st->mu);
            if (st->status != Status::running) co_return st->take();
            co_return Err{JoinError{JoinError::Kind::timed_out}};
        }
    }
}

}  // namespace detail

template <class T>
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;

    // Requests terminal cancellation; returns at once (the task ends later, at its
    // next await). No effect on a finished task.
    void abort() const {
        if (!st_) return;
        st_->abort_requested.store(true, std::memory_order_release);
        std::optional<asio::strand<asio::any_io_executor>> strand;
        {
            std::lock_guard lk(st_->mu);
            if (st_->status != detail::TaskState<T>::Status::running) return;
            strand = st_->strand;
        }
        // On the task's strand the signal is emitted at once; from anywhere else the
        // emission is queued behind whatever the task is doing right now.
        asio::dispatch(*strand, [st = st_] { st->signal.emit(asio::cancellation_type::terminal); });
    }

    bool is_finished() const {
        if (!st_) return true;
        std::lock_guard lk(st_->mu);
        return st_->status != detail::TaskState<T>::Status::running;
    }

    // Waits for the task to end: its value, or JoinError aborted/failed. The value
    // can be taken once. Cancelling the join does not touch the task.
    asio::awaitable<Result<T, JoinError>> join() const {
        assert(st_);
        return detail::join_task(st_, std::nullopt);
    }

    // As join(), but gives up after `timeout` with JoinError::Kind::timed_out,
    // leaving the task running; join again later or abort it.
    template <class Rep, class Period>
    asio::awaitable<Result<T, JoinError>> join_for(std::chrono::duration<Rep, Period> timeout) const {
        assert(st_);
        return detail::join_task(st_, detail::Clock::now() + timeout);
    }

    explicit operator bool() const noexcept { return st_ != nullptr; }

private:
    template <class U>
    friend TaskHandle<U> spawn(const asio::any_io_executor&, asio::awaitable<U>);

    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

    std::shared_ptr<detail::TaskState<T>> st_;
};

// The executor under a task's own strand, so that tasks spawned from inside
// a task run side by side with it rather than on its strand.
inline asio::any_io_executor shared_executor(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

// Starts `body` on a new strand of `ex`.
template <class T>
TaskHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
    auto st = std::make_shared<detail::TaskState<T>>(asio::make_strand(ex));
    auto strand = *st->strand;
    asio::co_spawn(strand, detail::run_task<T>(detail::TaskGuard<T>(st), std::move(body)),
                   asio::bind_cancellation_slot(st->signal.slot(), asio::detached));
    return TaskHandle<T>(std::move(st));
}

// A TaskHandle that aborts its task when destroyed or reassigned.
template <class T>
class AbortOnDrop {
public:
    AbortOnDrop() = default;
    AbortOnDrop(TaskHandle<T> h) : h_(std::move(h)) {}
    AbortOnDrop(AbortOnDrop&&) noexcept = default;
    AbortOnDrop& operator=(AbortOnDrop&& o) noexcept {
        if (this != &o) {
            h_.abort();
            h_ = std::move(o.h_);
        }
        return *this;
    }
    ~AbortOnDrop() { h_.abort(); }

    TaskHandle<T>& handle() noexcept { return h_; }
    const TaskHandle<T>& handle() const noexcept { return h_; }
    TaskHandle<T>* operator->() noexcept { return &h_; }
    const TaskHandle<T>* operator->() const noexcept { return &h_; }

    // Gives the plain handle back; the task is no longer aborted on drop.
    TaskHandle<T> release() noexcept { return std::move(h_); }

private:
    TaskHandle<T> h_;
};

}  // namespace norva::rt
