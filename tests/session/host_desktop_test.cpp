// One whole host session on the real desktop: a scripted viewer pairs
// through a relay, authenticates with the temporary password and sees a
// window of the test on its decoded picture. The Windows build runs it
// under Wine against the native test relay (NORVA_TEST_RELAY).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "host_session_fixture.hpp"
#include "session/codec.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/dpi_awareness.hpp"
#else
#include <X11/Xlib.h>

#include <bit>

#include "platform/linux/x11_display.hpp"
#endif

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::Received;
using test::ScriptedViewer;

// The window's rectangle in desktop coordinates; the check below reads the pixel at its centre,
// (120, 96), after subtracting the shown monitor's origin.
constexpr int LEFT = 72, TOP = 56, WIDTH = 96, HEIGHT = 80;
constexpr uint8_t RED = 0x20, GREEN = 0xC0, BLUE = 0x70;

#ifdef _WIN32

// A topmost popup of one colour.
class ColourWindow {
public:
    // The class brush paints the whole client area, so the window needs no paint handler. pump()
    // then dispatches the pending messages so the colour is drawn before capture starts.
    ColourWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hbrBackground = CreateSolidBrush(RGB(RED, GREEN, BLUE));
        wc.lpszClassName = L"NorvaHostSessionColour";
        RegisterClassW(&wc);
        // A failed creation leaves hwnd_ null, which ok() reports to the test.
        hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, LEFT, TOP, WIDTH,
                                HEIGHT, nullptr, nullptr, wc.hInstance, nullptr);
        ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
        UpdateWindow(hwnd_);
        pump();
    }
    ~ColourWindow() { DestroyWindow(hwnd_); }
    bool ok() const { return hwnd_ != nullptr; }
    void pump() {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        // Pushes any GDI drawing still batched for this thread out to the screen.
        GdiFlush();
    }

private:
    HWND hwnd_ = nullptr;
};

#else

// An override-redirect window of one colour.
class ColourWindow {
public:
    // If no display opens, display_ stays null: ok() is false and the destructor does nothing.
    ColourWindow() {
        auto opened = x11::open_display();
        if (!opened) return;
        owner_ = std::move(*opened);
        display_ = owner_.get();
        const Visual* v = DefaultVisual(display_, DefaultScreen(display_));
        XSetWindowAttributes a{};
        a.override_redirect = True;
        // The pixel value is built from the visual's own channel masks, so the same colour comes
        // out at any channel width or order.
        a.background_pixel = channel(RED, v->red_mask) | channel(GREEN, v->green_mask) | channel(BLUE, v->blue_mask);
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), LEFT, TOP, WIDTH, HEIGHT, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XSelectInput(display_, window_, ExposureMask);
        XMapRaised(display_, window_);
        XEvent e;
        // Blocks until the first Expose, so the window is mapped and painted before the session
        // captures anything.
        XWindowEvent(display_, window_, ExposureMask, &e);
        XSync(display_, False);
    }
    ~ColourWindow() {
        if (display_) XDestroyWindow(display_, window_);
    }
    bool ok() const { return display_ != nullptr; }
    void pump() {}

private:
    // Scales an 8-bit value to the mask's width, rounded, and shifts it into place. For mask
    // 0xF800 (5 bits, shift 11), 0x20 gives (32·31+127)/255 = 4, then 4<<11.
    static unsigned long channel(uint8_t value, unsigned long mask) {
        const int shift = std::countr_zero(mask);
        return ((value * (mask >> shift) + 127) / 255) << shift;
    }
    x11::DisplayPtr owner_;
    Display* display_ = nullptr;
    Window window_ = 0;
};

#endif

struct HostDesktop : test::HostSessionFixture {};

TEST_F(HostDesktop, ViewerSeesAWindowOfTheHost) {
#ifdef _WIN32
    win32::PerMonitorDpiScope dpi_aware;
#else
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: the host's desktop needs an X server";
#endif
    ColourWindow window;
    ASSERT_TRUE(window.ok());
    // Declared before the session so a local relay, made only when the environment names none,
    // outlives it.
    std::unique_ptr<test::TestRelay> local;
    auto relay = test::relay_from_env();
    if (!relay) {
        local = std::make_unique<test::TestRelay>();
        relay = test::config_for(*local);
    }
    config = HostSessionConfig{};  // the product's timing
    auto [host, viewer_link] = relay_links(*relay);
    ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
    auto task = start_host(std::move(host), make_local_desktop());
    auto ok = admit(viewer);
    ASSERT_TRUE(ok);
    ASSERT_FALSE(ok->monitors.empty());
    // The primary monitor if one is marked, else the first listed.
    const MonitorInfo* shown = &ok->monitors[0];
    for (const auto& m : ok->monitors) {
        if (m.is_primary) {
            shown = &m;
            break;
        }
    }

    // Frames until the window's middle shows its colour.
    Bytes picture;
    uint64_t frames = 0;
    std::string last = "no VideoFrame";
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
        window.pump();
        // Each wait lasts at most 100 ms; anything that is not a frame is skipped unless it is an
        // error or malformed.
        Received r = run(viewer.recv(100ms));
        const auto* frame = r.as<msg::VideoFrame>();
        if (!frame) {
            ASSERT_FALSE(r.error || r.bad) << r.describe();
            continue;
        }
        ++frames;
        ASSERT_EQ(frame->monitor_id, shown->id);
        // Tiles are applied onto the picture kept from earlier frames, so it holds the accumulated
        // screen, not just this frame's tiles.
        auto applied = decode_tiles(picture, frame->width, frame->height, frame->tiles);
        ASSERT_TRUE(applied) << display(applied.error());
        const int x = LEFT + WIDTH / 2 - shown->x, y = TOP + HEIGHT / 2 - shown->y;
        // The unsigned cast makes a negative offset fail this bound as well.
        ASSERT_LT(static_cast<uint32_t>(x), frame->width);
        ASSERT_LT(static_cast<uint32_t>(y), frame->height);
        // Four bytes per pixel, red, green and blue first.
        const uint8_t* px = &picture[(size_t(y) * frame->width + size_t(x)) * 4];
        // Balanced tiles are lossy WebP: close is enough.
        if (std::abs(px[0] - RED) <= 12 && std::abs(px[1] - GREEN) <= 12 && std::abs(px[2] - BLUE) <= 12) {
            // A match clears the message; otherwise it keeps the last reading for the failure
            // report.
            last.clear();
            break;
        }
        last = fmt::format("frame {} reads RGB {},{},{} at the window", frames, px[0], px[1], px[2]);
    }
    EXPECT_EQ(last, "");
    EXPECT_GE(frames, 1u);

    // A clean disconnect from the viewer must let the host task end without error.
    ASSERT_TRUE(run(viewer.send(msg::Disconnect{"user disconnected"})));
    auto result = outcome(task);
    EXPECT_TRUE(result) << display(result.error());
}

}  // namespace
}  // namespace norva
