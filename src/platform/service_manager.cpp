/*
 * Wraps each service manager call so that the program's UTF-8 text is checked for nul bytes,
 * turned into UTF-16 and passed with a handle's raw value to the ServiceControl that the handle
 * carries. A ServiceHandle keeps its control, so every later call made through it reaches the same
 * control, whether the system's or the in-memory one. FakeServiceControl plays the part of the
 * service manager for tests. It keeps services by UTF-16 name, open handles by number with their
 * access, a log of calls and a failure code for each kind of call. Each of its public methods
 * holds mu_ while it logs the call, checks the handle and its access, and then changes state.
 */
#include "platform/service_manager.hpp"

#include <fmt/format.h>

#include "platform/service_files.hpp"
#include "proto/utf.hpp"

namespace norva {

// The return after the switch covers a kind value outside the three cases listed.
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

// Text with an embedded nul is refused before any conversion, and the error names `argument`. For
// example, "display name" shows as "display name contains a nul byte".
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

// Values below STOPPED or above PAUSED, 0 included, are refused as "invalid service status value"
// instead of being passed on.
Result<uint32_t, ServiceManagerError> service_state(const ServiceHandle& service) {
    const uint32_t state = NORVA_TRY(service.control().query_state(service.raw()));
    if (state < SERVICE_STATE_STOPPED || state > SERVICE_STATE_PAUSED) {
        return Err{ServiceManagerError::invalid_value("service status")};
    }
    return state;
}

Result<void, ServiceManagerError> service_control_stop(const ServiceHandle& service) {
    return service.control().control_stop(service.raw());
}

// Both texts are converted before the control is called, so a nul byte in either one leaves the
// configuration untouched. The other fields go through unchanged inside `registration`.
Result<void, ServiceManagerError> service_change_config(const ServiceHandle& service,
                                                        const ServiceRegistration& registration) {
    const std::u16string display_name = NORVA_TRY(service_call_text(registration.display_name, "display name"));
    const std::u16string binary_path = NORVA_TRY(service_call_text(registration.binary_path, "binary path"));
    return service.control().change_config(service.raw(), display_name, binary_path, registration);
}

// All three texts must convert before anything is created. The new handle gets `access`, not the
// manager's access.
Result<ServiceHandle, ServiceManagerError> service_create(const ServiceHandle& manager,
                                                          const ServiceRegistration& registration, uint32_t access) {
    const std::u16string name = NORVA_TRY(service_call_text(SERVICE_NAME, "service name"));
    const std::u16string display_name = NORVA_TRY(service_call_text(registration.display_name, "display name"));
    const std::u16string binary_path = NORVA_TRY(service_call_text(registration.binary_path, "binary path"));
    const uintptr_t raw = NORVA_TRY(
        manager.control().create_service(manager.raw(), name, display_name, binary_path, registration, access));
    return ServiceHandle(manager.control(), raw);
}

Result<void, ServiceManagerError> service_set_description(const ServiceHandle& service, std::string_view text) {
    const std::u16string description = NORVA_TRY(service_call_text(text, "description"));
    return service.control().set_description(service.raw(), description);
}

Result<void, ServiceManagerError> service_start(const ServiceHandle& service) {
    return service.control().start(service.raw());
}

// ---- in memory ----

namespace {

// Stores the texts as they reached the call, converted back from UTF-16, and not the
// registration's own strings. Tests therefore see what was actually passed.
ServiceRegistration stored_registration(const ServiceRegistration& values, const std::u16string& display_name,
                                        const std::u16string& binary_path) {
    ServiceRegistration r = values;
    r.display_name = utf16_to_utf8(display_name);
    r.binary_path = utf16_to_utf8(binary_path);
    return r;
}

}  // namespace

// try_emplace leaves a service that already exists unchanged.
void FakeServiceControl::add_service(std::string_view name) {
    std::lock_guard lk(mu_);
    services_.try_emplace(utf8_to_utf16(name));
}

void FakeServiceControl::set_service(std::string_view name, Service service) {
    std::lock_guard lk(mu_);
    services_[utf8_to_utf16(name)] = std::move(service);
}

// Returns a copy taken under the lock, so later calls do not change what the test holds.
std::optional<FakeServiceControl::Service> FakeServiceControl::service(std::string_view name) const {
    std::lock_guard lk(mu_);
    const auto it = services_.find(utf8_to_utf16(name));
    if (it == services_.end()) return std::nullopt;
    return it->second;
}

void FakeServiceControl::fail_open_manager(uint32_t code) { fail(Call::OpenManager, code); }

// record() only fails for a nonzero code, so fail(call, 0) stops an injected failure.
void FakeServiceControl::fail(Call call, uint32_t code) {
    std::lock_guard lk(mu_);
    failures_[call] = code;
}

std::vector<FakeServiceControl::Call> FakeServiceControl::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

std::vector<uint32_t> FakeServiceControl::service_access() const {
    std::lock_guard lk(mu_);
    return service_access_;
}

size_t FakeServiceControl::open_handles() const {
    std::lock_guard lk(mu_);
    return open_.size();
}

// Callers hold mu_. Numbers come from next_ and are never reused. An empty service name marks a
// manager handle.
uintptr_t FakeServiceControl::add_handle(std::u16string service, uint32_t access) {
    const uintptr_t h = next_++;
    open_[h] = OpenHandle{std::move(service), access};
    return h;
}

// The call is logged before the failure check, so a failed call still shows in calls().
Result<void, ServiceManagerError> FakeServiceControl::record(Call call) {
    calls_.push_back(call);
    if (const auto f = failures_.find(call); f != failures_.end() && f->second != 0) {
        return Err{ServiceManagerError::winapi(f->second)};
    }
    return Ok{};
}

// service_access is recorded even when the call then fails. The handle must be an open manager
// handle, and it must hold every bit of manager_access. Open passes 0, so any manager handle may
// open a service, while create needs SCM_ACCESS_CREATE_SERVICE.
Result<void, ServiceManagerError> FakeServiceControl::enter_manager(Call call, uintptr_t manager,
                                                                  uint32_t service_access, uint32_t manager_access) {
    service_access_.push_back(service_access);
    NORVA_TRY(record(call));
    const auto m = open_.find(manager);
    if (m == open_.end() || !m->second.service.empty()) return Err{ServiceManagerError::winapi(WIN32_ERROR_INVALID_HANDLE)};
    if ((m->second.access & manager_access) != manager_access) {
        return Err{ServiceManagerError::winapi(WIN32_ERROR_ACCESS_DENIED)};
    }
    return Ok{};
}

// Only service handles pass. A manager handle, a closed handle or a name that is missing from
// services_ all give INVALID_HANDLE. A handle lacking any bit of `access` gives ACCESS_DENIED.
Result<FakeServiceControl::Service*, ServiceManagerError> FakeServiceControl::enter(Call call, uintptr_t handle,
                                                                                 uint32_t access) {
    NORVA_TRY(record(call));
    const auto h = open_.find(handle);
    if (h == open_.end() || h->second.service.empty()) {
        return Err{ServiceManagerError::winapi(WIN32_ERROR_INVALID_HANDLE)};
    }
    if ((h->second.access & access) != access) return Err{ServiceManagerError::winapi(WIN32_ERROR_ACCESS_DENIED)};
    const auto s = services_.find(h->second.service);
    if (s == services_.end()) return Err{ServiceManagerError::winapi(WIN32_ERROR_INVALID_HANDLE)};
    return &s->second;
}

// An empty name makes this a manager handle for enter_manager.
Result<uintptr_t, ServiceManagerError> FakeServiceControl::open_manager(uint32_t access) {
    std::lock_guard lk(mu_);
    NORVA_TRY(record(Call::OpenManager));
    return add_handle(u"", access);
}

Result<uintptr_t, ServiceManagerError> FakeServiceControl::open_service(uintptr_t manager, const std::u16string& name,
                                                                      uint32_t access) {
    std::lock_guard lk(mu_);
    NORVA_TRY(enter_manager(Call::Open, manager, access, 0));
    // The name is looked up only after the manager handle has passed its checks.
    if (!services_.contains(name)) return Err{ServiceManagerError::winapi(WIN32_ERROR_SERVICE_DOES_NOT_EXIST)};
    return add_handle(name, access);
}

Result<uint32_t, ServiceManagerError> FakeServiceControl::query_state(uintptr_t service) {
    std::lock_guard lk(mu_);
    Service* s = NORVA_TRY(enter(Call::QueryState, service, SERVICE_ACCESS_QUERY_STATUS));
    // This stands in for a service that takes time to stop. A negative count leaves it pending for
    // good. Otherwise each query while stopping lowers the count, and the query that finds 0
    // reports STOPPED. With 2, the first two queries give STOP_PENDING (2→1, 1→0) and the third
    // gives STOPPED.
    if (s->state == SERVICE_STATE_STOP_PENDING && s->stop_pending_queries >= 0) {
        if (s->stop_pending_queries == 0) {
            s->state = SERVICE_STATE_STOPPED;
        } else {
            --s->stop_pending_queries;
        }
    }
    return s->state;
}

Result<void, ServiceManagerError> FakeServiceControl::control_stop(uintptr_t service) {
    std::lock_guard lk(mu_);
    Service* s = NORVA_TRY(enter(Call::ControlStop, service, SERVICE_ACCESS_STOP));
    // Any state other than STOPPED becomes STOP_PENDING, a stop that is already pending included,
    // and stop_pending_queries is not reset.
    if (s->state == SERVICE_STATE_STOPPED) return Err{ServiceManagerError::winapi(WIN32_ERROR_SERVICE_NOT_ACTIVE)};
    s->state = SERVICE_STATE_STOP_PENDING;
    return Ok{};
}

Result<void, ServiceManagerError> FakeServiceControl::change_config(uintptr_t service,
                                                                  const std::u16string& display_name,
                                                                  const std::u16string& binary_path,
                                                                  const ServiceRegistration& values) {
    std::lock_guard lk(mu_);
    // Replaces the whole stored registration and needs CHANGE_CONFIG access.
    Service* s = NORVA_TRY(enter(Call::ChangeConfig, service, SERVICE_ACCESS_CHANGE_CONFIG));
    s->registration = stored_registration(values, display_name, binary_path);
    return Ok{};
}

Result<uintptr_t, ServiceManagerError> FakeServiceControl::create_service(uintptr_t manager,
                                                                        const std::u16string& name,
                                                                        const std::u16string& display_name,
                                                                        const std::u16string& binary_path,
                                                                        const ServiceRegistration& values,
                                                                        uint32_t access) {
    std::lock_guard lk(mu_);
    NORVA_TRY(enter_manager(Call::Create, manager, access, SCM_ACCESS_CREATE_SERVICE));
    // A name that already exists gives SERVICE_EXISTS. Nothing is changed in that case and no
    // handle is opened.
    if (services_.contains(name)) return Err{ServiceManagerError::winapi(WIN32_ERROR_SERVICE_EXISTS)};
    services_[name].registration = stored_registration(values, display_name, binary_path);
    return add_handle(name, access);
}

Result<void, ServiceManagerError> FakeServiceControl::set_description(uintptr_t service, const std::u16string& text) {
    std::lock_guard lk(mu_);
    // Setting the description needs the same CHANGE_CONFIG access as changing the configuration.
    Service* s = NORVA_TRY(enter(Call::SetDescription, service, SERVICE_ACCESS_CHANGE_CONFIG));
    s->description = utf16_to_utf8(text);
    return Ok{};
}

Result<void, ServiceManagerError> FakeServiceControl::start(uintptr_t service) {
    std::lock_guard lk(mu_);
    Service* s = NORVA_TRY(enter(Call::Start, service, SERVICE_ACCESS_START));
    // Starting is allowed only from STOPPED and goes straight to RUNNING, so a stop that is still
    // pending makes start fail with ALREADY_RUNNING.
    if (s->state != SERVICE_STATE_STOPPED) return Err{ServiceManagerError::winapi(WIN32_ERROR_SERVICE_ALREADY_RUNNING)};
    s->state = SERVICE_STATE_RUNNING;
    return Ok{};
}

// Closing is not logged in calls(). An unknown handle is ignored. open_handles() counts what
// remains, so a test can see whether every handle was closed.
void FakeServiceControl::close(uintptr_t handle) noexcept {
    std::lock_guard lk(mu_);
    open_.erase(handle);
}

}  // namespace norva
