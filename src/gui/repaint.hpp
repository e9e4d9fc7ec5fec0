// Repaint requests for the window, callable from any thread: the tasks and
// the viewer session ask for a repaint after changing shared state; widgets
// ask for one after a delay (a caption that changes back after 2 s), and the
// text caret for its next blink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "session/ui_state.hpp"

namespace norva {

class WindowRepaint final : public RepaintHandle {
public:
    using Clock = std::chrono::steady_clock;

    // `now` tells the time that delayed requests count from.
    explicit WindowRepaint(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

    // Repaint as soon as possible.
    void request_repaint() override;
    // Repaint once `delay` from now. Every delayed request gets its own
    // repaint: a shorter one made meanwhile does not take its place.
    void request_repaint_after(Clock::duration delay);

    // The text caret's next blink: one repaint `after` from now that takes
    // the place of the one set before; none when no caret blinks. (A caret
    // asks on every frame; each ask with its own repaint would add up.)
    void set_caret_blink(std::optional<Clock::duration> after);

    // How many immediate requests were made (for tests and diagnostics).
    uint64_t immediate_count() const noexcept { return immediate_.load(); }
    // The earliest pending delayed request, if any.
    std::optional<Clock::time_point> next_deadline() const;

    // --- The window shell's side ---
    // Called after each request (glfwPostEmptyEvent): wakes the event loop.
    // Cleared with an empty function before the window goes away; requests
    // after that only count.
    void set_waker(std::function<void()> waker);
    // Takes the pending requests due at `now`: true when a frame is wanted.
    // Later delayed requests stay pending.
    bool take_due(Clock::time_point now) { return take_due_for(now) != Due::Nothing; }
    // The same, telling whether the caret's blink was all that was due.
    enum class Due : uint8_t { Nothing, CaretBlink, Frame };
    Due take_due_for(Clock::time_point now);

private:
    void wake();

    const std::function<Clock::time_point()> now_;
    mutable std::mutex mu_;
    std::function<void()> waker_;
    bool pending_ = false;
    std::set<Clock::time_point> deadlines_;
    std::optional<Clock::time_point> caret_;
    std::atomic<uint64_t> immediate_{0};
};

}  // namespace norva
