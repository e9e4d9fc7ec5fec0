// The service manager seen from inside the service: StartServiceCtrlDispatcherW,
// RegisterServiceCtrlHandlerExW and SetServiceStatus.
#include <windows.h>

#include <atomic>

#include "platform/service_dispatch.hpp"
#include "platform/service_files.hpp"

namespace norva {
namespace {

// One service per process: the functions the system's callbacks forward to.
std::atomic<ServiceControlHandler> g_handler{nullptr};
// The function that run_service_dispatcher passes in, read back on the dispatcher's thread by
// service_main_trampoline; it is atomic because that thread is not the one that stores it.
std::atomic<ServiceMainFunction> g_service_main{nullptr};

// Registered with the system as the control handler: each control is forwarded with all four
// arguments to the handler that register_handler stored, and CONTROL_CALL_NOT_IMPLEMENTED is
// returned while none is stored.
DWORD WINAPI handler_trampoline(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
    const ServiceControlHandler handler = g_handler.load();
    if (!handler) return CONTROL_CALL_NOT_IMPLEMENTED;
    return handler(control, event_type, event_data, context);
}

void WINAPI service_main_trampoline(DWORD argc, LPWSTR* argv) {
    const ServiceMainFunction service_main = g_service_main.load();
    // The system's wide argv is handed on as char16_t**, which works because wchar_t is 16 bits on
    // Windows; with no function stored the service main returns at once.
    if (service_main) service_main(argc, reinterpret_cast<char16_t**>(argv));
}

class Win32ServiceStatus final : public ServiceStatusApi {
public:
    Result<uintptr_t, ServiceManagerError> register_handler(const std::u16string& name, ServiceControlHandler handler,
                                                            void* context) override {
        // Stored before registering, because the system may call handler_trampoline as soon as
        // RegisterServiceCtrlHandlerExW returns; `context` comes back to the handler as its last
        // argument.
        g_handler.store(handler);
        SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(reinterpret_cast<const wchar_t*>(name.c_str()),
                                                                handler_trampoline, context);
        if (!h) return Err{ServiceManagerError::winapi(GetLastError())};
        // The handle travels as an integer, and set_status turns it back into a
        // SERVICE_STATUS_HANDLE.
        return reinterpret_cast<uintptr_t>(h);
    }

    Result<void, ServiceManagerError> set_status(uintptr_t handle, const ServiceStatusReport& status) override {
        // Every report field maps one to one onto SERVICE_STATUS; on failure the GetLastError code
        // becomes the error.
        SERVICE_STATUS s{};
        s.dwServiceType = status.service_type;
        s.dwCurrentState = status.current_state;
        s.dwControlsAccepted = status.controls_accepted;
        s.dwWin32ExitCode = status.win32_exit_code;
        s.dwServiceSpecificExitCode = status.service_specific_exit_code;
        s.dwCheckPoint = status.check_point;
        s.dwWaitHint = status.wait_hint;
        if (!SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &s)) {
            return Err{ServiceManagerError::winapi(GetLastError())};
        }
        return Ok{};
    }
};

}  // namespace

ServiceStatusApi& system_service_status() {
    // A single instance per process, built on the first call and shared by every caller
    // afterwards.
    static Win32ServiceStatus status;
    return status;
}

Result<void, ServiceManagerError> run_service_dispatcher(ServiceMainFunction service_main) {
    std::u16string name = NORVA_TRY(service_call_text(SERVICE_NAME, "service name"));
    // Stored before the dispatcher starts, since the dispatcher calls service_main_trampoline on a
    // thread of its own.
    g_service_main.store(service_main);
    // The entry points into `name`, which lives until StartServiceCtrlDispatcherW returns; the
    // null pair marks the end of the table.
    SERVICE_TABLE_ENTRYW table[] = {
        {reinterpret_cast<wchar_t*>(name.data()), service_main_trampoline},
        {nullptr, nullptr},
    };
    // The call blocks until the service has stopped, so this returns only then, or at once with
    // the error when the dispatcher cannot connect.
    if (!StartServiceCtrlDispatcherW(table)) return Err{ServiceManagerError::winapi(GetLastError())};
    return Ok{};
}

}  // namespace norva
