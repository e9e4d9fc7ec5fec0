// The service dispatcher: on Linux the stand-in turns signals into controls
// for the registered handler; on Windows it fails outside the service manager.
#include "platform/service_dispatch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop_session.hpp"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace norva {
namespace {

#ifndef _WIN32

struct Control {
    uint32_t control;
    uint32_t event_type;
    uint32_t session_id;
    bool operator==(const Control&) const = default;
};

// What the test's service sees, shared between the dispatching thread (its
// handler) and the service thread.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Control> controls;
    std::u16string service_name;
    pthread_t dispatcher{};

    void wait_for(size_t count) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return controls.size() >= count; });
    }
};
Seen g_seen;

uint32_t record_control(uint32_t control, uint32_t event_type, void* event_data, void* context) {
    auto& seen = *static_cast<Seen*>(context);
    uint32_t session = 0;
    if (event_data) session = static_cast<const SessionNotification*>(event_data)->session_id;
    std::lock_guard lk(seen.mu);
    seen.controls.push_back({control, event_type, session});
    seen.cv.notify_all();
    return 0;
}

// Registers its handler, asks for a session change and then a stop (as the
// user would with kill -USR1 and kill -TERM), and ends once it has seen both.
void service_main(uint32_t argc, char16_t** argv) {
    if (argc > 0) g_seen.service_name = argv[0];
    auto& status = system_service_status();
    ASSERT_TRUE(status.register_handler(u"norva-service", &record_control, &g_seen));
    ASSERT_TRUE(status.set_status(1, ServiceStatusReport{0x10, SERVICE_STATE_RUNNING, 0x85, 0, 0, 0, 0}));
    pthread_kill(g_seen.dispatcher, SIGUSR1);
    g_seen.wait_for(1);
    pthread_kill(g_seen.dispatcher, SIGTERM);
    g_seen.wait_for(2);
}

TEST(ServiceDispatcher, SignalsBecomeControlsUntilTheServiceMainReturns) {
    g_seen.dispatcher = pthread_self();
    const auto ran = run_service_dispatcher(&service_main);
    ASSERT_TRUE(ran) << display(ran.error());
    EXPECT_EQ(g_seen.service_name, u"norva-service");
    const uint32_t session = active_console_session().value_or(0);
    EXPECT_EQ(g_seen.controls, (std::vector<Control>{{SCM_CONTROL_SESSIONCHANGE, SESSION_EVENT_LOGON, session},
                                                     {SCM_CONTROL_STOP, 0, 0}}));
}

#else

void never_runs(uint32_t, char16_t**) { ADD_FAILURE() << "the service main ran outside the service manager"; }

TEST(ServiceDispatcher, FailsWhenNotStartedByTheServiceManager) {
    const auto ran = run_service_dispatcher(&never_runs);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), ServiceManagerError::Kind::WinApi);
}

#endif

}  // namespace
}  // namespace norva
