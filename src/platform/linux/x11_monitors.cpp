/*
 * Lists the X server's monitors. XRandR is asked first: each connected output driving a CRTC that
 * has a mode and a non-zero size becomes one monitor, while an output whose rectangle is already
 * listed only merges its primary flag into that entry. When XRandR is absent or yields nothing,
 * the default screen becomes one primary monitor. Every entry goes through append_monitor, and
 * finish_monitor_list sorts and numbers the result. Each top-level call opens its own display,
 * which DisplayCloser closes.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_errors.hpp"
#include "platform/monitors.hpp"

namespace norva {

namespace x11 {

namespace {

template <class T, auto Free>
struct XrrFree {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
using ResourcesPtr = std::unique_ptr<XRRScreenResources, XrrFree<XRRScreenResources, XRRFreeScreenResources>>;
using OutputPtr = std::unique_ptr<XRROutputInfo, XrrFree<XRROutputInfo, XRRFreeOutputInfo>>;
using CrtcPtr = std::unique_ptr<XRRCrtcInfo, XrrFree<XRRCrtcInfo, XRRFreeCrtcInfo>>;

// Pixels per inch, rounded to nearest: 1920 px over 508 mm gives 1920 * 25.4 / 508 = 96. A length
// of 0 mm gives nullopt, which later scales at 100%.
std::optional<uint32_t> physical_dpi(unsigned int pixels, unsigned long mm) {
    if (mm == 0) return std::nullopt;
    return static_cast<uint32_t>(std::lround(pixels * 25.4 / static_cast<double>(mm)));
}

bool same_rect(const MonitorInfo& m, int x, int y, unsigned w, unsigned h) {
    return m.x == x && m.y == y && m.width == w && m.height == h;
}

void add_randr_monitors(Display* display, Window root, std::vector<MonitorInfo>& list) {
    ResourcesPtr res(XRRGetScreenResourcesCurrent(display, root));
    if (!res) return;
    const RROutput primary = XRRGetOutputPrimary(display, root);
    for (int i = 0; i < res->noutput; ++i) {
        OutputPtr out(XRRGetOutputInfo(display, res.get(), res->outputs[i]));
        if (!out || out->connection != RR_Connected || out->crtc == 0) continue;
        CrtcPtr crtc(XRRGetCrtcInfo(display, res.get(), out->crtc));
        if (!crtc || crtc->mode == 0 || crtc->width == 0 || crtc->height == 0) continue;
        const bool is_primary = res->outputs[i] == primary;
        // Mirrored outputs share one CRTC and show the same rectangle.
        bool mirrored = false;
        // Every listed entry with the same rectangle takes on this output's primary flag, so a
        // mirrored pair counts as primary when either of its outputs is.
        for (auto& m : list) {
            if (same_rect(m, crtc->x, crtc->y, crtc->width, crtc->height)) {
                m.is_primary = m.is_primary || is_primary;
                mirrored = true;
            }
        }
        if (mirrored) continue;
        // At 90 or 270 degrees the CRTC's width lies along the panel's physical height, so the DPI
        // divides by mm_height instead of mm_width.
        const bool sideways = (crtc->rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
        const auto dpi = physical_dpi(crtc->width, sideways ? out->mm_height : out->mm_width);
        append_monitor(list, std::string(out->name, static_cast<size_t>(out->nameLen)),
                       Rect{crtc->x, crtc->y, int64_t{crtc->width}, int64_t{crtc->height}}, dpi, is_primary);
    }
}

}  // namespace

void DisplayCloser::operator()(Display* d) const {
    if (!d) return;
    stop_ignoring_errors_on(d);
    XCloseDisplay(d);
}

Result<DisplayPtr, PlatformError> open_display() {
    const char* name = std::getenv("DISPLAY");
    Display* d = nullptr;
    // A busy server refuses connections for a moment once its listen queue
    // is full; a few quick retries ride that out.
    for (int attempt = 0; attempt < 5 && !d && name && *name; ++attempt) {
        // XOpenDisplay(nullptr) reads DISPLAY itself; the loop runs only when DISPLAY is set and
        // non-empty, with up to five tries 20 ms apart.
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        d = XOpenDisplay(nullptr);
    }
    if (!d) return Err{PlatformError::capture(fmt::format("cannot open X display \"{}\"", name ? name : ""))};
    ignore_errors_on(d);
    return DisplayPtr(d);
}

Result<std::vector<MonitorInfo>, PlatformError> enumerate_monitors(Display* display) {
    const Window root = DefaultRootWindow(display);
    std::vector<MonitorInfo> list;
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(display, &event_base, &error_base)) add_randr_monitors(display, root, list);
    if (list.empty()) {
        const int screen = DefaultScreen(display);
        const int w = DisplayWidth(display, screen);
        const int h = DisplayHeight(display, screen);
        const int mm = DisplayWidthMM(display, screen);
        // Only the width in millimetres is read, matching the horizontal DPI that
        // scale_factor_from_dpi expects; a non-positive value becomes 0 and so gives no DPI.
        append_monitor(list, "screen", Rect::from_edges(0, 0, w, h), physical_dpi(static_cast<unsigned>(w), mm > 0 ? mm : 0), true);
    }
    bool any_primary = false;
    for (const auto& m : list) any_primary = any_primary || m.is_primary;
    // With no primary output, the monitor at the origin becomes primary; if no monitor sits at (0,
    // 0), none is marked and the order falls to position alone.
    if (!any_primary) {
        for (auto& m : list) {
            if (m.x == 0 && m.y == 0) {
                m.is_primary = true;
                break;
            }
        }
    }
    finish_monitor_list(list);
    return list;
}

}  // namespace x11

Result<std::vector<MonitorInfo>, PlatformError> enumerate_monitors() {
    const x11::DisplayPtr display = NORVA_TRY(x11::open_display());
    return x11::enumerate_monitors(display.get());
}

}  // namespace norva
