/*
 * Drains the control handler's events on the service control thread, adding one to the
 * session-change counter per session change, until a Stop arrives or the channel closes; then sets
 * the shutdown signal, with the thread wrapper absorbing any exception.
 */
#include "app/service_events.hpp"

#include "proto/overloaded.hpp"

namespace norva {

void service_control_bridge(ServiceEvents events, ShutdownSender shutdown, SessionChangeCounter session_changes) {
    for (;;) {
        std::optional<ServiceEvent> event = events.recv_blocking();
        // No event means every sending end is gone, so no Stop can come any more.
        if (!event) break;
        const bool stop = std::visit(Overloaded{
                                         [&](const ServiceSessionChange&) {
                                             session_changes.record_change();
                                             return false;
                                         },
                                         [](const ServiceStop&) { return true; },
                                     },
                                     *event);
        if (stop) break;
    }
    // Reached both on Stop and on a closed channel, so the body is told to shut down either way.
    signal_shutdown(shutdown);
}

void run_service_control_thread(ServiceEvents events, ShutdownSender shutdown,
                                SessionChangeCounter session_changes) noexcept {
    try {
        service_control_bridge(std::move(events), std::move(shutdown), std::move(session_changes));
    } catch (...) {
        // Ends only this thread; the loop's own sending end still stops it.
    }
}

}  // namespace norva
