// Xlib ends the process on any protocol error unless a handler says
// otherwise; the desktop backends register their own connections here so that
// errors on them (a requestor window that vanished, a keycode out of range) are
// dropped. Errors on other connections go to the handler installed before.
#pragma once

#include <X11/Xlib.h>

namespace norva::x11 {

void ignore_errors_on(Display* dpy);
void stop_ignoring_errors_on(Display* dpy);

}  // namespace norva::x11
