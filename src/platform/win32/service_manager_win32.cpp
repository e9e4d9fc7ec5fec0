// The system's service manager: OpenSCManagerW, OpenServiceW, CloseServiceHandle.
#include <windows.h>

#include "platform/service_manager.hpp"

namespace norva {
namespace {

class Win32ServiceControl final : public ServiceControl {
public:
    Result<uintptr_t, ServiceManagerError> open_manager(uint32_t access) override {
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

    void close(uintptr_t handle) noexcept override { CloseServiceHandle(reinterpret_cast<SC_HANDLE>(handle)); }
};

}  // namespace

ServiceControl& system_service_control() {
    static Win32ServiceControl control;
    return control;
}

}  // namespace norva
