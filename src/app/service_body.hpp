// What the Windows service does while it runs: its runtime, identity and
// host state, the callbacks through which IPC requests reach it, and the
// relay loop, until a stop is requested.
#pragma once

#include "app/service_events.hpp"
#include "platform/error.hpp"
#include "runtime/result.hpp"
#include "session/relay_config.hpp"

namespace norva {

// Runs the service until the control thread (fed by `events`) asks it to
// stop. Errors: Io when the runtime, the executable path or the host state
// cannot be had.
Result<void, PlatformError> service_main_body(RelayConfig relay, ServiceEvents events);

}  // namespace norva
