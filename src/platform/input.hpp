// Input injection: turns the viewer's input events into the input records of
// the Windows SendInput call and hands them to the system, with tracking of the
// keys held down so that none stays stuck when a session ends.
//
// The records are built here, without any system header; InputSystem is the
// narrow set of OS calls behind them (SendInput on Windows, XTest on Linux, a
// recorder in tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/error.hpp"
#include "platform/win32_errors.hpp"
#include "runtime/result.hpp"
#include "proto/session_messages.hpp"

namespace norva {

// The documented values of the Windows INPUT fields that injection uses.
inline constexpr uint32_t INPUT_TYPE_MOUSE = 0;     // INPUT_MOUSE
inline constexpr uint32_t INPUT_TYPE_KEYBOARD = 1;  // INPUT_KEYBOARD

inline constexpr uint32_t MOUSE_FLAG_MOVE = 0x0001;        // MOUSEEVENTF_MOVE
inline constexpr uint32_t MOUSE_FLAG_LEFT_DOWN = 0x0002;    // MOUSEEVENTF_LEFTDOWN
inline constexpr uint32_t MOUSE_FLAG_LEFT_UP = 0x0004;      // MOUSEEVENTF_LEFTUP
inline constexpr uint32_t MOUSE_FLAG_RIGHT_DOWN = 0x0008;   // MOUSEEVENTF_RIGHTDOWN
inline constexpr uint32_t MOUSE_FLAG_RIGHT_UP = 0x0010;     // MOUSEEVENTF_RIGHTUP
inline constexpr uint32_t MOUSE_FLAG_MIDDLE_DOWN = 0x0020;  // MOUSEEVENTF_MIDDLEDOWN
inline constexpr uint32_t MOUSE_FLAG_MIDDLE_UP = 0x0040;    // MOUSEEVENTF_MIDDLEUP
inline constexpr uint32_t MOUSE_FLAG_XDOWN = 0x0080;       // MOUSEEVENTF_XDOWN
inline constexpr uint32_t MOUSE_FLAG_XUP = 0x0100;         // MOUSEEVENTF_XUP
inline constexpr uint32_t MOUSE_FLAG_WHEEL = 0x0800;       // MOUSEEVENTF_WHEEL
inline constexpr uint32_t MOUSE_FLAG_HWHEEL = 0x1000;      // MOUSEEVENTF_HWHEEL
inline constexpr uint32_t MOUSE_FLAG_VIRTUAL_DESK = 0x4000; // MOUSEEVENTF_VIRTUALDESK
inline constexpr uint32_t MOUSE_FLAG_ABSOLUTE = 0x8000;    // MOUSEEVENTF_ABSOLUTE
// A move to an absolute position on the whole virtual desktop.
inline constexpr uint32_t MOUSE_FLAG_ABSOLUTE_MOVE = MOUSE_FLAG_MOVE | MOUSE_FLAG_VIRTUAL_DESK | MOUSE_FLAG_ABSOLUTE;  // 0xC001

inline constexpr uint32_t XBUTTON_1 = 1;  // XBUTTON1
inline constexpr uint32_t XBUTTON_2 = 2;  // XBUTTON2

inline constexpr uint32_t KEY_FLAG_EXTENDED = 0x0001;  // KEYEVENTF_EXTENDEDKEY
inline constexpr uint32_t KEY_FLAG_UP = 0x0002;        // KEYEVENTF_KEYUP
inline constexpr uint32_t KEY_FLAG_UNICODE = 0x0004;   // KEYEVENTF_UNICODE
inline constexpr uint32_t KEY_FLAG_SCAN_CODE = 0x0008;  // KEYEVENTF_SCANCODE

// SendInput is called with at most this many records at a time.
inline constexpr size_t SEND_INPUT_CHUNK = 256;

// One INPUT record: the mouse fields (dx, dy, mouseData, dwFlags) for
// INPUT_TYPE_MOUSE, the keyboard fields (wVk, wScan, dwFlags) for INPUT_TYPE_KEYBOARD;
// the fields of the other kind stay 0. Time and extra info are always 0.
struct InputRecord {
    uint32_t type = INPUT_TYPE_MOUSE;
    int32_t dx = 0;
    int32_t dy = 0;
    uint32_t mouse_data = 0;  // a DWORD; wheel deltas are stored two's complement
    uint32_t flags = 0;
    uint16_t vk = 0;
    uint16_t scan = 0;

