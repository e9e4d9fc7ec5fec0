// What a service process asks of the service manager from the inside: the
// dispatcher that runs the service's main function, the registration of its
// control handler, and its status reports. The system's (win32), and a
// recorder for tests. (Linux stand-in: the dispatcher runs the service main
// on a thread of its own while the calling thread turns signals into
// controls: SIGTERM and SIGINT stop, SIGUSR1 is a session log-on.)
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"
#include "runtime/result.hpp"

namespace norva {

// Control codes, with the system's values.
inline constexpr uint32_t SCM_CONTROL_STOP = 1;
inline constexpr uint32_t SCM_CONTROL_PAUSE = 2;
inline constexpr uint32_t SCM_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SCM_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SCM_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t SCM_CONTROL_SESSIONCHANGE = 14;

// Session-change event types: the first known one, a log-on, the last known one.
inline constexpr uint32_t SESSION_EVENT_CONSOLE_CONNECT = 1;
inline constexpr uint32_t SESSION_EVENT_LOGON = 5;
inline constexpr uint32_t SESSION_EVENT_TERMINATE = 11;

// A control handler's answers.
inline constexpr uint32_t CONTROL_NO_ERROR = 0;
inline constexpr uint32_t CONTROL_CALL_NOT_IMPLEMENTED = 120;

// The controls a running service accepts.
inline constexpr uint32_t SCM_ACCEPT_STOP = 0x1;
inline constexpr uint32_t SCM_ACCEPT_SHUTDOWN = 0x4;
inline constexpr uint32_t SCM_ACCEPT_SESSIONCHANGE = 0x80;

// The record a session-change control points to (the system's layout).
struct SessionNotification {
    uint32_t size = sizeof(SessionNotification);
    uint32_t session_id = 0;
};

// One status report, field for field as the service manager takes it.
struct ServiceStatusReport {
    uint32_t service_type = 0;
    uint32_t current_state = 0;
    uint32_t controls_accepted = 0;
    uint32_t win32_exit_code = 0;
    uint32_t service_specific_exit_code = 0;
    uint32_t check_point = 0;
    uint32_t wait_hint = 0;

    bool operator==(const ServiceStatusReport&) const = default;
};

// An extended control handler: its answer to one control.
using ServiceControlHandler = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data, void* context);
// A service's main function, run by the dispatcher on a thread of its own.
using ServiceMainFunction = void (*)(uint32_t argc, char16_t** argv);

// Registration and status reports of the running service.
class ServiceStatusApi {
public:
    virtual ~ServiceStatusApi() = default;
    // Registers `handler`, called with `context` for every control: the
    // status handle.
    virtual Result<uintptr_t, ServiceManagerError> register_handler(const std::u16string& name,
                                                                    ServiceControlHandler handler, void* context) = 0;
    virtual Result<void, ServiceManagerError> set_status(uintptr_t handle, const ServiceStatusReport& status) = 0;
};

// The system's (the Linux stand-in records like RecordingServiceStatus and
// hands controls to the handler registered last).
ServiceStatusApi& system_service_status();

// Remembers registrations and status reports; can be told to fail.
class RecordingServiceStatus final : public ServiceStatusApi {
public:
    struct Registration {
        std::u16string name;
        ServiceControlHandler handler = nullptr;
        void* context = nullptr;
    };

    // Every later registration fails with this Win32 error code (0: none).
    void fail_registration(uint32_t code);
    // Every later report of the running state fails with this code (0: none).
    void fail_running_report(uint32_t code);

    std::optional<Registration> registration() const;
    std::vector<ServiceStatusReport> reports() const;
    // Calls the registered handler (120 when there is none).
    uint32_t control(uint32_t control, uint32_t event_type = 0, void* event_data = nullptr) const;

    Result<uintptr_t, ServiceManagerError> register_handler(const std::u16string& name, ServiceControlHandler handler,
                                                            void* context) override;
    Result<void, ServiceManagerError> set_status(uintptr_t handle, const ServiceStatusReport& status) override;

private:
    mutable std::mutex mu_;
    std::optional<Registration> registration_;
    std::vector<ServiceStatusReport> reports_;
    uint32_t registration_failure_ = 0;
    uint32_t running_failure_ = 0;
};

// Runs the dispatcher for the one service SERVICE_NAME with `service_main`
// until the service has stopped. Fails (WinApi) when the process was not
// started by the service manager. (Linux stand-in: SIGTERM, SIGINT, SIGUSR1
// and SIGUSR2 are blocked in the calling thread, which must do so before
// any other thread exists so that every thread inherits it; a control that
// arrives before a handler is registered is dropped; the signals stay
// blocked when it returns.)
Result<void, ServiceManagerError> run_service_dispatcher(ServiceMainFunction service_main);

}  // namespace norva
