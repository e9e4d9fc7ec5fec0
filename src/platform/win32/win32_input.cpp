// SendInput and the checks around it: the virtual desktop, scan codes, and the
// probe for input that Windows would drop (secure desktop, elevated target).

#include <windows.h>

#include <mutex>
#include <vector>

#include "platform/input.hpp"
#include "platform/win32/dpi_awareness.hpp"
#include "platform/win32/elevation.hpp"

namespace norva {

// send_input passes sizeof(INPUT) as the record size; this assertion fails the build on any target
// whose layout differs.
static_assert(sizeof(INPUT) == 40, "SendInput records are 40 bytes on x64");

Result<bool, uint32_t> token_is_elevated(HANDLE token) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
        return Err{static_cast<uint32_t>(GetLastError())};
    }
    return elevation.TokenIsElevated != 0;
}

// The token is closed whatever the query returned, and a failing close is ignored; the result is
// the query's.
Result<bool, uint32_t> process_token_elevated(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return Err{static_cast<uint32_t>(GetLastError())};
    Result<bool, uint32_t> elevated = token_is_elevated(token);
    (void)close_handle(token);
    return elevated;
}

Result<void, uint32_t> close_handle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return Ok{};
    if (!CloseHandle(handle)) return Err{static_cast<uint32_t>(GetLastError())};
    return Ok{};
}

// Queried once per process under call_once; a failed query counts as not elevated and is never
// retried.
bool is_process_elevated() {
    static std::once_flag once;
    static bool elevated = false;
    std::call_once(once, [] {
        const Result<bool, uint32_t> r = process_token_elevated(GetCurrentProcess());
        elevated = r.has_value() && r.value();
    });
    return elevated;
}

namespace {

// Access denied on the input desktop: the secure desktop (a UAC prompt, the
// lock screen) has the input.
bool input_desktop_unreachable() {
    // Only access denied counts as unreachable; any other failure to open reports the desktop as
    // reachable.
    HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (desk) {
        CloseDesktop(desk);
        return false;
    }
    return GetLastError() == ERROR_ACCESS_DENIED;
}

// Sets only the flags it can establish: no foreground window, a zero pid, or an error other than
// access denied leaves the probe as it was.
void examine_foreground(InputBlockProbe& probe) {
    HWND window = GetForegroundWindow();
    if (!window) return;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == 0) return;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        if (GetLastError() == ERROR_ACCESS_DENIED) probe.foreground_unqueryable = true;
        return;
    }
    const Result<bool, uint32_t> elevated = process_token_elevated(process);
    if (elevated.has_value()) {
        probe.foreground_elevated = elevated.value();
    } else if (elevated.error() == ERROR_ACCESS_DENIED) {
        probe.foreground_unqueryable = true;
    }
    (void)close_handle(process);
}

// Zero-initialised, so time and extra info stay 0; any type other than INPUT_TYPE_MOUSE is filled
// in as keyboard input.
INPUT to_native(const InputRecord& r) {
    INPUT in{};
    in.type = r.type;
    if (r.type == INPUT_TYPE_MOUSE) {
        in.mi.dx = r.dx;
        in.mi.dy = r.dy;
        in.mi.mouseData = r.mouse_data;
        in.mi.dwFlags = r.flags;
    } else {
        in.ki.wVk = r.vk;
        in.ki.wScan = r.scan;
        in.ki.dwFlags = r.flags;
    }
    return in;
}

class Win32Input final : public InputSystem {
public:
    VirtualScreen virtual_screen_rect() override {
        // Physical pixels, whatever the thread's own DPI awareness.
        const win32::PerMonitorDpiScope per_monitor;
        VirtualScreen s;
        s.left = GetSystemMetrics(SM_XVIRTUALSCREEN);
        s.top = GetSystemMetrics(SM_YVIRTUALSCREEN);
        const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN);
        const int h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
        // Left and top may be negative when a monitor lies left of or above the primary one; a
        // non-positive size becomes 0.
        s.width = w > 0 ? static_cast<uint32_t>(w) : 0;
        s.height = h > 0 ? static_cast<uint32_t>(h) : 0;
        return s;
    }

    uint16_t map_virtual_key(uint16_t vk) override {
        // MapVirtualKeyW gives 0 when the key has no scan code, and that 0 is passed through.
        return static_cast<uint16_t>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    }

    InputBlockProbe probe_input_block() override {
        InputBlockProbe probe;
        probe.process_elevated = is_process_elevated();
        probe.desktop_unreachable = input_desktop_unreachable();
        // The foreground check runs only when neither earlier finding holds, so in those cases its
        // fields keep their defaults.
        if (!probe.process_elevated && !probe.desktop_unreachable) examine_foreground(probe);
        return probe;
    }

    SendInputOutcome send_input(std::span<const InputRecord> records) override {
        std::vector<INPUT> native;
        native.reserve(records.size());
        for (const InputRecord& r : records) native.push_back(to_native(r));
        const UINT sent = SendInput(static_cast<UINT>(native.size()), native.data(), sizeof(INPUT));
        // The error is read only after a short count; a full send, including an empty one (0 of
        // 0), reports 0.
        const DWORD error = sent == native.size() ? 0 : GetLastError();
        return {sent, error};
    }
};

}  // namespace

// One instance, built on the first call and shared by every later caller.
InputSystem& system_input() {
    static Win32Input input;
    return input;
}

}  // namespace norva
