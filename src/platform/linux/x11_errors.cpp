#include "platform/linux/x11_errors.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace norva::x11 {

namespace {

std::mutex g_mu;
std::vector<Display*> g_quiet;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int on_error(Display* dpy, XErrorEvent* ev) {
    XErrorHandler previous;
    {
        std::lock_guard lock(g_mu);
        if (std::ranges::find(g_quiet, dpy) != g_quiet.end()) return 0;
        previous = g_previous;
    }
    return previous ? previous(dpy, ev) : 0;
}

}  // namespace

void ignore_errors_on(Display* dpy) {
    std::lock_guard lock(g_mu);
    if (!g_installed) {
        g_previous = XSetErrorHandler(on_error);
        g_installed = true;
    }
    g_quiet.push_back(dpy);
}

void stop_ignoring_errors_on(Display* dpy) {
    std::lock_guard lock(g_mu);
    std::erase(g_quiet, dpy);
}

}  // namespace norva::x11
