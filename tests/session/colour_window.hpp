// A window of one colour on the real desktop, for the tests that look at it
// through a session: a topmost popup on Windows, an override-redirect window
// on X11.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/dpi_awareness.hpp"
#else
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <string>

#include "platform/linux/x11_display.hpp"
#endif

namespace norva::test {

constexpr int LEFT = 72, TOP = 56, WIDTH = 96, HEIGHT = 80;
constexpr uint8_t RED = 0x20, GREEN = 0xC0, BLUE = 0x70;

#ifdef _WIN32

// A topmost popup of one colour.
class ColourWindow {
public:
    ColourWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hbrBackground = CreateSolidBrush(RGB(RED, GREEN, BLUE));
        wc.lpszClassName = L"NorvaHostSessionColour";
        RegisterClassW(&wc);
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
        GdiFlush();
    }

private:
    HWND hwnd_ = nullptr;
};

#else

// An override-redirect window of one colour.
class ColourWindow {
public:
    ColourWindow() {
        auto opened = x11::open_display();
        if (!opened) return;
        owner_ = std::move(*opened);
        display_ = owner_.get();
        const Visual* v = DefaultVisual(display_, DefaultScreen(display_));
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = channel(RED, v->red_mask) | channel(GREEN, v->green_mask) | channel(BLUE, v->blue_mask);
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), LEFT, TOP, WIDTH, HEIGHT, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XSelectInput(display_, window_, ExposureMask | ButtonPressMask | KeyPressMask);
        XMapRaised(display_, window_);
        XEvent e;
        XWindowEvent(display_, window_, ExposureMask, &e);
        XSync(display_, False);
    }
    ~ColourWindow() {
        if (display_) XDestroyWindow(display_, window_);
    }
    bool ok() const { return display_ != nullptr; }
    void pump() {}

    // Takes the keyboard focus, so that typed keys come to this window.
    void focus() {
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    // What arrived since the last call: "click X,Y" (screen pixels) for each
    // button press, then the typed text as it is.
    std::string input() {
        std::string out;
        while (XPending(display_) > 0) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == MappingNotify) {
                XRefreshKeyboardMapping(&e.xmapping);
            } else if (e.type == ButtonPress) {
                out += "click " + std::to_string(e.xbutton.x_root) + "," + std::to_string(e.xbutton.y_root) + " ";
            } else if (e.type == KeyPress) {
                char buf[16];
                KeySym sym = 0;
                const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
                if (n > 0) out.append(buf, static_cast<size_t>(n));
            }
        }
        return out;
    }

private:
    static unsigned long channel(uint8_t value, unsigned long mask) {
        const int shift = std::countr_zero(mask);
        return ((value * (mask >> shift) + 127) / 255) << shift;
    }
    x11::DisplayPtr owner_;
    Display* display_ = nullptr;
    Window window_ = 0;
};

#endif

}  // namespace norva::test
