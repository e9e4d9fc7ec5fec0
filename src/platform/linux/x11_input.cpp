// The X11 stand-in for SendInput: plays the Windows input records through the
// XTEST extension on a connection of its own.
//
// Pointer records become motion and button events (the wheel as buttons 4 to
// 7, one click per 120 units). Virtual keys go through their X keysym to the
// keycode of the current keymap; pure scan codes use the evdev numbering of
// the keycodes. Unicode records type their character: through a key that has
// it unshifted when the keymap has one, otherwise through a spare keycode
// (one without symbols) remapped to the character. Typed characters arrive
// exactly as sent, as Unicode input does on Windows: the modifier keys held
// at that moment are let go and Caps Lock is unlocked while they are typed,
// and both come back before the next other record and at the end of a call.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/input.hpp"
#include "platform/linux/x11_errors.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace norva {

namespace {

using XKey = ::KeyCode;

constexpr int EVDEV_OFFSET = 8;  // X keycode = evdev code + 8

// Set-1 scan codes of the extended keys and their evdev codes; for the other
// keys up to F12 the set-1 scan code is the evdev code.
struct ExtendedScan {
    uint16_t scan;
    uint8_t evdev;
};
constexpr ExtendedScan EXTENDED_SCANS[] = {
    {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x47, 102}, {0x48, 103},
    {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108}, {0x51, 109}, {0x52, 110},
    {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127},
};
constexpr uint16_t LAST_PLAIN_SCAN = 88;  // F12

XKey keycode_from_scan(uint16_t scan, bool extended) {
    if (!extended) return (scan != 0 && scan <= LAST_PLAIN_SCAN) ? static_cast<XKey>(scan + EVDEV_OFFSET) : 0;
    for (const auto& e : EXTENDED_SCANS) {
        if (e.scan == scan) return static_cast<XKey>(e.evdev + EVDEV_OFFSET);
    }
    return 0;
}

uint16_t scan_from_keycode(XKey kc) {
    const int evdev = kc - EVDEV_OFFSET;
    if (evdev > 0 && evdev <= LAST_PLAIN_SCAN) return static_cast<uint16_t>(evdev);
    for (const auto& e : EXTENDED_SCANS) {
        if (e.evdev == evdev) return e.scan;
    }
    return 0;
}

// The X keysym of a Windows virtual key; NoSymbol when there is none.
KeySym keysym_from_vk(uint16_t vk, bool extended) {
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
    switch (vk) {
        case 0x03: return XK_Break;
        case 0x08: return XK_BackSpace;
        case 0x09: return XK_Tab;
        case 0x0C: return XK_Clear;
        case 0x0D: return extended ? XK_KP_Enter : XK_Return;
        case 0x10: return XK_Shift_L;
        case 0x11: return extended ? XK_Control_R : XK_Control_L;
        case 0x12: return extended ? XK_Alt_R : XK_Alt_L;
        case 0x13: return XK_Pause;
        case 0x14: return XK_Caps_Lock;
        case 0x1B: return XK_Escape;
        case 0x20: return XK_space;
        case 0x21: return XK_Prior;
        case 0x22: return XK_Next;
        case 0x23: return XK_End;
        case 0x24: return XK_Home;
        case 0x25: return XK_Left;
        case 0x26: return XK_Up;
        case 0x27: return XK_Right;
        case 0x28: return XK_Down;
        case 0x29: return XK_Select;
        case 0x2A: case 0x2C: return XK_Print;
        case 0x2B: return XK_Execute;
        case 0x2D: return XK_Insert;
        case 0x2E: return XK_Delete;
        case 0x2F: return XK_Help;
        case 0x5B: return XK_Super_L;
        case 0x5C: return XK_Super_R;
        case 0x5D: return XK_Menu;
        case 0x6A: return XK_KP_Multiply;
        case 0x6B: return XK_KP_Add;
        case 0x6C: return XK_KP_Separator;
        case 0x6D: return XK_KP_Subtract;
        case 0x6E: return XK_KP_Decimal;
        case 0x6F: return XK_KP_Divide;
        case 0x90: return XK_Num_Lock;
        case 0x91: return XK_Scroll_Lock;
        case 0xA0: return XK_Shift_L;
        case 0xA1: return XK_Shift_R;
        case 0xA2: return XK_Control_L;
        case 0xA3: return XK_Control_R;
        case 0xA4: return XK_Alt_L;
        case 0xA5: return XK_Alt_R;
        case 0xBA: return XK_semicolon;
        case 0xBB: return XK_equal;
        case 0xBC: return XK_comma;
        case 0xBD: return XK_minus;
        case 0xBE: return XK_period;
        case 0xBF: return XK_slash;
        case 0xC0: return XK_grave;
        case 0xDB: return XK_bracketleft;
        case 0xDC: return XK_backslash;
        case 0xDD: return XK_bracketright;
        case 0xDE: return XK_apostrophe;
        case 0xE2: return XK_less;
        default: return NoSymbol;
    }
}

// The keysym that types `cp`; NoSymbol for control characters without a key.
KeySym keysym_from_char(char32_t cp) {
    switch (cp) {
        case U'\r': case U'\n': return XK_Return;
        case U'\t': return XK_Tab;
        case 0x08: return XK_BackSpace;
        case 0x1B: return XK_Escape;
        default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return NoSymbol;
    if (cp <= 0xFF) return static_cast<KeySym>(cp);  // Latin-1 keysyms are the code points
    return static_cast<KeySym>(0x01000000u | cp);
}

bool is_high_surrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

class X11Input final : public InputSystem {
public:
    ~X11Input() override {
        if (dpy_) {
            x11::stop_ignoring_errors_on(dpy_);
            XCloseDisplay(dpy_);
        }
    }

    VirtualScreen virtual_screen_rect() override {
        std::lock_guard lock(mu_);
        return connect() ? root_rect() : VirtualScreen{};
    }

    uint16_t map_virtual_key(uint16_t vk) override {
        std::lock_guard lock(mu_);
        if (!connect()) return 0;
        const KeySym ks = keysym_from_vk(vk, false);
        return ks == NoSymbol ? 0 : scan_from_keycode(XKeysymToKeycode(dpy_, ks));
    }

    InputBlockProbe probe_input_block() override {
        // No integrity levels here: only the own elevation is reported.
        return InputBlockProbe{.process_elevated = is_process_elevated()};
    }

    SendInputOutcome send_input(std::span<const InputRecord> records) override {
        std::lock_guard lock(mu_);
        if (!connect()) return {0, 0};
        ++batch_;
        const VirtualScreen screen = root_rect();
        for (const InputRecord& r : records) {
            const bool text = r.type != INPUT_TYPE_MOUSE && (r.flags & KEY_FLAG_UNICODE) != 0;
            if (!text) restore_modifiers();
            if (r.type == INPUT_TYPE_MOUSE) {
                play_mouse(r, screen);
            } else {
                play_key(r);
            }
        }
        restore_modifiers();
        XSync(dpy_, False);
        drain_events();
        return {static_cast<uint32_t>(records.size()), 0};
    }

private:
    struct Spare {
        XKey keycode;
        KeySym sym = NoSymbol;  // what it is mapped to now
        uint64_t batch = 0;     // the last send_input call that used it
    };

    bool connect() {
        if (dpy_) return true;
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return false;
        int event_base, error_base, major, minor;
        if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
            XCloseDisplay(dpy);
            return false;
        }
        x11::ignore_errors_on(dpy);
        dpy_ = dpy;
        XDisplayKeycodes(dpy_, &min_keycode_, &max_keycode_);
        load_keymap();
        for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
            const auto syms = keymap_row(static_cast<XKey>(kc));
            if (std::ranges::all_of(syms, [](KeySym s) { return s == NoSymbol; })) {
                spares_.push_back(Spare{static_cast<XKey>(kc)});
            }
        }
        return true;
    }

