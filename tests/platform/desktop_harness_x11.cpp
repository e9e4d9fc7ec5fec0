/*
 * Provides the X11 desktop harness for the desktop tests. A display opened once serves screen and
 * pointer queries. TextWindow maps a window on its own connection, takes the keyboard focus and
 * turns key presses into code points until the expected text appears or time runs out.
 * OtherClipboardApp plays a second client: `serve` takes CLIPBOARD on a fresh connection and
 * answers TARGETS and one format from a thread, and `read` fetches the clipboard as UTF8_STRING
 * through another connection. ClipboardBlocker holds CLIPBOARD but never answers, so readers time
 * out.
 */
#ifndef _WIN32

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "desktop_harness.hpp"
#include "proto/utf.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace norva::testing {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds each wait: for the window to map, for typed text, and for a clipboard answer.
constexpr auto PATIENCE = std::chrono::seconds(3);

// Opens a display when built and throws if none opens; copying is deleted so that XCloseDisplay
// runs once per opened display.
struct Connection {
    Display* dpy = XOpenDisplay(nullptr);
    Connection() {
        if (!dpy) throw std::runtime_error("cannot open the X display");
    }
    ~Connection() { XCloseDisplay(dpy); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// Passing False for only_if_exists makes the server create the atom if it does not exist yet.
Atom atom(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

// Waits for the next event on `dpy` for at most `timeout`.
bool next_event(Display* dpy, XEvent& ev, std::chrono::milliseconds timeout) {
    // XPending counts events already queued or readable now. While there are none, poll the socket
    // for the time left and check again. Rounding up makes 0.4 ms left poll for 1 ms instead of
    // giving up early; poll's result is ignored because the loop checks XPending and the deadline
    // again.
    const auto until = Clock::now() + timeout;
    while (XPending(dpy) == 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
    }
    XNextEvent(dpy, &ev);
    return true;
}

// Builds UTF-16 with surrogate pairs and reuses utf16_to_utf8. For example, U+1F600 minus 0x10000
// is 0xF600; shifting right by 10 gives 0x3D, so the high unit is 0xD83D, and the low 10 bits are
// 0x200, so the low unit is 0xDE00.
std::string utf8_of(const std::u32string& text) {
    std::u16string units;
    for (const char32_t cp : text) {
        if (cp >= 0x10000) {
            units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    return utf16_to_utf8(units);
}

}  // namespace

// One connection stays open for the whole run: an X server without clients
// resets itself and refuses connections meanwhile.
Display* lasting_display() {
    // Opened on the first call; the static initialisation runs once, so a failed open stays null
    // for the rest of the run.
    static Display* const dpy = XOpenDisplay(nullptr);
    return dpy;
}

// Returns why the desktop tests cannot run, or nullopt when DISPLAY is set and the lasting
// connection opened.
std::optional<std::string> desktop_missing() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "DISPLAY is not set: the X11 desktop tests need an X server (e.g. Xvfb)";
    if (!lasting_display()) return std::string("cannot open the X display ") + display;
    return std::nullopt;
}

ScreenRect screen_rect() {
    Display* dpy = lasting_display();
    // Covers the default screen from the origin.
    return {0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
}

Point pointer_position() {
    Display* dpy = lasting_display();
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    // x and y come back relative to the root window.
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
}

// --- TextWindow ------------------------------------------------------------

struct TextWindow::Impl {
    // A connection of its own keeps this window's events apart from the lasting display; `typed`
    // persists across text() calls.
    Connection c;
    Window window = None;
    std::u32string typed;
};

TextWindow::TextWindow() : impl_(std::make_unique<Impl>()) {
    Display* dpy = impl_->c.dpy;
    // A borderless 300x100 window at 10,10. Structure events deliver the MapNotify that is awaited
    // below.
    impl_->window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 300, 100, 0, 0, 0);
    XSelectInput(dpy, impl_->window, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(dpy, impl_->window);
    XEvent ev;
    // Setting the focus on an unmapped window fails, so wait until MapNotify arrives or no event
    // comes within PATIENCE.
    while (next_event(dpy, ev, PATIENCE) && ev.type != MapNotify) {
    }
}

TextWindow::~TextWindow() { XDestroyWindow(impl_->c.dpy, impl_->window); }

bool TextWindow::focus() {
    Display* dpy = impl_->c.dpy;
    // XSync makes the server process the focus request before the focus is read back.
    XSetInputFocus(dpy, impl_->window, RevertToParent, CurrentTime);
    XSync(dpy, False);
    Window focused = None;
    int revert;
    XGetInputFocus(dpy, &focused, &revert);
    return focused == impl_->window;
}

std::string TextWindow::text(std::string_view expected) {
    Display* dpy = impl_->c.dpy;
    std::u32string& typed = impl_->typed;
    const auto until = Clock::now() + PATIENCE;
    XEvent ev;
    // Each pass waits at most 200 ms, so the total deadline is checked regularly. Returns whatever
    // has been typed, so a mismatch shows up in the test's comparison.
    while (utf8_of(typed) != expected && Clock::now() < until) {
        if (!next_event(dpy, ev, std::chrono::milliseconds(200))) continue;
        if (ev.type == MappingNotify) {
            // Refreshes Xlib's keymap so that keycodes remapped while the loop runs look up the
            // new keysyms.
            XRefreshKeyboardMapping(&ev.xmapping);
        } else if (ev.type == KeyPress) {
            // Index 1 is the shifted keysym of the key's column.
            const KeySym ks = XLookupKeysym(&ev.xkey, (ev.xkey.state & ShiftMask) ? 1 : 0);
            if (ks == XK_BackSpace) {
                if (!typed.empty()) typed.pop_back();
            } else if (ks == XK_Return) {
                typed.push_back(U'\n');
            } else if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) {
                typed.push_back(static_cast<char32_t>(ks));
            } else if ((ks & 0xFF000000) == 0x01000000) {
                typed.push_back(static_cast<char32_t>(ks & 0x00FFFFFF));
            }
        }
    }
    return utf8_of(typed);
}

// --- OtherClipboardApp -----------------------------------------------------

// Owns CLIPBOARD on a connection of its own and answers requests on a thread.
struct OtherClipboardApp::Impl {
    // A separate connection makes the owner another X client. The unique_ptr lets each offer
    // replace it.
    std::unique_ptr<Connection> owner;
    std::thread server;
    std::atomic<bool> stop{false};
    std::atomic<bool> taken{false};  // the server thread uses the connection only after the take

    // The thread is joined before the connection is reset, so it never uses a closed display.
    // Closing the connection gives up the ownership. `stop` is cleared for the next serve.
    void stop_serving() {
        stop = true;
        if (server.joinable()) server.join();
        owner.reset();
        stop = false;
    }

    // Replaces any previous owner, then starts the answering thread before taking the selection.
    void serve(std::string bytes, bool text) {
        stop_serving();
        owner = std::make_unique<Connection>();
        Display* dpy = owner->dpy;
        const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = atom(dpy, "CLIPBOARD"), targets = atom(dpy, "TARGETS");
        const Atom format = text ? atom(dpy, "UTF8_STRING") : atom(dpy, "image/png");
        taken = false;
        server = std::thread([this, dpy, w, clipboard, targets, format, bytes = std::move(bytes)] {
            taken.wait(false);
            XEvent ev;
            // Waits in 20 ms slices, so a stop request is seen within about that long.
            while (!stop) {
                if (!next_event(dpy, ev, std::chrono::milliseconds(20)) || ev.type != SelectionRequest) continue;
                const XSelectionRequestEvent& req = ev.xselectionrequest;
                XSelectionEvent note{};
                note.type = SelectionNotify;
                note.requestor = req.requestor;
                note.selection = req.selection;
                note.target = req.target;
                note.time = req.time;
                note.property = None;
                // Answers TARGETS with the two atoms as 32-bit items. Any target other than
                // TARGETS or `format` keeps property None, which tells the requestor it was
                // refused.
                if (req.target == targets) {
                    const Atom offered[] = {targets, format};
                    XChangeProperty(dpy, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(offered), 2);
                    note.property = req.property;
                } else if (req.target == format) {
                    XChangeProperty(dpy, req.requestor, req.property, format, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
                    note.property = req.property;
                }
                // The notify goes to the requestor; XFlush sends it now, because no blocking call
                // follows.
                XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&note));
                XFlush(dpy);
            }
            // Destroys the window on the thread's own connection before stop_serving releases it.
            XDestroyWindow(dpy, w);
            XSync(dpy, False);
        });
        // The take is the last step, so that the caller's next move follows
        // it at once, as a program's write follows its take.
        XSetSelectionOwner(dpy, clipboard, w, CurrentTime);
        // XSync ensures the server has recorded the owner before the thread is released and serve
        // returns. After that, only the thread touches dpy.
        XSync(dpy, False);
        taken = true;
        taken.notify_one();
    }
};

OtherClipboardApp::OtherClipboardApp() : impl_(std::make_unique<Impl>()) {}
OtherClipboardApp::~OtherClipboardApp() { impl_->stop_serving(); }

void OtherClipboardApp::offer(std::u16string_view units) { impl_->serve(utf16_to_utf8(units), true); }

void OtherClipboardApp::offer_non_text() { impl_->serve("\x89PNG", false); }

std::optional<std::u16string> OtherClipboardApp::read() {
    // Reads on a fresh connection, with a throwaway window as the requestor that receives the
    // converted property.
    Connection c;
    const Window w = XCreateSimpleWindow(c.dpy, DefaultRootWindow(c.dpy), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = atom(c.dpy, "HARNESS_SELECTION");
    XConvertSelection(c.dpy, atom(c.dpy, "CLIPBOARD"), atom(c.dpy, "UTF8_STRING"), property, w, CurrentTime);
    XEvent ev;
    while (next_event(c.dpy, ev, PATIENCE)) {
        if (ev.type != SelectionNotify) continue;
        // None means the owner refused UTF8_STRING, as the non-text offer does.
        if (ev.xselection.property == None) return std::nullopt;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        // Asks for up to 1<<24 32-bit units and deletes the property after reading. With 8-bit
        // data, `count` is the byte count.
        XGetWindowProperty(c.dpy, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after,
                           &data);
        std::string bytes(reinterpret_cast<const char*>(data), data ? count : 0);
        if (data) XFree(data);
        return utf8_to_utf16(bytes);
    }
    // Thrown when no SelectionNotify arrives within a PATIENCE gap between events.
    throw std::runtime_error("the clipboard owner did not answer");
}

// --- ClipboardBlocker ------------------------------------------------------

struct ClipboardBlocker::Impl {
    Connection c;
};

// Takes CLIPBOARD and keeps it until destruction closes the connection. Its queue is never read,
// so conversion requests stay unanswered.
ClipboardBlocker::ClipboardBlocker() : impl_(std::make_unique<Impl>()) {
    Display* dpy = impl_->c.dpy;
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, atom(dpy, "CLIPBOARD"), w, CurrentTime);
    XSync(dpy, False);  // and never reads a request
}

// The Connection member's destructor closes the display, which drops the window and the selection.
ClipboardBlocker::~ClipboardBlocker() = default;

}  // namespace norva::testing

#endif
