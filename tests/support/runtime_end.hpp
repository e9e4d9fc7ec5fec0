// Ends a test's runtime: stops its workers, then destroys it.
//
// On Windows, destroying an io_context waits until every operation started on
// it has completed, and destroys each operation, with the coroutine frames
// waiting on it, as its completion comes. Wine (8.0) now and then never
// completes a read that was pending on a socket when the socket was closed:
// no completion ever reaches the completion port, and that wait would last
// for ever. Under Wine, a runtime whose destruction has not ended after
// WINE_RUNTIME_END_WAIT is therefore left behind, and the test program says
// so in a note. Before the test goes on, the thread destroying it is halted
// for good at its next completion: a completion that came later (Wine's, at
// last) would otherwise destroy frames, and whatever they reach of the ended
// test, while the next tests or the program's end run. The runtime, and what
// its remaining frames hold, is never freed.
// Everywhere else the destruction is awaited however long it takes (the
// watchdog names a hang).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/execution_context.hpp>
#include <asio/post.hpp>

#include "runtime/runtime.hpp"
#include "support/under_wine.hpp"

namespace norva::test {

// Far longer than destroying a runtime takes on any machine, however loaded.
inline constexpr std::chrono::seconds WINE_RUNTIME_END_WAIT{20};

#ifdef _WIN32
// Only Windows' io_context takes work while it is being destroyed (from its
// completion port, whoever posts it): that is where a destruction is halted.

namespace runtime_end_detail {

// Where a runtime's destruction is, as the test's thread and the destroying
// one see it.
struct Ending {
    enum class Stage {
        waiting,  // still destroying operations as they complete
        done,     // past that: what remains waits for nothing
        halted,   // halted for good at a completion
    };
    std::mutex mu;
    std::condition_variable changed;
    Stage stage = Stage::waiting;
    std::function<void()> on_halt;

    void reach(Stage s) {
        std::lock_guard lk(mu);
        stage = s;
        changed.notify_all();
    }
};

// Added last to the runtime, so destroyed first of its services: once all of
// them have shut down, when the io_context has destroyed its last operation,
// and before any service's memory goes.
class EndingService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    EndingService(asio::execution_context& ctx, std::shared_ptr<Ending> ending)
        : asio::execution_context::service(ctx), ending_(std::move(ending)) {}
    ~EndingService() override { ending_->reach(Ending::Stage::done); }

private:
    void shutdown() override {}

    std::shared_ptr<Ending> ending_;
};

// Posted to a runtime that is being destroyed: the destruction destroys it at
// its next completion, and the destroying thread stops there for good.
class Halt {
public:
    explicit Halt(std::shared_ptr<Ending> ending) : ending_(std::move(ending)) {}
    Halt(Halt&&) noexcept = default;
    Halt(const Halt&) = delete;
    Halt& operator=(const Halt&) = delete;
    ~Halt() {
        if (!ending_) return;
        if (ending_->on_halt) ending_->on_halt();
        std::unique_lock lk(ending_->mu);
        ending_->stage = Ending::Stage::halted;
        ending_->changed.notify_all();
        ending_->changed.wait(lk, [] { return false; });
    }
    void operator()() {}  // never called: no thread runs a stopped runtime

private:
    std::shared_ptr<Ending> ending_;
};

}  // namespace runtime_end_detail

// Stops `runtime` and destroys it on a thread of its own, waiting at most
// `wait` for that. A destruction still waiting for completions then is left
// behind: its thread is halted at its next completion, and this returns only
// once it has halted, so nothing of the runtime is destroyed after the
// return. True when the runtime was left behind. `on_halt`, when given, is
// called on the halted thread before it stops.
inline bool end_runtime_within(std::unique_ptr<rt::Runtime> runtime, std::chrono::milliseconds wait,
                               std::function<void()> on_halt = {}) {
    using runtime_end_detail::Ending;
    runtime->stop();
    auto ending = std::make_shared<Ending>();
    ending->on_halt = std::move(on_halt);
    asio::make_service<runtime_end_detail::EndingService>(runtime->context(), ending);
    rt::Runtime* const r = runtime.release();
    std::thread destroyer([r] { delete r; });
    std::unique_lock lk(ending->mu);
    const auto moved_on = [&] { return ending->stage != Ending::Stage::waiting; };
    if (!ending->changed.wait_for(lk, wait, moved_on)) {
        // The services, the io_context's included, stay until the ending
        // service is destroyed, which waits for this lock. An io_context
        // still destroying operations counts the halt as work, so it goes on
        // until it has taken it; one past that ends without it (done).
        asio::post(r->context(), runtime_end_detail::Halt(ending));
        ending->changed.wait(lk, moved_on);
    }
    const bool halted = ending->stage == Ending::Stage::halted;
    lk.unlock();
    if (!halted) {
        destroyer.join();
        return false;
    }
    destroyer.detach();
    return true;
}
#endif

inline void end_runtime(std::unique_ptr<rt::Runtime> runtime) {
    if (!runtime) return;
    runtime->stop();
#ifdef _WIN32
    if (!under_wine()) return;  // destroyed here, on return
    if (end_runtime_within(std::move(runtime), WINE_RUNTIME_END_WAIT)) {
        std::cout << "[ NOTE ] Wine never completed a read on a closed socket; the test's runtime is left behind, "
                     "halted\n"
                  << std::flush;
    }
#endif
}

}  // namespace norva::test
