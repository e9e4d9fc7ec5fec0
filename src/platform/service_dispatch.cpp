/*
 * Test double for the service manager's status side: it keeps the last handler registration and
 * every accepted status report under one mutex, and can be armed to fail registrations or
 * running-state reports with a given Win32 code.
 */
#include "platform/service_dispatch.hpp"

namespace norva {

void RecordingServiceStatus::fail_registration(uint32_t code) {
    std::lock_guard lk(mu_);
    registration_failure_ = code;
}

void RecordingServiceStatus::fail_running_report(uint32_t code) {
    std::lock_guard lk(mu_);
    running_failure_ = code;
}

std::optional<RecordingServiceStatus::Registration> RecordingServiceStatus::registration() const {
    std::lock_guard lk(mu_);
    return registration_;
}

std::vector<ServiceStatusReport> RecordingServiceStatus::reports() const {
    std::lock_guard lk(mu_);
    return reports_;
}

uint32_t RecordingServiceStatus::control(uint32_t control, uint32_t event_type, void* event_data) const {
    // registration() copies the record under the lock and releases it, so the handler runs
    // unlocked and may itself call set_status without deadlocking on the non-recursive mutex.
    const auto registered = registration();
    if (!registered) return CONTROL_CALL_NOT_IMPLEMENTED;
    return registered->handler(control, event_type, event_data, registered->context);
}

Result<uintptr_t, ServiceManagerError> RecordingServiceStatus::register_handler(const std::u16string& name,
                                                                                ServiceControlHandler handler,
                                                                                void* context) {
    std::lock_guard lk(mu_);
    // A failed registration keeps any earlier one in place.
    if (registration_failure_ != 0) return Err{ServiceManagerError::winapi(registration_failure_)};
    registration_ = Registration{name, handler, context};
    return uintptr_t{1};
}

Result<void, ServiceManagerError> RecordingServiceStatus::set_status(uintptr_t, const ServiceStatusReport& status) {
    std::lock_guard lk(mu_);
    // A refused running report is not appended, so reports() holds only accepted ones.
    if (status.current_state == SERVICE_STATE_RUNNING && running_failure_ != 0) {
        return Err{ServiceManagerError::winapi(running_failure_)};
    }
    reports_.push_back(status);
    return Ok{};
}

}  // namespace norva
