// The service dispatcher's stand-in: the service main runs on a thread of its
// own while the calling thread waits for signals and hands them to the
// registered control handler, as the service manager would.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/desktop_session.hpp"
#include "platform/service_dispatch.hpp"
#include "platform/service_files.hpp"

namespace norva {
namespace {

// Sent by the service thread to the dispatching thread when it has finished.
constexpr int SERVICE_FINISHED_SIGNAL = SIGUSR2;

RecordingServiceStatus& stand_in_status() {
    static RecordingServiceStatus status;
    return status;
}

}  // namespace

ServiceStatusApi& system_service_status() { return stand_in_status(); }

Result<void, ServiceManagerError> run_service_dispatcher(ServiceMainFunction service_main) {
    std::u16string name = NORVA_TRY(service_call_text(SERVICE_NAME, "service name"));

    sigset_t signals;
    sigemptyset(&signals);
    for (const int sig : {SIGTERM, SIGINT, SIGUSR1, SERVICE_FINISHED_SIGNAL}) sigaddset(&signals, sig);
    const int masked = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (masked != 0) return Err{ServiceManagerError::winapi(static_cast<uint32_t>(masked))};

    const pthread_t dispatcher = pthread_self();
    std::atomic<bool> finished{false};
    std::thread service;
    try {
        service = std::thread([&] {
            char16_t* argv[] = {name.data(), nullptr};
            try {
                service_main(1, argv);
            } catch (...) {
                // The service's own failure; the dispatcher still returns.
            }
            finished.store(true);
            pthread_kill(dispatcher, SERVICE_FINISHED_SIGNAL);
        });
    } catch (const std::system_error& e) {
        return Err{ServiceManagerError::winapi(static_cast<uint32_t>(e.code().value()))};
    }

    while (!finished.load()) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) continue;
        if (sig == SIGTERM || sig == SIGINT) {
            stand_in_status().control(SCM_CONTROL_STOP);
        } else if (sig == SIGUSR1) {
            SessionNotification notification;
            notification.session_id = active_console_session().value_or(0);
            stand_in_status().control(SCM_CONTROL_SESSIONCHANGE, SESSION_EVENT_LOGON, &notification);
        }
        // The finished signal only ends the wait once the flag says so.
    }
    service.join();
    return Ok{};
}

}  // namespace norva
