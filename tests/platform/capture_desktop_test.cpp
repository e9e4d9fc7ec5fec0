// Captures a known pattern drawn on the real screen: X11 (Xvfb in the test
// runs) natively, the Wine desktop (or Windows) in the Windows build.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/capture.hpp"
#include "platform/monitors.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/dpi_awareness.hpp"
#else
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/linux/x11_display.hpp"

#include <bit>
#endif

namespace norva {
namespace {

// An 8-bit colour used for one quadrant of the pattern.
struct Rgb {
    uint8_t r, g, b;
};
using Pattern = std::array<Rgb, 4>;  // quadrants: top left, top right, bottom left, bottom right

// The window's offset from the monitor's origin and its size, in pixels. Each quadrant is half the
// width and half the height: 32 by 24.
constexpr int LEFT = 40, TOP = 30, WIDTH = 64, HEIGHT = 48;
// The patterns differ in every quadrant, so a capture that still showed the first picture could
// not match the second. The colour 0x12, 0x34, 0x56 has three different channels, so it fails if
// channels are swapped.
constexpr Pattern FIRST = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0x12, 0x34, 0x56}}};
constexpr Pattern SECOND = {{{0x12, 0x34, 0x56}, {255, 255, 255}, {255, 0, 0}, {0, 0, 0}}};

#ifdef _WIN32

// A topmost popup window of the test that paints the pattern with GDI.
class PatternWindow {
public:
    PatternWindow(int x, int y) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &PatternWindow::proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"NorvaCapturePattern";
        RegisterClassW(&wc);
        hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, x, y, WIDTH,
                                HEIGHT, nullptr, nullptr, wc.hInstance, nullptr);
        // The object's pointer is stored with the window so the static window procedure can find
        // the pattern.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // The window is shown without taking focus.
        ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
    }
    ~PatternWindow() { DestroyWindow(hwnd_); }
    bool ok() const { return hwnd_ != nullptr; }

    void paint(const Pattern& p) {
        pattern_ = p;
        // FALSE asks for no background erase; UpdateWindow then delivers WM_PAINT at once rather
        // than waiting in the queue.
        InvalidateRect(hwnd_, nullptr, FALSE);
        UpdateWindow(hwnd_);
        pump();
    }
    void pump() {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        // GDI may batch drawing calls, so they are flushed before a capture reads the screen.
        GdiFlush();
    }

private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        auto* self = reinterpret_cast<PatternWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // Erasing is refused, because the four quadrants cover the whole client area anyway.
        if (msg == WM_ERASEBKGND) return 1;
        // Messages sent while the window is being created arrive before the user data is set, so a
        // null self falls through to default handling.
        if (msg == WM_PAINT && self) {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            for (int q = 0; q < 4; ++q) {
                const Rgb c = self->pattern_[q];
                HBRUSH brush = CreateSolidBrush(RGB(c.r, c.g, c.b));
                // Column q % 2 and row q / 2 pick the quadrant; for example, q = 3 fills {32, 24,
                // 64, 48}.
                const RECT r{(q % 2) * WIDTH / 2, (q / 2) * HEIGHT / 2, (q % 2 + 1) * WIDTH / 2,
                             (q / 2 + 1) * HEIGHT / 2};
                FillRect(dc, &r, brush);
                DeleteObject(brush);
            }
            EndPaint(hwnd, &ps);
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    HWND hwnd_ = nullptr;
    Pattern pattern_ = FIRST;
};

#else

// An override-redirect window of the test, painted with Xlib.
class PatternWindow {
public:
    PatternWindow(int x, int y) {
        auto opened = x11::open_display();
        // If the display cannot be opened, display_ stays null and ok() reports false.
        if (!opened) return;
        owner_ = std::move(*opened);
        display_ = owner_.get();
        XSetWindowAttributes a{};
        // An override-redirect window is placed and stacked where requested, not by the window
        // manager.
        a.override_redirect = True;
        a.background_pixel = BlackPixel(display_, DefaultScreen(display_));
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, WIDTH, HEIGHT, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XSelectInput(display_, window_, ExposureMask);
        XMapRaised(display_, window_);
        XEvent e;
        // Blocks until the first Expose event, so painting starts only once the window is visible.
        XWindowEvent(display_, window_, ExposureMask, &e);  // mapped and visible
    }
    ~PatternWindow() {
        if (!display_) return;
        // The destructor body runs before owner_ is destroyed, so the display is still open here.
        XDestroyWindow(display_, window_);
    }
    bool ok() const { return display_ != nullptr; }

