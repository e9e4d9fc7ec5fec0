// What a host session needs from a desktop, in two halves, each owned by one
// thread at a time: the capture half (monitor list, pictures of a monitor)
// for the monitor listing and then the capture thread, and the input half
// (input events, clipboard, releasing held keys) for the input thread.
//
// LocalDesktop works on this machine through the platform layer. The
// service's desktop implements the same two interfaces by forwarding every
// call to its session worker; tests use a scripted fake.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture.hpp"
#include "platform/error.hpp"
#include "proto/session_messages.hpp"
#include "runtime/result.hpp"

namespace norva {

class DesktopCapture {
public:
    virtual ~DesktopCapture() = default;
    // The active monitors, afresh. An empty list is a success.
    virtual Result<std::vector<MonitorInfo>, PlatformError> list_monitors() = 0;
    // One picture of the monitor at `monitor_index` of the current list into
    // `out`, whose buffer is reused. InvalidMonitor when the index lies
    // beyond the list (where the backend can tell). On error `out` is
    // unspecified.
    virtual Result<void, PlatformError> capture_frame(size_t monitor_index, CapturedFrame& out) = 0;
};

class DesktopInput {
public:
    virtual ~DesktopInput() = default;
    // Pointer positions are fractions of `monitor`. ElevatedTarget when the
    // system refuses input to an elevated window.
    virtual Result<void, PlatformError> inject_input(const InputEvent& event, const MonitorInfo& monitor) = 0;
    // The clipboard's text; none when it holds no text.
    virtual Result<std::optional<std::string>, PlatformError> get_clipboard() = 0;
    virtual Result<void, PlatformError> set_clipboard(std::string_view text) = 0;
    // Releases every key still held down through this backend.
    virtual Result<void, PlatformError> release_all() = 0;
};

// Both halves of one session's desktop.
struct DesktopBackend {
    std::unique_ptr<DesktopCapture> capture;
    std::unique_ptr<DesktopInput> input;
};

// The desktop of this machine, fresh for one session: an empty screen
// capturer and an empty record of pressed keys, whose keys still held when
// it is dropped are released.
DesktopBackend make_local_desktop();

}  // namespace norva
