// The system's service manager: opening, querying, stopping, registering and
// starting services, CloseServiceHandle.
#include <windows.h>

#include "platform/service_manager.hpp"

namespace norva {
namespace {

// The manager and service handles travel as integers and are turned back here.
SC_HANDLE sc(uintptr_t handle) { return reinterpret_cast<SC_HANDLE>(handle); }
// Works because wchar_t is 16 bits on Windows; the pointer is valid only while `text` lives.
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Reads GetLastError at once, before any other call can overwrite it.
Result<void, ServiceManagerError> checked(BOOL ok) {
    if (!ok) return Err{ServiceManagerError::winapi(GetLastError())};
    return Ok{};
}

class Win32ServiceControl final : public ServiceControl {
public:
    Result<uintptr_t, ServiceManagerError> open_manager(uint32_t access) override {
        // A null machine name means the local computer.
        SC_HANDLE h = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, access);
        if (!h) return Err{ServiceManagerError::winapi(GetLastError())};
        return reinterpret_cast<uintptr_t>(h);
    }

    Result<uintptr_t, ServiceManagerError> open_service(uintptr_t manager, const std::u16string& name,
                                                        uint32_t access) override {
        SC_HANDLE h = OpenServiceW(reinterpret_cast<SC_HANDLE>(manager), reinterpret_cast<const wchar_t*>(name.c_str()),
                                   access);
        if (!h) return Err{ServiceManagerError::winapi(GetLastError())};
        return reinterpret_cast<uintptr_t>(h);
    }

    // Only the current state is returned; the rest of SERVICE_STATUS is dropped.
    Result<uint32_t, ServiceManagerError> query_state(uintptr_t service) override {
        SERVICE_STATUS status{};
        NORVA_TRY(checked(QueryServiceStatus(sc(service), &status)));
        return static_cast<uint32_t>(status.dwCurrentState);
    }

    Result<void, ServiceManagerError> control_stop(uintptr_t service) override {
        SERVICE_STATUS status{};
        // The call requires a status buffer; what it reports back is discarded.
        return checked(ControlService(sc(service), SERVICE_CONTROL_STOP, &status));
    }

    Result<void, ServiceManagerError> change_config(uintptr_t service, const std::u16string& display_name,
                                                    const std::u16string& binary_path,
                                                    const ServiceRegistration& values) override {
        // The nulls leave the load order group, tag, dependencies, account and password unchanged,
        // while type, start type, error control, binary path and display name are all replaced.
        return checked(ChangeServiceConfigW(sc(service), values.service_type, values.start_type,
                                            values.error_control, wide(binary_path), nullptr, nullptr, nullptr,
                                            nullptr, nullptr, wide(display_name)));
    }

    Result<uintptr_t, ServiceManagerError> create_service(uintptr_t manager, const std::u16string& name,
                                                          const std::u16string& display_name,
                                                          const std::u16string& binary_path,
                                                          const ServiceRegistration& values,
                                                          uint32_t access) override {
        // The nulls give no load order group, tag or dependencies, and a null account runs the
        // service as LocalSystem.
        SC_HANDLE h = CreateServiceW(sc(manager), wide(name), wide(display_name), access, values.service_type,
                                     values.start_type, values.error_control, wide(binary_path), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
        if (!h) return Err{ServiceManagerError::winapi(GetLastError())};
        return reinterpret_cast<uintptr_t>(h);
    }

    Result<void, ServiceManagerError> set_description(uintptr_t service, const std::u16string& text) override {
        std::u16string copy = text;  // the call takes a non-const pointer
        SERVICE_DESCRIPTIONW description{reinterpret_cast<wchar_t*>(copy.data())};
        return checked(ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_DESCRIPTION, &description));
    }

    Result<void, ServiceManagerError> start(uintptr_t service) override {
        // The service is started with no arguments.
        return checked(StartServiceW(sc(service), 0, nullptr));
    }

    // Used for both manager and service handles; a failing close is ignored.
    void close(uintptr_t handle) noexcept override { CloseServiceHandle(reinterpret_cast<SC_HANDLE>(handle)); }
};

}  // namespace

ServiceControl& system_service_control() {
    // A single instance per process, built on the first call.
    static Win32ServiceControl control;
    return control;
}

}  // namespace norva
