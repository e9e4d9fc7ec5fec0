#include "platform/service_manager.hpp"

#include <fmt/format.h>

#include "platform/service_files.hpp"
#include "proto/utf.hpp"

namespace norva {

std::string display(const ServiceManagerError& e) {
    switch (e.kind()) {
        case ServiceManagerError::Kind::WinApi:
            return "IO error in winapi call";
        case ServiceManagerError::Kind::NulByte:
            return fmt::format("{} contains a nul byte", e.name());
        case ServiceManagerError::Kind::InvalidValue:
            return fmt::format("invalid {} value", e.name());
    }
    return "IO error in winapi call";
}

Result<std::u16string, ServiceManagerError> service_call_text(std::string_view text, std::string_view argument) {
    if (text.find('\0') != std::string_view::npos) return Err{ServiceManagerError::nul_byte(std::string(argument))};
    return utf8_to_utf16(text);
}

Result<ServiceHandle, ServiceManagerError> open_service_manager(uint32_t access) {
    return open_service_manager(system_service_control(), access);
}

Result<ServiceHandle, ServiceManagerError> open_service_manager(ServiceControl& control, uint32_t access) {
    const uintptr_t raw = NORVA_TRY(control.open_manager(access));
    return ServiceHandle(control, raw);
}

Result<ServiceHandle, ServiceManagerError> open_service(const ServiceHandle& manager, uint32_t access) {
    const std::u16string name = NORVA_TRY(service_call_text(SERVICE_NAME, "service name"));
    const uintptr_t raw = NORVA_TRY(manager.control().open_service(manager.raw(), name, access));
    return ServiceHandle(manager.control(), raw);
}

// ---- in memory ----

void FakeServiceControl::add_service(std::string_view name) {
    std::lock_guard lk(mu_);
    services_.insert(utf8_to_utf16(name));
}

void FakeServiceControl::fail_open_manager(uint32_t code) {
    std::lock_guard lk(mu_);
    manager_failure_ = code;
}

size_t FakeServiceControl::open_handles() const {
    std::lock_guard lk(mu_);
    return open_.size();
}

Result<uintptr_t, ServiceManagerError> FakeServiceControl::open_manager(uint32_t) {
    std::lock_guard lk(mu_);
    if (manager_failure_ != 0) return Err{ServiceManagerError::winapi(manager_failure_)};
    const uintptr_t h = next_++;
    managers_.insert(h);
    open_.insert(h);
    return h;
}

Result<uintptr_t, ServiceManagerError> FakeServiceControl::open_service(uintptr_t manager, const std::u16string& name,
                                                                      uint32_t) {
    std::lock_guard lk(mu_);
    // ERROR_INVALID_HANDLE for anything but an open manager handle.
    if (!managers_.contains(manager) || !open_.contains(manager)) return Err{ServiceManagerError::winapi(6)};
    if (!services_.contains(name)) return Err{ServiceManagerError::winapi(WIN32_ERROR_SERVICE_DOES_NOT_EXIST)};
    const uintptr_t h = next_++;
    open_.insert(h);
    return h;
}

void FakeServiceControl::close(uintptr_t handle) noexcept {
    std::lock_guard lk(mu_);
    open_.erase(handle);
    managers_.erase(handle);
}

}  // namespace norva
