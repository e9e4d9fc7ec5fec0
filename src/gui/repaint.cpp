#include "gui/repaint.hpp"

namespace norva {

void WindowRepaint::request_repaint() {
    immediate_.fetch_add(1);
    {
        std::lock_guard lk(mu_);
        pending_ = true;
    }
    wake();
}

void WindowRepaint::request_repaint_after(Clock::duration delay) {
    const auto at = now_() + delay;
    {
        std::lock_guard lk(mu_);
        deadlines_.insert(at);
    }
    wake();
}

void WindowRepaint::set_caret_blink(std::optional<Clock::duration> after) {
    // Set by the window thread after a frame, before the loop looks at the
    // deadlines again: no wake-up is needed.
    std::optional<Clock::time_point> at;
    if (after) at = now_() + *after;
    std::lock_guard lk(mu_);
    caret_ = at;
}

std::optional<WindowRepaint::Clock::time_point> WindowRepaint::next_deadline() const {
    std::lock_guard lk(mu_);
    std::optional<Clock::time_point> next = caret_;
    if (!deadlines_.empty() && (!next || *deadlines_.begin() < *next)) next = *deadlines_.begin();
    return next;
}

void WindowRepaint::set_waker(std::function<void()> waker) {
    std::lock_guard lk(mu_);
    waker_ = std::move(waker);
}

WindowRepaint::Due WindowRepaint::take_due_for(Clock::time_point now) {
    std::lock_guard lk(mu_);
    bool due = pending_;
    pending_ = false;
    const auto later = deadlines_.upper_bound(now);
    if (later != deadlines_.begin()) {
        deadlines_.erase(deadlines_.begin(), later);
        due = true;
    }
    bool blink = false;
    if (caret_ && *caret_ <= now) {
        caret_.reset();
        blink = true;
    }
    return due ? Due::Frame : blink ? Due::CaretBlink : Due::Nothing;
}

void WindowRepaint::wake() {
    // The waker runs under the lock so that the shell can clear it and know
    // no call is still running.
    std::lock_guard lk(mu_);
    if (waker_) waker_();
}

}  // namespace norva
