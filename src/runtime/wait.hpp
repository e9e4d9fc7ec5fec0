// Parking coroutines until another thread wakes them: the building block of the
// channels, notifications and task joins in norva::rt.
//
// A parked coroutine is a Waiter in a WaitList that belongs to some shared state
// guarded by that state's mutex. Whoever changes the state calls notify_one() or
// notify_all() with the mutex held; the waiter's completion is then posted to the
// coroutine's own executor, so waking never runs foreign code under the lock and
// works from any thread (io threads of other contexts, plain threads).
//
// A wake-up only tells the coroutine to look at the state again. Nothing is handed
// over inside the completion, so a coroutine that is destroyed or cancelled after
// being woken takes nothing with it.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/strand.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norva::rt::detail {

using Clock = std::chrono::steady_clock;

// Why a parked coroutine was resumed.
enum class Wake { notified, cancelled, timed_out };

// One parked coroutine. It is completed exactly once: whoever wins claim() (a
// wake-up, the cancellation slot, the deadline, or the shutdown of the waiter's
// execution context) completes or discards it.
class Waiter {
public:
    virtual ~Waiter() = default;

    bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
    bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }

    // Resumes the coroutine on its executor. Only after a successful claim().
    virtual void complete(Wake why) = 0;
    // Destroys the coroutine without resuming it. Only after a successful claim().
    virtual void discard() noexcept = 0;

private:
    std::atomic<bool> claimed_{false};
};

// The waiters of one shared state. Every call needs the owner's mutex held.
class WaitList {
public:
    void add(std::shared_ptr<Waiter> w) {
        // Cancelled and timed-out waiters are left behind; sweep them here.
        std::erase_if(waiters_, [](const auto& x) { return x->claimed(); });
        waiters_.push_back(std::move(w));
    }

    // Wakes the longest-waiting coroutine; false if none was waiting.
    bool notify_one() {
        while (!waiters_.empty()) {
            auto w = std::move(waiters_.front());
            waiters_.pop_front();
            if (w->claim()) {
                w->complete(Wake::notified);
                return true;
            }
        }
        return false;
    }

    void notify_all() {
        while (notify_one()) {
        }
    }

private:
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Waiters currently parked by coroutines of one execution context. When the
// context shuts down (io_context destroyed with coroutines still parked) they are
// discarded, which destroys the coroutine frames; without this a coroutine that
// owns the channel end it waits on would keep itself alive forever.
class WaiterRegistry {
public:
    // Blocking jobs (run_blocking) that will still post to this context. Its
    // shutdown waits for them: they hold coroutine frames their functions use.
    void begin_job() {
        std::lock_guard lk(mu_);
        ++jobs_;
    }
    void end_job() noexcept {
        std::lock_guard lk(mu_);
        if (--jobs_ == 0) jobs_done_.notify_all();
    }

    void add(Waiter* w, std::weak_ptr<Waiter> ref) {
        std::lock_guard lk(mu_);
        live_.emplace(w, std::move(ref));
    }

    void remove(Waiter* w) noexcept {
        std::lock_guard lk(mu_);
        live_.erase(w);
    }

    void shutdown() noexcept {
        std::unordered_map<Waiter*, std::weak_ptr<Waiter>> live;
        {
            std::lock_guard lk(mu_);
            live.swap(live_);
        }
        for (auto& [raw, ref] : live) {
            if (auto w = ref.lock(); w && w->claim()) w->discard();
        }
        std::unique_lock lk(mu_);
        jobs_done_.wait(lk, [&] { return jobs_ == 0; });
    }

private:
    std::mutex mu_;
    std::unordered_map<Waiter*, std::weak_ptr<Waiter>> live_;
    std::size_t jobs_ = 0;
    std::condition_variable jobs_done_;
};

class WaitService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit WaitService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), registry_(std::make_shared<WaiterRegistry>()) {
        // Services shut down newest first. Parked waiters must be discarded while
        // strands still queue handlers, or frames would be destroyed inline inside
        // a waker holding its state's lock.
        (void)asio::use_service<asio::detail::strand_executor_service>(ctx);
    }

    const std::shared_ptr<WaiterRegistry>& registry() const noexcept { return registry_; }

private:
    void shutdown() override { registry_->shutdown(); }

    std::shared_ptr<WaiterRegistry> registry_;
};

// The deadline of a parked coroutine. Owned by its own pending wait, so it goes
// away with the timer service when the context shuts down.
struct DeadlineTimer {
    explicit DeadlineTimer(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
};

template <class Handler>
class WaiterImpl final : public Waiter {
public:
    WaiterImpl(Handler h, asio::any_io_executor ex, std::shared_ptr<WaiterRegistry> registry)
        : handler_(std::move(h)), ex_(std::move(ex)), registry_(std::move(registry)) {}

