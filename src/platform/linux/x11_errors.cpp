#include "platform/linux/x11_errors.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace norva::x11 {

namespace {

// The displays whose errors are ignored, and the handler that was there
// before. Never destroyed: a thread that outlives main (one nobody joins)
// may still close its display while the process exits.
struct Quiet {
    std::mutex mu;
    std::vector<Display*> displays;
    XErrorHandler previous = nullptr;
    bool installed = false;
};

Quiet& quiet() {
    static Quiet* const q = new Quiet;
    return *q;
}

int on_error(Display* dpy, XErrorEvent* ev) {
    Quiet& q = quiet();
    XErrorHandler previous;
    {
        std::lock_guard lock(q.mu);
        if (std::ranges::find(q.displays, dpy) != q.displays.end()) return 0;
        previous = q.previous;
    }
    return previous ? previous(dpy, ev) : 0;
}

}  // namespace

void ignore_errors_on(Display* dpy) {
    Quiet& q = quiet();
    std::lock_guard lock(q.mu);
    if (!q.installed) {
        q.previous = XSetErrorHandler(on_error);
        q.installed = true;
    }
    q.displays.push_back(dpy);
}

void stop_ignoring_errors_on(Display* dpy) {
    Quiet& q = quiet();
    std::lock_guard lock(q.mu);
    std::erase(q.displays, dpy);
}

}  // namespace norva::x11