    bool operator==(const InputRecord&) const = default;
};

// The virtual desktop rectangle; a width or height of 0 means unknown.
struct VirtualScreen {
    int32_t left = 0;
    int32_t top = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A pointer position in SendInput's absolute units (0..65535 across the
// virtual desktop).
struct AbsolutePoint {
    int32_t dx = 0;
    int32_t dy = 0;
    bool operator==(const AbsolutePoint&) const = default;
};

// Maps a position given as fractions of `monitor` (0 = left/top edge, 1 = one
// pixel past the right/bottom edge; out-of-range values are clamped, NaN is 0)
// to absolute units on the virtual desktop `screen`. (0, 0) when the virtual
// desktop has no area.
AbsolutePoint normalized_to_absolute(float nx, float ny, const MonitorInfo& monitor, const VirtualScreen& screen);

// What the blocked-input probe found out. Windows drops injected input without
// an error when the foreground window belongs to a process of a higher
// integrity level, and SendInput fails while the secure desktop is shown.
struct InputBlockProbe {
    bool process_elevated = false;        // this process runs elevated
    bool desktop_unreachable = false;     // the input desktop cannot be opened (access denied)
    bool foreground_elevated = false;     // the foreground process runs elevated
    bool foreground_unqueryable = false;  // the foreground process may not be queried

    // Whether input sent now would not arrive.
    bool blocked() const {
        return desktop_unreachable || (!process_elevated && (foreground_elevated || foreground_unqueryable));
    }
};

// The outcome of one SendInput call.
struct SendInputOutcome {
    uint32_t delivered = 0;  // records the system accepted
    uint32_t error = 0;      // the system error taken right after a short delivery
};

// The system calls behind injection. The real one belongs to the OS backend;
// tests pass their own.
class InputSystem {
public:
    virtual ~InputSystem() = default;
    // The virtual desktop in physical pixels, read anew on every call.
    virtual VirtualScreen virtual_screen_rect() = 0;
    // The scan code of a virtual key (MapVirtualKeyW with MAPVK_VK_TO_VSC); 0 when unknown.
    virtual uint16_t map_virtual_key(uint16_t vk) = 0;
    virtual InputBlockProbe probe_input_block() = 0;
    // One SendInput call with all of `records`.
    virtual SendInputOutcome send_input(std::span<const InputRecord> records) = 0;
};

// The OS backend's input system; lives for the whole process and may be used
// from any thread.
InputSystem& system_input();

// Whether this process runs elevated. Computed once on first use, then cached;
// a failed query counts as not elevated. Thread-safe.
bool is_process_elevated();

// The keys pressed through injection, oldest first, never two equal ones.
// Belongs to one input loop. When dropped, every key still held is handed to
// the release callback (if there is one), newest first.
class PressedKeys {
public:
    using Release = std::function<void(const KeyCode&)>;

    PressedKeys() = default;
    explicit PressedKeys(Release release) : release_(std::move(release)) {}
    PressedKeys(PressedKeys&& other) noexcept;
    PressedKeys& operator=(PressedKeys&& other) noexcept;
    PressedKeys(const PressedKeys&) = delete;
    PressedKeys& operator=(const PressedKeys&) = delete;
    ~PressedKeys();

    const std::vector<KeyCode>& keys() const noexcept { return keys_; }
    // Appends `key` unless an equal key is tracked already.
    void track(const KeyCode& key);
    // Removes the last entry equal to `key`, if any.
    void untrack(const KeyCode& key);
    // Empties the record and returns what it held, oldest first.
    std::vector<KeyCode> take() noexcept;

private:
    void release_all() noexcept;

    std::vector<KeyCode> keys_;
    Release release_;
};

// Sends the records: nothing for an empty list; otherwise the probe, then
// SendInput in chunks of SEND_INPUT_CHUNK. ElevatedTarget when the probe finds
// the input blocked (nothing is sent) or a chunk falls short because of it;
// Input "SendInput delivered {}/{} events (win32 error {})" for another short
// chunk, after which later chunks are not sent.
Result<void, PlatformError> send_input_checked(InputSystem& sys, std::span<const InputRecord> records);

// Sends one key press (`press`) or release.
Result<void, PlatformError> inject_key(InputSystem& sys, const KeyCode& key, bool press);
Result<void, PlatformError> inject_key(const KeyCode& key, bool press);

// Injects one event; pointer positions are fractions of `monitor`. KeyDown
// tracks the key once it was sent; KeyUp untracks it before sending.
Result<void, PlatformError> inject_input_event(InputSystem& sys, PressedKeys& keys, const InputEvent& event,
                                               const MonitorInfo& monitor);
Result<void, PlatformError> inject_input_event(PressedKeys& keys, const InputEvent& event,
                                               const MonitorInfo& monitor);

// Sends a key-up for every tracked key, newest first, ignoring failures, and
// empties the record.
void release_pressed_keys(InputSystem& sys, PressedKeys& keys);
void release_pressed_keys(PressedKeys& keys);

// The release callback of the input loops: a key-up through `sys`, errors ignored.
PressedKeys::Release release_key_callback(InputSystem& sys);
PressedKeys::Release release_key_callback();

}  // namespace norva
