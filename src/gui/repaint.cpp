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

std::optional<WindowRepaint::Clock::time_point> WindowRepaint::next_deadline() const {
    std::lock_guard lk(mu_);
    if (deadlines_.empty()) return std::nullopt;
    return *deadlines_.begin();
}

void WindowRepaint::set_waker(std::function<void()> waker) {
    std::lock_guard lk(mu_);
    waker_ = std::move(waker);
}

bool WindowRepaint::take_due(Clock::time_point now) {
    std::lock_guard lk(mu_);
    bool due = pending_;
    pending_ = false;
    const auto later = deadlines_.upper_bound(now);
    if (later != deadlines_.begin()) {
        deadlines_.erase(deadlines_.begin(), later);
        due = true;
    }
    return due;
}

void WindowRepaint::wake() {
    // The waker runs under the lock so that the shell can clear it and know
    // no call is still running.
    std::lock_guard lk(mu_);
    if (waker_) waker_();
}

}  // namespace norva
