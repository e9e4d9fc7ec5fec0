/*
 * Implements the desktop test harness with Win32 calls, compiled only on Windows. It provides
 * screen and pointer queries, a visible window whose EDIT child collects typed text, an object
 * that acts as another program on the clipboard, and a blocker whose thread keeps the clipboard
 * open. Waits poll with short sleeps and pump the calling thread's message queue, so windows
 * created on that thread handle their messages, and they are bounded by PATIENCE.
 */
#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "desktop_harness.hpp"
#include "proto/utf.hpp"

namespace norva::testing {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound for the focus and text waits.
constexpr auto PATIENCE = std::chrono::seconds(3);

void pump_messages() {
    MSG msg;
    // Dispatches every queued message for the calling thread's windows without blocking; those
    // windows only update while this runs.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Opens the clipboard, waiting a little for other users of it.
void open_clipboard() {
    // Up to 100 tries 10 ms apart, about one second in total, before throwing.
    for (int i = 0; i < 100; ++i) {
        if (OpenClipboard(nullptr)) return;
        Sleep(10);
    }
    throw std::runtime_error("cannot open the clipboard");
}

}  // namespace

std::optional<std::string> desktop_missing() { return std::nullopt; }

ScreenRect screen_rect() {
    // The virtual screen spans all monitors, so left and top can be negative.
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

Point pointer_position() {
    POINT p{};
    GetCursorPos(&p);
    return {p.x, p.y};
}

// --- TextWindow ------------------------------------------------------------

struct TextWindow::Impl {
    HWND frame = nullptr;
    HWND edit = nullptr;
};

TextWindow::TextWindow() : impl_(std::make_unique<Impl>()) {
    // The function-local static registers the class once per process, and later TextWindows reuse
    // it; messages go to the default window procedure.
    static const ATOM cls = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"NorvaTextWindow";
        return RegisterClassW(&wc);
    }();
    (void)cls;
    impl_->frame = CreateWindowExW(0, L"NorvaTextWindow", L"norva input test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10,
                                   10, 400, 120, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    impl_->edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0, 380, 40,
                                  impl_->frame, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!impl_->frame || !impl_->edit) throw std::runtime_error("cannot create the test window");
    // Handles the creation messages before any caller tries to focus the window.
    pump_messages();
}

TextWindow::~TextWindow() {
    // Destroying the frame also destroys its EDIT child; pumping afterwards handles the messages
    // this produces.
    DestroyWindow(impl_->frame);
    pump_messages();
}

bool TextWindow::focus() {
    const auto until = Clock::now() + PATIENCE;
    // Windows may refuse foreground changes, so this retries every 20 ms until both the foreground
    // window and the focus match, or PATIENCE runs out.
    do {
        SetForegroundWindow(impl_->frame);
        SetFocus(impl_->edit);
        pump_messages();
        if (GetForegroundWindow() == impl_->frame && GetFocus() == impl_->edit) return true;
        Sleep(20);
    } while (Clock::now() < until);
    return false;
}

std::string TextWindow::text(std::string_view expected) {
    const auto until = Clock::now() + PATIENCE;
    std::string text;
    for (;;) {
        pump_messages();
        wchar_t buf[512] = {};
        // At most 511 characters fit beside the terminator, and a result of 0 (empty or failed)
        // gives empty text.
        const int n = GetWindowTextW(impl_->edit, buf, 512);
        text = from_wide(std::wstring_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
        // Returns on a match or at the deadline, so on timeout the caller gets the partial text
        // for its assertion.
        if (text == expected || Clock::now() >= until) return text;
        Sleep(10);
    }
}

// --- OtherClipboardApp -----------------------------------------------------

struct OtherClipboardApp::Impl {};

OtherClipboardApp::OtherClipboardApp() : impl_(std::make_unique<Impl>()) {}
OtherClipboardApp::~OtherClipboardApp() = default;

void OtherClipboardApp::offer(std::u16string_view units) {
    // The block holds exactly the given units with no terminator added. After a successful
    // SetClipboardData the clipboard owns it, so it is freed here only on failure.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, units.size() * sizeof(char16_t));
    std::memcpy(GlobalLock(block), units.data(), units.size() * sizeof(char16_t));
    GlobalUnlock(block);
    open_clipboard();
    EmptyClipboard();
    if (!SetClipboardData(CF_UNICODETEXT, block)) GlobalFree(block);
    CloseClipboard();
}

void OtherClipboardApp::offer_non_text() {
    const DWORD pixel = 0x00FF0000;
    // A 1×1 32-bit bitmap; like the text block, it is deleted only if the clipboard refuses it.
    HBITMAP bitmap = CreateBitmap(1, 1, 1, 32, &pixel);
    open_clipboard();
    EmptyClipboard();
    if (!SetClipboardData(CF_BITMAP, bitmap)) DeleteObject(bitmap);
    CloseClipboard();
}

std::optional<std::u16string> OtherClipboardApp::read() {
    open_clipboard();
    std::optional<std::u16string> units;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        const auto* p = static_cast<const char16_t*>(GlobalLock(h));
        // The whole block, any terminator included, is copied, because the length comes from
        // GlobalSize rather than from searching for a NUL.
        if (p) units.emplace(p, GlobalSize(h) / sizeof(char16_t));
        GlobalUnlock(h);
    }
    CloseClipboard();
    return units;
}

// --- ClipboardBlocker ------------------------------------------------------

// Another thread keeps the clipboard open with a window of its own until the
// blocker ends.
struct ClipboardBlocker::Impl {
    // The destructor fulfils release, which lets the holder thread close the clipboard and finish.
    std::promise<void> release;
    std::thread holder;
};

ClipboardBlocker::ClipboardBlocker() : impl_(std::make_unique<Impl>()) {
    std::promise<void> opened;
    auto opened_f = opened.get_future();
    // opened is captured by reference, which stays valid because the constructor waits for it
    // before returning. A message-only window owns the clipboard while it is held.
    impl_->holder = std::thread([&opened, release = impl_->release.get_future()]() mutable {
        HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        while (!OpenClipboard(owner)) Sleep(10);
        opened.set_value();
        release.wait();
        CloseClipboard();
        DestroyWindow(owner);
    });
    // Returns only once the other thread holds the clipboard, so the blocker is in effect as soon
    // as it exists.
    opened_f.wait();
}

ClipboardBlocker::~ClipboardBlocker() {
    // Releasing and then joining guarantees the clipboard is closed before the destructor returns.
    impl_->release.set_value();
    impl_->holder.join();
}

}  // namespace norva::testing

#endif
