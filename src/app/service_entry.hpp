// The service's side of the service dispatcher: the service main, which
// prepares the data folder, registers the control handler, reports the
// service running, runs the service body and reports it stopped; the control
// handler; and the two slots through which the entry point hands the body in
// and gets its result back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "app/service_events.hpp"
#include "platform/error.hpp"
#include "platform/service_dispatch.hpp"
#include "runtime/result.hpp"

namespace norva {

// One value handed between threads, each take or store under the lock.
template <class T>
class ServiceSlot {
public:
    // Stores `value`, dropping what was there.
    void store(T value) {
        std::optional<T> old;
        {
            std::lock_guard lk(mu_);
            old = std::exchange(value_, std::move(value));
        }
    }
    // Takes the content out, leaving the slot empty.
    std::optional<T> take() {
        std::optional<T> out;
        {
            std::lock_guard lk(mu_);
            out = std::exchange(value_, std::nullopt);
        }
        return out;
    }

private:
    std::mutex mu_;
    std::optional<T> value_;
};

using ServiceResult = Result<void, PlatformError>;
// The service body, called once with the handler's events.
using ServiceBody = std::function<ServiceResult(ServiceEvents)>;

// The body the service main runs; empty at process start.
ServiceSlot<ServiceBody>& service_entry_slot();
// What the last service body returned; empty at process start.
ServiceSlot<ServiceResult>& service_exit_slot();

// The control handler's context: the only sending end of the service events,
// until Stop or Shutdown releases it. The record itself stays valid for later
// controls, which then find nothing to send on.
class ServiceHandlerContext {
public:
    ServiceHandlerContext() = default;
    explicit ServiceHandlerContext(ServiceEventSender sender) { arm(std::move(sender)); }
    ServiceHandlerContext(const ServiceHandlerContext&) = delete;
    ServiceHandlerContext& operator=(const ServiceHandlerContext&) = delete;
    ~ServiceHandlerContext() { release(); }

    // Holds `sender` from now on, releasing one held before.
    void arm(ServiceEventSender sender);
    // Sends on the held sender; false when released or the receiver is gone.
    bool send(const ServiceEvent& event) const;
    // Drops the sender; later sends do nothing.
    void release() noexcept;

private:
    std::atomic<ServiceEventSender*> sender_{nullptr};
};

// The extended control handler; `context` is a ServiceHandlerContext. Stop and
// Shutdown send Stop and release the context; a session change of a known
// type sends the session's id; Interrogate does nothing. Answers 0 to those
// and 120 to every other control. Never throws.
uint32_t service_control_handler(uint32_t control, uint32_t event_type, void* event_data, void* context) noexcept;

// The service main through `status`: prepares the data folder, registers the
// handler (with a context of the process's own), reports running, runs the
// body from the entry slot, reports stopped with exit code 0 or 1, and stores
// the result in the exit slot. A data folder that is there and not trusted
// (data_dir_trusted) is left alone and the body does not run: the result is
// that refusal.
void run_service_entry(ServiceStatusApi& status) noexcept;

// The dispatcher's service main: run_service_entry with the system's status
// reports. The arguments are not used.
void service_entry(uint32_t argc, char16_t** argv);

}  // namespace norva
