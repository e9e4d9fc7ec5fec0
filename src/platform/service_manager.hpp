// The Windows service manager behind a small interface: the system's (win32)
// and an in-memory one (the Linux stand-in, and tests). Handles close
// themselves when dropped.
#pragma once

#include <cstdint>
#include <utility>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace norva {

// The failure of a service-manager call.
class ServiceManagerError {
public:
    enum class Kind : uint8_t { WinApi, NulByte, InvalidValue };

    // A failed system call, with its error code.
    static ServiceManagerError winapi(uint32_t code) { return {Kind::WinApi, {}, code}; }
    // An argument (by its name, such as "service name") holding a NUL character.
    static ServiceManagerError nul_byte(std::string argument) { return {Kind::NulByte, std::move(argument), 0}; }
    // A value (by its name, such as "service status") outside the known ones.
    static ServiceManagerError invalid_value(std::string value) { return {Kind::InvalidValue, std::move(value), 0}; }

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    uint32_t code() const { return code_; }

    bool operator==(const ServiceManagerError&) const = default;

private:
    ServiceManagerError(Kind kind, std::string name, uint32_t code) : kind_(kind), name_(std::move(name)), code_(code) {}

    Kind kind_;
    std::string name_;
    uint32_t code_;
};

// "IO error in winapi call", "{} contains a nul byte", "invalid {} value".
std::string display(const ServiceManagerError& e);

// Access rights, with the system's values.
inline constexpr uint32_t SCM_ACCESS_CONNECT = 0x0001;
inline constexpr uint32_t SCM_ACCESS_CREATE_SERVICE = 0x0002;
inline constexpr uint32_t SERVICE_ACCESS_QUERY_STATUS = 0x0004;

// Win32 error codes the service manager reports.
inline constexpr uint32_t WIN32_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t WIN32_ERROR_SERVICE_DOES_NOT_EXIST = 1060;

// The calls of a service manager on opaque handle values.
class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    virtual Result<uintptr_t, ServiceManagerError> open_manager(uint32_t access) = 0;
    virtual Result<uintptr_t, ServiceManagerError> open_service(uintptr_t manager, const std::u16string& name,
                                                                uint32_t access) = 0;
    virtual void close(uintptr_t handle) noexcept = 0;
};

// The system's service manager (on Linux an in-memory one with no services).
ServiceControl& system_service_control();

// One open service-manager or service handle; closed when dropped.
class ServiceHandle {
public:
    ServiceHandle(ServiceControl& control, uintptr_t raw) noexcept : control_(&control), raw_(raw) {}
    ServiceHandle(ServiceHandle&& o) noexcept : control_(o.control_), raw_(std::exchange(o.raw_, 0)) {}
    ServiceHandle& operator=(ServiceHandle&& o) noexcept {
        if (this != &o) {
            reset();
            control_ = o.control_;
            raw_ = std::exchange(o.raw_, 0);
        }
        return *this;
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ~ServiceHandle() { reset(); }

    ServiceControl& control() const noexcept { return *control_; }
    uintptr_t raw() const noexcept { return raw_; }

private:
    void reset() noexcept {
        if (raw_ != 0) control_->close(std::exchange(raw_, 0));
    }

    ServiceControl* control_;
    uintptr_t raw_;
};

// `text` as NUL-terminated UTF-16 for a service-manager call; NulByte with
// `argument` as its name when the text holds a NUL.
Result<std::u16string, ServiceManagerError> service_call_text(std::string_view text, std::string_view argument);

// The local service manager's active database.
Result<ServiceHandle, ServiceManagerError> open_service_manager(uint32_t access);
Result<ServiceHandle, ServiceManagerError> open_service_manager(ServiceControl& control, uint32_t access);

// The service SERVICE_NAME, through the manager it was opened with.
Result<ServiceHandle, ServiceManagerError> open_service(const ServiceHandle& manager, uint32_t access);

// A service manager in memory: services by name, open handles counted.
class FakeServiceControl final : public ServiceControl {
public:
    void add_service(std::string_view name);
    // Every later open_manager call fails with this Win32 error code (0: none).
    void fail_open_manager(uint32_t code);
    size_t open_handles() const;

    Result<uintptr_t, ServiceManagerError> open_manager(uint32_t access) override;
    Result<uintptr_t, ServiceManagerError> open_service(uintptr_t manager, const std::u16string& name,
                                                        uint32_t access) override;
    void close(uintptr_t handle) noexcept override;

private:
    mutable std::mutex mu_;
    std::set<std::u16string> services_;
    std::set<uintptr_t> managers_;
    std::set<uintptr_t> open_;
    uintptr_t next_ = 1;
    uint32_t manager_failure_ = 0;
};

}  // namespace norva