    void paint(const Pattern& p) {
        // The default visual's masks tell where each channel sits inside a pixel value.
        const Visual* v = DefaultVisual(display_, DefaultScreen(display_));
        GC gc = XCreateGC(display_, window_, 0, nullptr);
        for (int q = 0; q < 4; ++q) {
            XSetForeground(display_, gc, pixel(v, p[q]));
            XFillRectangle(display_, window_, gc, (q % 2) * WIDTH / 2, (q / 2) * HEIGHT / 2, WIDTH / 2,
                           HEIGHT / 2);
        }
        XFreeGC(display_, gc);
        // XSync waits until the server has carried out the drawing, so a capture taken next sees
        // it.
        XSync(display_, False);
    }
    // X11 needs no message pump; this exists so the capture loop can call pump() on both
    // platforms.
    void pump() {}

private:
    static unsigned long channel(uint8_t value, unsigned long mask) {
        const int shift = std::countr_zero(mask);
        // The 8-bit value is scaled to the mask's width with rounding, then shifted into place.
        // For a mask of 0xf800, the shift is 11 and the maximum is 31, so 255 becomes (255·31 +
        // 127) / 255 = 31. For a full 8-bit mask the value is unchanged.
        return ((value * (mask >> shift) + 127) / 255) << shift;
    }
    static unsigned long pixel(const Visual* v, Rgb c) {
        return channel(c.r, v->red_mask) | channel(c.g, v->green_mask) | channel(c.b, v->blue_mask);
    }

    x11::DisplayPtr owner_;
    Display* display_ = nullptr;
    Window window_ = 0;
};

#endif

// Empty when the frame shows the pattern at the window's place, else what differs.
std::string mismatch(const CapturedFrame& f, const MonitorInfo& m, const Pattern& p) {
    // The frame must cover the whole monitor and hold exactly four bytes per pixel.
    if (f.width != m.width || f.height != m.height || f.bgra.size() != size_t{f.width} * f.height * 4) {
        return "frame size " + std::to_string(f.width) + "x" + std::to_string(f.height);
    }
    // Every fourth byte, starting at offset 3, is alpha, and each one must be fully opaque.
    for (size_t i = 3; i < f.bgra.size(); i += 4) {
        if (f.bgra[i] != 255) return "alpha " + std::to_string(f.bgra[i]) + " at byte " + std::to_string(i);
    }
    for (int q = 0; q < 4; ++q) {
        // Each quadrant is sampled at its centre in monitor coordinates. For q = 0 that is x = 40
        // + 16 = 56 and y = 30 + 12 = 42.
        const int x = LEFT + (q % 2) * WIDTH / 2 + WIDTH / 4;
        const int y = TOP + (q / 2) * HEIGHT / 2 + HEIGHT / 4;
        const uint8_t* px = &f.bgra[(size_t(y) * f.width + size_t(x)) * 4];
        // Bytes are in BGRA order, so the blue byte is compared first.
        if (px[0] != p[q].b || px[1] != p[q].g || px[2] != p[q].r) {
            return "quadrant " + std::to_string(q) + " reads BGR " + std::to_string(px[0]) + "," +
                   std::to_string(px[1]) + "," + std::to_string(px[2]);
        }
    }
    return {};
}

// Captures until the pattern shows (a window manager or Wine may map and
// paint a moment later), for at most about 5 s.
std::string capture_pattern(ScreenCapturer& capturer, PatternWindow& window, const MonitorInfo& m,
                            const Pattern& p) {
    std::string last = "no capture";
    // 250 attempts with 20 ms between them give the limit of about 5 seconds.
    for (int attempt = 0; attempt < 250; ++attempt) {
        window.pump();
        auto frame = capture_frame(capturer, 0);
        // A failed capture ends the wait at once and returns the error's text, which is never
        // empty.
        if (!frame) return display(frame.error());
        last = mismatch(*frame, m, p);
        if (last.empty()) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
}

TEST(CaptureDesktop, CapturesAPatternDrawnOnTheScreen) {
#ifdef _WIN32
    // The scope is kept for the whole test, so the window is placed in physical pixels.
    win32::PerMonitorDpiScope dpi_aware;  // the window in physical pixels, like the capture
#else
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: screen capture needs an X server";
#endif
    auto monitors = enumerate_monitors();
    ASSERT_TRUE(monitors.has_value()) << display(monitors.error());
    ASSERT_FALSE(monitors->empty());
    const MonitorInfo m = monitors->front();
    // The monitor must be large enough to hold the whole window at its offset.
    ASSERT_GE(m.width, uint32_t{LEFT + WIDTH});
    ASSERT_GE(m.height, uint32_t{TOP + HEIGHT});

    // The window's position is the monitor's origin plus the offset, so mismatch can sample the
    // same place in a frame of that monitor.
    PatternWindow window(m.x + LEFT, m.y + TOP);
    ASSERT_TRUE(window.ok());
    ScreenCapturer capturer;

    window.paint(FIRST);
    EXPECT_EQ(capture_pattern(capturer, window, m, FIRST), "");
    // A second picture through the same capturer (and its kept buffers)
    // shows the new content.
    window.paint(SECOND);
    EXPECT_EQ(capture_pattern(capturer, window, m, SECOND), "");

    const char* note = capturer.last_source() == ScreenCapturer::Source::Duplication
                           ? "desktop duplication used"
#ifdef _WIN32
                           : "desktop duplication unavailable under this system: GDI fallback used";
#else
                           : "no desktop duplication on X11: X blit used";
#endif
    std::cout << note << "\n";
    // The note is also stored as a property in the test's report.
    RecordProperty("capture_path", note);

    // An index equal to the count is one past the last monitor, so capture must fail and name that
    // index.
    auto bad = capture_frame(capturer, monitors->size());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), PlatformError::invalid_monitor(monitors->size()));
}

}  // namespace
}  // namespace norva
