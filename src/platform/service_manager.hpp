// The Windows service manager behind a small interface: the system's (win32)
// and an in-memory one (the Linux stand-in, and tests). Handles close
// themselves when dropped.
#pragma once

#include <cstdint>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_errors.hpp"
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
inline constexpr uint32_t SERVICE_ACCESS_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_ACCESS_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_ACCESS_START = 0x0010;
inline constexpr uint32_t SERVICE_ACCESS_STOP = 0x0020;

// Current states of a service, with the system's values.
inline constexpr uint32_t SERVICE_STATE_STOPPED = 1;
inline constexpr uint32_t SERVICE_STATE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STATE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_STATE_RUNNING = 4;
inline constexpr uint32_t SERVICE_STATE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_STATE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_STATE_PAUSED = 7;

// Registration values, with the system's values.
inline constexpr uint32_t SERVICE_TYPE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_START_AUTO = 2;
inline constexpr uint32_t SERVICE_ERROR_CONTROL_NORMAL = 1;

// What a registration writes: everything else (load-order group, tag,
// dependencies) is left empty and the account is LocalSystem.
struct ServiceRegistration {
    std::string display_name;
    std::string binary_path;  // the full command line the manager starts
    uint32_t service_type = SERVICE_TYPE_WIN32_OWN_PROCESS;
    uint32_t start_type = SERVICE_START_AUTO;
    uint32_t error_control = SERVICE_ERROR_CONTROL_NORMAL;

    bool operator==(const ServiceRegistration&) const = default;
};

// The calls of a service manager on opaque handle values. Text arrives
// NUL-free and NUL-terminated (see service_call_text).
class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    virtual Result<uintptr_t, ServiceManagerError> open_manager(uint32_t access) = 0;
    virtual Result<uintptr_t, ServiceManagerError> open_service(uintptr_t manager, const std::u16string& name,
                                                                uint32_t access) = 0;
    // The service's current state (QueryServiceStatus), as the system reports it.
    virtual Result<uint32_t, ServiceManagerError> query_state(uintptr_t service) = 0;
    // ControlService with SERVICE_CONTROL_STOP.
    virtual Result<void, ServiceManagerError> control_stop(uintptr_t service) = 0;
    // ChangeServiceConfigW with every field of the registration, LocalSystem.
    virtual Result<void, ServiceManagerError> change_config(uintptr_t service, const std::u16string& display_name,
                                                            const std::u16string& binary_path,
                                                            const ServiceRegistration& values) = 0;
    // CreateServiceW; the new service's handle with `access`.
    virtual Result<uintptr_t, ServiceManagerError> create_service(uintptr_t manager, const std::u16string& name,
                                                                  const std::u16string& display_name,
                                                                  const std::u16string& binary_path,
                                                                  const ServiceRegistration& values,
                                                                  uint32_t access) = 0;
    // ChangeServiceConfig2W with SERVICE_CONFIG_DESCRIPTION.
    virtual Result<void, ServiceManagerError> set_description(uintptr_t service, const std::u16string& text) = 0;
    // StartServiceW without arguments.
    virtual Result<void, ServiceManagerError> start(uintptr_t service) = 0;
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

// The calls on an open service, through the manager the handle came from.
// The current state, one of SERVICE_STATE_*; any other value is
// InvalidValue "service status".
Result<uint32_t, ServiceManagerError> service_state(const ServiceHandle& service);
Result<void, ServiceManagerError> service_control_stop(const ServiceHandle& service);
Result<void, ServiceManagerError> service_change_config(const ServiceHandle& service,
                                                        const ServiceRegistration& registration);
// Creates the service SERVICE_NAME; its handle has `access`.
Result<ServiceHandle, ServiceManagerError> service_create(const ServiceHandle& manager,
                                                          const ServiceRegistration& registration, uint32_t access);
Result<void, ServiceManagerError> service_set_description(const ServiceHandle& service, std::string_view text);
Result<void, ServiceManagerError> service_start(const ServiceHandle& service);

// A service manager in memory: services by name with their registration and
// state, open handles with their access (a call the handle's access does not
// allow fails with ERROR_ACCESS_DENIED), every call recorded in order, and
// failures that can be scripted per call.
class FakeServiceControl final : public ServiceControl {
public:
    // (Named apart from the system's OpenService and CreateService macros.)
    enum class Call : uint8_t {
        OpenManager,
        Open,
        QueryState,
        ControlStop,
        ChangeConfig,
        Create,
        SetDescription,
        Start,
    };

    struct Service {
        std::optional<ServiceRegistration> registration;  // none when only added by name
        std::string description;
        uint32_t state = SERVICE_STATE_STOPPED;
        // After a stop: how many state queries still see STOP_PENDING before
        // it is STOPPED (negative: it never stops).
        int stop_pending_queries = 0;
    };

    // A stopped service without a registration.
    void add_service(std::string_view name);
    void set_service(std::string_view name, Service service);
    std::optional<Service> service(std::string_view name) const;
    // Every later open_manager call fails with this Win32 error code (0: none).
    void fail_open_manager(uint32_t code);
    // Every later call of this kind fails with this Win32 error code (0: none).
    void fail(Call call, uint32_t code);
    // The calls made so far, in order (closing handles is not a call here).
    std::vector<Call> calls() const;
    // The access asked for by each open_service and create_service, in order.
    std::vector<uint32_t> service_access() const;
    size_t open_handles() const;

    Result<uintptr_t, ServiceManagerError> open_manager(uint32_t access) override;
    Result<uintptr_t, ServiceManagerError> open_service(uintptr_t manager, const std::u16string& name,
                                                        uint32_t access) override;
    Result<uint32_t, ServiceManagerError> query_state(uintptr_t service) override;
    Result<void, ServiceManagerError> control_stop(uintptr_t service) override;
    Result<void, ServiceManagerError> change_config(uintptr_t service, const std::u16string& display_name,
                                                    const std::u16string& binary_path,
                                                    const ServiceRegistration& values) override;
    Result<uintptr_t, ServiceManagerError> create_service(uintptr_t manager, const std::u16string& name,
                                                          const std::u16string& display_name,
                                                          const std::u16string& binary_path,
                                                          const ServiceRegistration& values, uint32_t access) override;
    Result<void, ServiceManagerError> set_description(uintptr_t service, const std::u16string& text) override;
    Result<void, ServiceManagerError> start(uintptr_t service) override;
    void close(uintptr_t handle) noexcept override;

private:
    struct OpenHandle {
        std::u16string service;  // empty for a manager handle
        uint32_t access = 0;
    };

    // Records the call; its scripted failure, if any.
    Result<void, ServiceManagerError> record(Call call);
    // Records an open or create call on `manager` and the service access it
    // asks for; the scripted failure, else whether the manager handle is
    // open with `manager_access`.
    Result<void, ServiceManagerError> enter_manager(Call call, uintptr_t manager, uint32_t service_access,
                                                    uint32_t manager_access);
    // Records the call; the scripted failure, else the handle's service when
    // it is an open service handle with `access`.
    Result<Service*, ServiceManagerError> enter(Call call, uintptr_t handle, uint32_t access);
    uintptr_t add_handle(std::u16string service, uint32_t access);

    mutable std::mutex mu_;
    std::map<std::u16string, Service> services_;
    std::map<uintptr_t, OpenHandle> open_;
    std::map<Call, uint32_t> failures_;
    std::vector<Call> calls_;
    std::vector<uint32_t> service_access_;
    uintptr_t next_ = 1;
};

}  // namespace norva
