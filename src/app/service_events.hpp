// What the service control handler tells the service body, and the service
// control thread that turns it into the body's signals.
#pragma once

#include <cstdint>
#include <variant>

#include "control/process_signals.hpp"
#include "runtime/channel.hpp"

namespace norva {

// The control manager asked the service to stop, or the system is shutting down.
struct ServiceStop {
    bool operator==(const ServiceStop&) const = default;
};
// A session was logged on, off, locked, connected...; which one is not used.
struct ServiceSessionChange {
    uint32_t session_id = 0;
    bool operator==(const ServiceSessionChange&) const = default;
};
using ServiceEvent = std::variant<ServiceStop, ServiceSessionChange>;

// The receiving end of the handler's unbounded event channel.
using ServiceEvents = rt::Receiver<ServiceEvent>;
using ServiceEventSender = rt::Sender<ServiceEvent>;

// A new unbounded event channel.
inline std::pair<ServiceEventSender, ServiceEvents> service_events_new() {
    return rt::make_channel<ServiceEvent>(0);
}

// Receives events until Stop (or until every sending end is gone): each
// session change adds one to the counter; then sets the shutdown signal.
// Releases the receiver and both senders when it returns.
void service_control_bridge(ServiceEvents events, ShutdownSender shutdown, SessionChangeCounter session_changes);

// The service control thread's body: service_control_bridge, with any
// exception ending only this thread.
void run_service_control_thread(ServiceEvents events, ShutdownSender shutdown,
                                SessionChangeCounter session_changes) noexcept;

}  // namespace norva
