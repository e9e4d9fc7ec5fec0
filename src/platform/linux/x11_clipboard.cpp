// The X11 stand-in for the clipboard: the CLIPBOARD selection as UTF8_STRING.
//
// X has no clipboard storage: the program that copied keeps the text and hands
// it out on request. One thread with a connection and a hidden window of its
// own does that: it owns CLIPBOARD after a set and answers TARGETS and
// UTF8_STRING requests until another program takes the selection over. It
// takes the selection at a server time, so that a SelectionClear sent for an
// earlier take by another program, before it took the selection back, leaves
// its text in place. Reading asks the current owner for UTF8_STRING on the
// same thread (large answers in INCR steps) and gives up when the owner stays
// silent.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clipboard.hpp"
#include "platform/linux/x11_errors.hpp"
#include "proto/utf.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace norva {

namespace {

using Clock = std::chrono::steady_clock;
using Reply = Result<std::optional<std::string>, PlatformError>;

// How long an owner may take to answer (per INCR step for large texts).
constexpr std::chrono::milliseconds OWNER_ANSWER_TIMEOUT{500};

// Another program's bytes as a text: up to the first NUL, invalid UTF-8
// replaced, as the Windows side reads UTF-16.
std::string text_from_selection(std::string_view bytes) {
    const std::u16string units = utf8_to_utf16(bytes);
    return wide_to_string(units.data(), units.size());
}

class X11Clipboard {
public:
    static X11Clipboard& instance() {
        static X11Clipboard clipboard;
        return clipboard;
    }

    ~X11Clipboard() {
        if (!thread_.joinable()) return;
        stop_ = true;
        wake();
        thread_.join();
        x11::stop_ignoring_errors_on(dpy_);
        XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
        close(wake_[0]);
        close(wake_[1]);
    }

    Reply request(std::optional<std::string> set_bytes) {
        std::future<Reply> reply;
        {
            std::lock_guard lock(mu_);
            if (!start()) return Err{PlatformError::clipboard("no X display to reach the clipboard")};
            queue_.push_back(Request{std::move(set_bytes), {}});
            reply = queue_.back().reply.get_future();
        }
        wake();
        return reply.get();
    }

private:
    struct Request {
        std::optional<std::string> set;  // the bytes to own; none for a read
        std::promise<Reply> reply;
    };

    X11Clipboard() = default;

    // Under mu_.
    bool start() {
        if (thread_.joinable()) return true;
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return false;
        if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
            XCloseDisplay(dpy);
            return false;
        }
        x11::ignore_errors_on(dpy);
        dpy_ = dpy;
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                CopyFromParent, CWEventMask, &attrs);
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
        targets_ = XInternAtom(dpy_, "TARGETS", False);
        incr_ = XInternAtom(dpy_, "INCR", False);
        property_ = XInternAtom(dpy_, "NORVA_CLIPBOARD", False);
        stamp_ = XInternAtom(dpy_, "NORVA_CLIPBOARD_TIME", False);
        long units = XExtendedMaxRequestSize(dpy_);
        if (units == 0) units = XMaxRequestSize(dpy_);
        max_property_bytes_ = static_cast<size_t>(units) * 4 - 1024;
        XFlush(dpy_);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void wake() {
        const char b = 1;
        (void)!write(wake_[1], &b, 1);
    }

