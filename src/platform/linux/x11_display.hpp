// Xlib helpers of the X11 desktop backend (monitors and capture).
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <vector>

#include "platform/error.hpp"
#include "runtime/result.hpp"
#include "proto/session_messages.hpp"

namespace norva::x11 {

struct DisplayCloser {
    void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display named by DISPLAY; a Capture error when there is none.
// Protocol errors on the connection are dropped (see x11_errors.hpp): callers
// tell failures by the results of the calls.
Result<DisplayPtr, PlatformError> open_display();

// The monitors of the display: one per active CRTC of a connected XRandR
// output (mirrored outputs count once), DPI from the output's physical width;
// without XRandR the whole root window. When no output is marked primary the
// monitor at the root origin is.
Result<std::vector<MonitorInfo>, PlatformError> enumerate_monitors(Display* display);

}  // namespace norva::x11
