// The host session's desktop in service mode: both halves forward every
// operation to the session worker through the worker bridge, blocking the
// calling thread until the worker answers. Keys held down are tracked in the
// worker. Dropping both halves drops the last bridge handles, which ends the
// bridge and its worker.
#pragma once

#include "control/worker_bridge.hpp"
#include "session/desktop.hpp"

namespace norva {

DesktopBackend make_worker_desktop(const WorkerBridge& bridge);

}  // namespace norva