    VirtualScreen root_rect() {
        Window root;
        int x, y;
        unsigned w = 0, h = 0, border, depth;
        if (!XGetGeometry(dpy_, DefaultRootWindow(dpy_), &root, &x, &y, &w, &h, &border, &depth)) return {};
        return VirtualScreen{0, 0, w, h};
    }

    void load_keymap() {
        const int count = max_keycode_ - min_keycode_ + 1;
        KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<XKey>(min_keycode_), count, &syms_per_keycode_);
        keymap_.assign(syms, syms ? syms + static_cast<size_t>(count) * syms_per_keycode_ : syms);
        if (syms) XFree(syms);
        if (!syms) syms_per_keycode_ = 0;
    }

    std::span<const KeySym> keymap_row(XKey kc) const {
        const size_t at = static_cast<size_t>(kc - min_keycode_) * syms_per_keycode_;
        if (at + syms_per_keycode_ > keymap_.size()) return {};
        return std::span<const KeySym>(keymap_).subspan(at, syms_per_keycode_);
    }

    void drain_events() {
        bool remapped = false;
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                remapped = true;
            }
        }
        if (remapped) load_keymap();
    }

    void click(unsigned button) {
        XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }

    // Whole notches of 120 units; the rest waits for the next turn.
    void wheel(int32_t& rest, int32_t delta, unsigned positive_button, unsigned negative_button) {
        rest += delta;
        const int32_t notches = rest / 120;
        rest -= notches * 120;
        for (int32_t i = 0; i < std::abs(notches); ++i) click(notches > 0 ? positive_button : negative_button);
    }

    void play_mouse(const InputRecord& r, const VirtualScreen& screen) {
        if (r.flags & MOUSE_FLAG_MOVE) {
            if (r.flags & MOUSE_FLAG_ABSOLUTE) {
                const int x = screen.left + static_cast<int>(int64_t{r.dx} * screen.width / 65536);
                const int y = screen.top + static_cast<int>(int64_t{r.dy} * screen.height / 65536);
                XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
            } else {
                XTestFakeRelativeMotionEvent(dpy_, r.dx, r.dy, CurrentTime);
            }
        }
        const unsigned xbutton = r.mouse_data == XBUTTON_2 ? 9 : 8;
        const struct {
            uint32_t flag;
            unsigned button;
            bool press;
        } buttons[] = {
            {MOUSE_FLAG_LEFT_DOWN, 1, true},    {MOUSE_FLAG_LEFT_UP, 1, false},  {MOUSE_FLAG_RIGHT_DOWN, 3, true},
            {MOUSE_FLAG_RIGHT_UP, 3, false},    {MOUSE_FLAG_MIDDLE_DOWN, 2, true}, {MOUSE_FLAG_MIDDLE_UP, 2, false},
            {MOUSE_FLAG_XDOWN, xbutton, true}, {MOUSE_FLAG_XUP, xbutton, false},
        };
        for (const auto& b : buttons) {
            if (r.flags & b.flag) XTestFakeButtonEvent(dpy_, b.button, b.press ? True : False, CurrentTime);
        }
        if (r.flags & MOUSE_FLAG_WHEEL) wheel(wheel_rest_y_, static_cast<int32_t>(r.mouse_data), 4, 5);
        if (r.flags & MOUSE_FLAG_HWHEEL) wheel(wheel_rest_x_, static_cast<int32_t>(r.mouse_data), 7, 6);
    }

    void play_key(const InputRecord& r) {
        const bool up = (r.flags & KEY_FLAG_UP) != 0;
        if (r.flags & KEY_FLAG_UNICODE) {
            if (!up) unicode_unit(r.scan);  // the character is typed whole on its press
            return;
        }
        const bool extended = (r.flags & KEY_FLAG_EXTENDED) != 0;
        XKey kc = 0;
        if (r.vk != 0) {
            const KeySym ks = keysym_from_vk(r.vk, extended);
            if (ks != NoSymbol) kc = XKeysymToKeycode(dpy_, ks);
        }
        if (kc == 0) kc = keycode_from_scan(r.scan, extended);
        if (kc != 0) XTestFakeKeyEvent(dpy_, kc, up ? False : True, CurrentTime);
    }

    void unicode_unit(uint16_t unit) {
        if (is_high_surrogate(unit)) {
            pending_high_ = unit;
            return;
        }
        char32_t cp = unit;
        if (is_low_surrogate(unit)) {
            if (pending_high_ == 0) return;
            cp = 0x10000 + ((char32_t{pending_high_} - 0xD800) << 10) + (unit - 0xDC00);
        }
        pending_high_ = 0;
        const char32_t previous = previous_char_;
        previous_char_ = cp;
        if (cp == U'\n' && previous == U'\r') return;  // one line break for CR LF
        const KeySym ks = keysym_from_char(cp);
        if (ks == NoSymbol) return;
        const XKey kc = keycode_for_text(ks);
        if (kc == 0) return;
        lift_modifiers();
        XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    }

    XKey keycode_for_text(KeySym ks) {
        if (ks == XK_Return || ks == XK_Tab || ks == XK_BackSpace || ks == XK_Escape) return XKeysymToKeycode(dpy_, ks);
        for (Spare& s : spares_) {
            if (s.sym == ks) {
                s.batch = batch_;
                return s.keycode;
            }
        }
        for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
            const auto row = keymap_row(static_cast<XKey>(kc));
            if (!row.empty() && row[0] == ks && !is_spare(static_cast<XKey>(kc))) return static_cast<XKey>(kc);
        }
        if (spares_.empty()) return 0;
        Spare& s = spares_[next_spare_];
        next_spare_ = (next_spare_ + 1) % spares_.size();
        if (s.batch == batch_) {
            // The key was already typed in this call: give clients a moment to
            // read it under its current symbol before it changes.
            XSync(dpy_, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        KeySym syms[2] = {ks, ks};
        XChangeKeyboardMapping(dpy_, s.keycode, 2, syms, 1);
        s.sym = ks;
        s.batch = batch_;
        return s.keycode;
    }

    // Lets go of the modifier keys that are down and unlocks Caps Lock, once
    // until restore_modifiers.
    void lift_modifiers() {
        if (lifted_) return;
        lifted_ = true;
        char down[32] = {};
        XQueryKeymap(dpy_, down);
        if (XModifierKeymap* map = XGetModifierMapping(dpy_)) {
            for (int i = 0; i < 8 * map->max_keypermod; ++i) {
                const XKey kc = map->modifiermap[i];
                if (kc == 0 || std::ranges::find(held_modifiers_, kc) != held_modifiers_.end()) continue;
                if (down[kc / 8] & (1 << (kc % 8))) held_modifiers_.push_back(kc);
            }
            XFreeModifiermap(map);
        }
        for (const XKey kc : held_modifiers_) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
        XkbStateRec state{};
        if (XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask)) {
            caps_key_ = XKeysymToKeycode(dpy_, XK_Caps_Lock);
            tap(caps_key_);
        }
    }

    // Puts back what lift_modifiers let go of.
    void restore_modifiers() {
        if (!lifted_) return;
        lifted_ = false;
        tap(std::exchange(caps_key_, 0));
        for (const XKey kc : held_modifiers_) XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
        held_modifiers_.clear();
    }

    void tap(XKey kc) {
        if (kc == 0) return;
        XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    }

    bool is_spare(XKey kc) const {
        return std::ranges::any_of(spares_, [kc](const Spare& s) { return s.keycode == kc; });
    }

    std::mutex mu_;
    Display* dpy_ = nullptr;
    int min_keycode_ = 8;
    int max_keycode_ = 255;
    int syms_per_keycode_ = 0;
    std::vector<KeySym> keymap_;
    std::vector<Spare> spares_;
    size_t next_spare_ = 0;
    uint64_t batch_ = 0;
    uint16_t pending_high_ = 0;
    char32_t previous_char_ = 0;
    bool lifted_ = false;                // modifiers let go for typed text
    std::vector<XKey> held_modifiers_;  // the modifier keys let go
    XKey caps_key_ = 0;                 // the key that unlocked Caps Lock
    int32_t wheel_rest_y_ = 0;
    int32_t wheel_rest_x_ = 0;
};

}  // namespace

InputSystem& system_input() {
    static X11Input input;
    return input;
}

bool is_process_elevated() {
    static const bool elevated = geteuid() == 0;
    return elevated;
}

}  // namespace norva
