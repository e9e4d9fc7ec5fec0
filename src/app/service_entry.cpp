/*
 * Is the dispatcher's side of the service. service_entry prepares the data folder, registers
 * service_control_handler with a context that lives as long as the process, and reports Running.
 * It then takes the body that service_mode put in service_entry_slot, runs it, reports Stopped and
 * stores the result in service_exit_slot for service_mode to read. The handler forwards stop,
 * shutdown and session changes through the context's sender, and a stop releases the sender so
 * that later controls send nothing. No exception leaves the entry or the handler.
 */
#include "app/service_entry.hpp"

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/service_files.hpp"

namespace norva {
namespace {

// The handler context the system's handler gets; it lives as long as the
// process, so that a control after Stop finds valid memory.
ServiceHandlerContext& process_handler_context() {
    // A function-local static is built once, on first use.
    static ServiceHandlerContext context;
    return context;
}

// Creates and protects the service's data folder; a failure only ends this
// step. A folder that is there already and not trusted is left as it is and
// refused: the service does not start from it.
Result<void, PlatformError> prepare_data_dir() {
    const auto dir = service_data_dir();
    // Without a data folder there is nothing to prepare, and this counts as success.
    if (!dir) return Ok{};
    std::error_code ec;
    // symlink_status looks at a link itself and not at its target, so anything already at that
    // path, link or file included, must pass data_dir_trusted before the code goes on.
    if (std::filesystem::symlink_status(*dir, ec).type() != std::filesystem::file_type::not_found) {
        auto trusted = data_dir_trusted(*dir);
        if (!trusted) return Err{std::move(trusted).error()};
        if (!*trusted) return Err{PlatformError::storage(untrusted_data_dir_refusal(*dir))};
    }
    // Only a folder this step creates, or one that passed the trust check, gets DATA_DIR_SDDL and
    // hardened files.
    std::filesystem::create_directories(*dir, ec);
    if (ec || !std::filesystem::is_directory(*dir, ec)) return Ok{};
    if (!apply_sddl(*dir, DATA_DIR_SDDL)) return Ok{};
    (void)harden_service_files(*dir);
    return Ok{};
}

// Every report names an own-process service; start_and_run passes exit code 1 when the result
// failed.
ServiceStatusReport status_report(uint32_t state, uint32_t controls_accepted, uint32_t exit_code) {
    ServiceStatusReport report;
    report.service_type = SERVICE_TYPE_WIN32_OWN_PROCESS;
    report.current_state = state;
    report.controls_accepted = controls_accepted;
    report.win32_exit_code = exit_code;
    return report;
}

PlatformError registration_error(const ServiceManagerError& e) {
    return PlatformError::io(fmt::format("failed to register service control handler: {}", display(e)));
}

// Registers the handler, reports running, runs the body and reports stopped:
// the body's result, or the error that stopped the entry before it.
ServiceResult start_and_run(ServiceStatusApi& status, Result<void, PlatformError> data_dir) {
    // The sender goes to the handler context, and the receiving events go to the body.
    auto [sender, events] = service_events_new();
    auto name = service_call_text(SERVICE_NAME, "service name");
    if (!name) return Err{registration_error(name.error())};
    ServiceHandlerContext& context = process_handler_context();
    // Armed before registration, so a control that arrives right after registering already finds a
    // sender.
    context.arm(std::move(sender));
    auto handle = status.register_handler(*name, &service_control_handler, &context);
    if (!handle) {
        // The sender is freed here, because no handler will ever use it.
        context.release();
        return Err{registration_error(handle.error())};
    }

    // Interrogate is answered too; any other control gets CONTROL_CALL_NOT_IMPLEMENTED from the
    // handler.
    const uint32_t accepted = SCM_ACCEPT_STOP | SCM_ACCEPT_SHUTDOWN | SCM_ACCEPT_SESSIONCHANGE;
    auto reported = status.set_status(*handle, status_report(SERVICE_STATE_RUNNING, accepted, 0));
    if (!reported) {
        // When Running cannot be reported, the body never runs.
        return Err{PlatformError::io(fmt::format("failed to set Running service status: {}", display(reported.error())))};
    }

    ServiceResult result = [&]() -> ServiceResult {
        if (!data_dir) {
            { auto drop = std::move(events); }
            return data_dir;
        }
        // take empties the slot, so one stored body runs at most once.
        std::optional<ServiceBody> body = service_entry_slot().take();
        if (!body || !*body) {
            { auto drop = std::move(events); }
            return Err{PlatformError::io("service entry callback missing when SCM started service")};
        }
        try {
            return (*body)(std::move(events));
        } catch (const std::exception& e) {
            return Err{PlatformError::io(fmt::format("the service body failed: {}", e.what()))};
        } catch (...) {
            return Err{PlatformError::io("the service body failed")};
        }
    }();
    (void)status.set_status(*handle, status_report(SERVICE_STATE_STOPPED, 0, result ? 0 : 1));
    return result;
}

}  // namespace

ServiceSlot<ServiceBody>& service_entry_slot() {
    static ServiceSlot<ServiceBody> slot;
    return slot;
}

ServiceSlot<ServiceResult>& service_exit_slot() {
    static ServiceSlot<ServiceResult> slot;
    return slot;
}

void ServiceHandlerContext::arm(ServiceEventSender sender) {
    // The exchange swaps in a new heap sender and deletes any previous one.
    delete sender_.exchange(new ServiceEventSender(std::move(sender)));
}

bool ServiceHandlerContext::send(const ServiceEvent& event) const {
    const ServiceEventSender* sender = sender_.load();
    if (!sender) return false;
    // try_send does not wait, and a full or closed channel gives false.
    return sender->try_send(event) == rt::SendStatus::sent;
}

void ServiceHandlerContext::release() noexcept { delete sender_.exchange(nullptr); }

uint32_t service_control_handler(uint32_t control, uint32_t event_type, void* event_data, void* context) noexcept {
    auto* handler_context = static_cast<ServiceHandlerContext*>(context);
    try {
        switch (control) {
            case SCM_CONTROL_STOP:
            case SCM_CONTROL_SHUTDOWN:
                if (handler_context) {
                    // Shutdown is treated as a stop. Releasing right after the stop means no
                    // further event follows it.
                    handler_context->send(ServiceStop{});
                    handler_context->release();
                }
                return CONTROL_NO_ERROR;
            case SCM_CONTROL_INTERROGATE:
                return CONTROL_NO_ERROR;
            case SCM_CONTROL_SESSIONCHANGE: {
                // Only session event types inside this range are forwarded.
                if (event_type < SESSION_EVENT_CONSOLE_CONNECT || event_type > SESSION_EVENT_TERMINATE) {
                    return CONTROL_CALL_NOT_IMPLEMENTED;
                }
                ServiceSessionChange change;
                if (event_data) {
                    // Copies the id from its offset byte by byte, so no alignment is assumed.
                    // Without event data the id keeps its default.
                    std::memcpy(&change.session_id,
                                static_cast<const char*>(event_data) + offsetof(SessionNotification, session_id),
                                sizeof change.session_id);
                }
                if (handler_context) handler_context->send(change);
                return CONTROL_NO_ERROR;
            }
            default:
                return CONTROL_CALL_NOT_IMPLEMENTED;
        }
    } catch (...) {
        // Nothing leaves the handler; what was asked is already answered.
        return CONTROL_NO_ERROR;
    }
}

void run_service_entry(ServiceStatusApi& status) noexcept {
    ServiceResult result = Ok{};
    try {
        // prepare_data_dir runs first; its error is handed in and returned only after Running and
        // then Stopped with code 1 are reported.
        result = start_and_run(status, prepare_data_dir());
    } catch (const std::exception& e) {
        result = Err{PlatformError::io(fmt::format("the service entry failed: {}", e.what()))};
    } catch (...) {
        result = Err{PlatformError::io("the service entry failed")};
    }
    try {
        // service_mode takes this result after run_service_dispatcher returns.
        service_exit_slot().store(std::move(result));
    } catch (...) {
        // Nothing leaves the service thread.
    }
}

// The dispatcher's arguments are ignored; the real status API is used.
void service_entry(uint32_t, char16_t**) { run_service_entry(system_service_status()); }

}  // namespace norva