    void run() {
        while (!stop_) {
            if (!reading_) take_request();
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                on_event(ev);
            }
            int timeout = -1;
            if (reading_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
                if (left.count() <= 0) {
                    finish_read(Err{PlatformError::clipboard(fmt::format(
                        "the clipboard owner did not answer within {} ms", OWNER_ANSWER_TIMEOUT.count()))});
                    continue;
                }
                timeout = static_cast<int>(left.count());
            } else if (has_request()) {
                continue;
            }
            XFlush(dpy_);
            pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            poll(fds, 2, timeout);
            char buf[64];
            while (read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
    }

    bool has_request() {
        std::lock_guard lock(mu_);
        return !queue_.empty();
    }

    // Starts the oldest request; a set and most reads finish at once.
    void take_request() {
        std::optional<std::string> set;
        {
            std::lock_guard lock(mu_);
            if (queue_.empty()) return;
            set = queue_.front().set;
        }
        if (set) {
            owned_ = std::move(set);
            owned_since_ = server_time();
            XSetSelectionOwner(dpy_, clipboard_, window_, owned_since_);
            if (XGetSelectionOwner(dpy_, clipboard_) != window_) {
                owned_.reset();
                return answer(Err{PlatformError::clipboard("could not take ownership of the CLIPBOARD selection")});
            }
            return answer(std::optional<std::string>{});
        }
        const Window owner = XGetSelectionOwner(dpy_, clipboard_);
        if (owner == None) return answer(std::optional<std::string>{});
        if (owner == window_) {
            return answer(owned_ ? std::optional(text_from_selection(*owned_)) : std::nullopt);
        }
        XDeleteProperty(dpy_, window_, property_);
        XConvertSelection(dpy_, clipboard_, utf8_, property_, window_, CurrentTime);
        reading_ = true;
        incremental_ = false;
        received_.clear();
        deadline_ = Clock::now() + OWNER_ANSWER_TIMEOUT;
    }

    // The server's current time: that of the PropertyNotify for appending
    // nothing to a property of our window. Other events stay queued.
    Time server_time() {
        XChangeProperty(dpy_, window_, stamp_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
        XEvent ev;
        XIfEvent(
            dpy_, &ev,
            [](Display*, XEvent* e, XPointer self) -> Bool {
                const auto* me = reinterpret_cast<const X11Clipboard*>(self);
                return e->type == PropertyNotify && e->xproperty.window == me->window_ &&
                       e->xproperty.atom == me->stamp_;
            },
            reinterpret_cast<XPointer>(this));
        return ev.xproperty.time;
    }

    // Drops our text unless the clear is older than our ownership (sent for
    // a take that ours has since undone) or the server says we still own
    // the selection.
    void on_clear(const XSelectionClearEvent& ev) {
        if (ev.selection != clipboard_ || !owned_) return;
        // Server times are 32-bit milliseconds that wrap around.
        const bool older = static_cast<int32_t>(static_cast<uint32_t>(ev.time - owned_since_)) < 0;
        if (older || XGetSelectionOwner(dpy_, clipboard_) == window_) return;
        owned_.reset();
    }

    void answer(Reply reply) {
        std::lock_guard lock(mu_);
        queue_.front().reply.set_value(std::move(reply));
        queue_.pop_front();
    }

    void finish_read(Reply reply) {
        reading_ = false;
        incremental_ = false;
        received_.clear();
        answer(std::move(reply));
    }

    void on_event(const XEvent& ev) {
        switch (ev.type) {
            case SelectionRequest: serve(ev.xselectionrequest); break;
            case SelectionClear: on_clear(ev.xselectionclear); break;
            case SelectionNotify:
                if (reading_ && !incremental_ && ev.xselection.selection == clipboard_) on_answer(ev.xselection);
                break;
            case PropertyNotify:
                if (reading_ && incremental_ && ev.xproperty.window == window_ && ev.xproperty.atom == property_ &&
                    ev.xproperty.state == PropertyNewValue) {
                    on_increment();
                }
                break;
            default: break;
        }
    }

    // Reads and deletes our property; false when it holds no 8-bit data.
    bool take_property(Atom& type, std::string& bytes) {
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const int status = XGetWindowProperty(dpy_, window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType,
                                              &type, &format, &count, &after, &data);
        bool ok = status == Success && type != None;
        if (ok && type != incr_) {
            ok = format == 8;
            if (ok) bytes.assign(reinterpret_cast<const char*>(data), count);
        }
        if (data) XFree(data);
        return ok;
    }

    void on_answer(const XSelectionEvent& ev) {
        if (ev.property == None) return finish_read(std::optional<std::string>{});  // no text on offer
        Atom type = None;
        std::string bytes;
        if (!take_property(type, bytes)) return finish_read(std::optional<std::string>{});
        if (type == incr_) {
            // Deleting the property asked the owner for the first piece.
            incremental_ = true;
            deadline_ = Clock::now() + OWNER_ANSWER_TIMEOUT;
            return;
        }
        finish_read(text_from_selection(bytes));
    }

    void on_increment() {
        Atom type = None;
        std::string bytes;
        if (!take_property(type, bytes)) return finish_read(std::optional<std::string>{});
        if (bytes.empty()) return finish_read(text_from_selection(received_));  // the closing empty piece
        received_ += bytes;
        deadline_ = Clock::now() + OWNER_ANSWER_TIMEOUT;
    }

    void serve(const XSelectionRequestEvent& req) {
        XSelectionEvent note{};
        note.type = SelectionNotify;
        note.display = req.display;
        note.requestor = req.requestor;
        note.selection = req.selection;
        note.target = req.target;
        note.time = req.time;
        note.property = None;
        const Atom property = req.property == None ? req.target : req.property;  // obsolete requestors
        if (req.selection == clipboard_ && req.owner == window_ && owned_) {
            if (req.target == targets_) {
                const Atom offered[] = {targets_, utf8_};
                XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 2);
                note.property = property;
            } else if (req.target == utf8_ && owned_->size() <= max_property_bytes_) {
                XChangeProperty(dpy_, req.requestor, property, utf8_, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(owned_->data()),
                                static_cast<int>(owned_->size()));
                note.property = property;
            }
        }
        XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&note));
    }

    std::mutex mu_;
    std::deque<Request> queue_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};

    // Owned by the thread once it runs.
    Display* dpy_ = nullptr;
    Window window_ = None;
    Atom clipboard_ = None, utf8_ = None, targets_ = None, incr_ = None, property_ = None, stamp_ = None;
    size_t max_property_bytes_ = 0;
    std::optional<std::string> owned_;
    Time owned_since_ = CurrentTime;  // the server time at which we took the selection
    bool reading_ = false;
    bool incremental_ = false;
    std::string received_;
    Clock::time_point deadline_;
};

}  // namespace

Result<void, PlatformError> clipboard_set_text(std::string_view text) {
    std::string bytes = is_valid_utf8(text) ? std::string(text) : utf16_to_utf8(utf8_to_utf16(text));
    NORVA_TRY(X11Clipboard::instance().request(std::move(bytes)));
    return Ok{};
}

Result<std::optional<std::string>, PlatformError> clipboard_get_text() {
    return X11Clipboard::instance().request(std::nullopt);
}

}  // namespace norva