    ~WaiterImpl() override { registry_->remove(this); }

    void set_deadline(std::weak_ptr<DeadlineTimer> t) { deadline_ = std::move(t); }

    void complete(Wake why) override {
        detach();
        asio::post(ex_, [h = std::move(*handler_), why]() mutable { std::move(h)(why); });
        release();
    }

    void discard() noexcept override {
        detach();
        release();
    }

private:
    void detach() noexcept {
        registry_->remove(this);
        if (auto t = deadline_.lock()) t->timer.cancel();
    }

    // A claimed waiter may linger in a WaitList after its context is gone, so it
    // must not keep anything of that context (a strand's executor, say).
    void release() noexcept {
        handler_.reset();
        ex_ = asio::any_io_executor();
    }

    std::optional<Handler> handler_;
    asio::any_io_executor ex_;
    std::shared_ptr<WaiterRegistry> registry_;
    std::weak_ptr<DeadlineTimer> deadline_;
};

struct CancelWaiter {
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type) const {
        if (auto w = waiter.lock(); w && w->claim()) w->complete(Wake::cancelled);
    }
};

// Parks the calling coroutine on `list` until it is notified, unless `ready()`
// (evaluated once with `mu` held, and allowed to consume what it finds) already
// holds. Returns true when woken, false when `deadline` passed first.
//
// Cancellation: a cancelled park throws asio::system_error(operation_aborted). If
// the wake-up and the cancellation cross (woken, then cancelled before resuming),
// the wake-up is passed on by calling `pass_on()` with `mu` held, and the park
// still throws; nothing that the wake-up announced is lost.
template <class Ready, class PassOn>
asio::awaitable<bool> park(std::mutex& mu, WaitList& list, Ready ready, PassOn pass_on,
                           std::optional<Clock::time_point> deadline = std::nullopt) {
    const Wake why = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Wake)>(
        [&](auto handler) {
            using H = std::decay_t<decltype(handler)>;
            asio::any_io_executor ex = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto& registry = asio::use_service<WaitService>(asio::query(ex, asio::execution::context)).registry();
            auto w = std::make_shared<WaiterImpl<H>>(std::move(handler), ex, registry);

            std::lock_guard lk(mu);
            if (ready()) {
                w->claim();
                w->complete(Wake::notified);
                return;
            }
            registry->add(w.get(), w);
            if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{w});
            if (deadline) {
                auto t = std::make_shared<DeadlineTimer>(ex);
                t->timer.expires_at(*deadline);
                w->set_deadline(t);
                t->timer.async_wait([t, weak = std::weak_ptr<Waiter>(w)](std::error_code ec) {
                    if (ec) return;
                    if (auto x = weak.lock(); x && x->claim()) x->complete(Wake::timed_out);
                });
            }
            list.add(std::move(w));
        },
        asio::use_awaitable);

    bool crossed = false;
    if (why == Wake::notified) {
        auto cs = co_await asio::this_coro::cancellation_state;
        crossed = cs.cancelled() != asio::cancellation_type::none;
    }
    {
        // A waker posts our resumption with `mu` held and lets go of everything
        // of ours before unlocking. Taking `mu` once here means it is done with
        // our executor before this coroutine can finish (and its context go away).
        std::lock_guard lk(mu);
        if (crossed) pass_on();
    }
    if (why == Wake::cancelled || crossed) throw asio::system_error(asio::error::operation_aborted);
    co_return why == Wake::notified;
}

// park() for states where a wake-up is only a hint to look again: a crossed
// wake-up goes on to the next waiter.
template <class Ready>
asio::awaitable<bool> park(std::mutex& mu, WaitList& list, Ready ready,
                           std::optional<Clock::time_point> deadline = std::nullopt) {
    return park(mu, list, std::move(ready), [l = &list] { l->notify_one(); }, deadline);
}

}  // namespace norva::rt::detail

namespace norva::rt {

// Coroutines waiting on state that a caller's mutex guards: the coroutine
// counterpart of a condition variable. Whoever changes the state calls
// notify_one() or notify_all() with that mutex held, from any thread.
class WaitQueue {
public:
    // With the state's mutex held: wakes the longest-waiting coroutine.
    void notify_one() { list_.notify_one(); }
    // With the state's mutex held: wakes every waiting coroutine.
    void notify_all() { list_.notify_all(); }

    // Returns at once if `ready()` (evaluated with `mu` held) holds, else when
    // notified; a wake-up only says to look at the state again. The caller
    // must not hold `mu`. Cancelled: throws asio::system_error(operation_aborted),
    // and a wake-up it had been given goes on to the next waiter.
    template <class Ready>
    asio::awaitable<void> wait(std::mutex& mu, Ready ready) {
        co_await detail::park(mu, list_, std::move(ready));
    }

private:
    detail::WaitList list_;
};

}  // namespace norva::rt
