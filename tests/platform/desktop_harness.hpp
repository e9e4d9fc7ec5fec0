// The other side of the desktop tests: reads the pointer, owns a window that
// collects typed text, and plays another program on the clipboard. Implemented
// with X11 (desktop_harness_x11.cpp) and with Win32 (desktop_harness_win32.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norva::testing {

// Why the desktop tests cannot run here (no X display), or none.
std::optional<std::string> desktop_missing();

struct ScreenRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};
// The whole virtual desktop in pixels.
ScreenRect screen_rect();

struct Point {
    int x = 0;
    int y = 0;
};
Point pointer_position();

// A top-level window that takes keyboard focus and records what is typed into it.
class TextWindow {
public:
    TextWindow();
    ~TextWindow();
    TextWindow(const TextWindow&) = delete;
    TextWindow& operator=(const TextWindow&) = delete;

    // Gives the window the keyboard focus; false when the desktop refuses.
    bool focus();
    // The text typed so far (as UTF-8), after handling the window's events
    // until it stopped changing or `expected` arrived.
    std::string text(std::string_view expected);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Another program using the clipboard, with the raw UTF-16 units that it puts
// there or finds there (on Windows the CF_UNICODETEXT block, terminator
// included; on X the UTF8_STRING bytes converted).
class OtherClipboardApp {
public:
    OtherClipboardApp();
    ~OtherClipboardApp();
    OtherClipboardApp(const OtherClipboardApp&) = delete;
    OtherClipboardApp& operator=(const OtherClipboardApp&) = delete;

    // Puts exactly `units` on the clipboard (no terminator is added).
    void offer(std::u16string_view units);
    // Puts something on the clipboard that is not text.
    void offer_non_text();
    // What the clipboard holds as text; none without text.
    std::optional<std::u16string> read();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Keeps the clipboard busy while alive: on Windows another thread has it open,
// on X the selection owner never answers.
class ClipboardBlocker {
public:
    ClipboardBlocker();
    ~ClipboardBlocker();
    ClipboardBlocker(const ClipboardBlocker&) = delete;
    ClipboardBlocker& operator=(const ClipboardBlocker&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norva::testing
