// The service main's order of steps and reports, the control handler's
// answers, and the control thread that turns events into signals.
#include "app/service_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_files.hpp"
#include "platform/temp_dir.hpp"
#include "proto/display.hpp"
#include "support/program_data.hpp"
#include "support/scoped_env.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace norva {
namespace {

using test::TempDir;

// Every event still queued, then until the channel reports its senders gone.
std::vector<ServiceEvent> drain(ServiceEvents& events) {
    // Collects events in arrival order. The loop stops only when recv_blocking yields no value, so
    // callers let go of every sender first; the tests below do this by destroying the handler
    // context or by sending Stop.
    std::vector<ServiceEvent> out;
    while (auto event = events.recv_blocking()) out.push_back(*event);
    return out;
}

// Each case gets a fresh channel and context, so events from one case never show up in the next.
TEST(ServiceControlHandler, AnswersEveryControlByTheTable) {
    struct Case {
        uint32_t control;
        uint32_t event_type;
        uint32_t answer;
        std::vector<ServiceEvent> events;
    };
    // Goes into the notification's session_id; any session change that is forwarded must carry it
    // back as ServiceSessionChange{42}.
    constexpr uint32_t SESSION = 42;
    // Stop and shutdown answer 0 and queue a Stop. Interrogate answers 0 and queues nothing. A
    // session change whose event type is 0, 12 or 0xffffffff answers 120 and queues nothing.
    std::vector<Case> cases = {
        {SCM_CONTROL_STOP, 0, 0, {ServiceStop{}}},
        {SCM_CONTROL_SHUTDOWN, 0, 0, {ServiceStop{}}},
        {SCM_CONTROL_INTERROGATE, 0, 0, {}},
        {SCM_CONTROL_SESSIONCHANGE, 0, 120, {}},
        {SCM_CONTROL_SESSIONCHANGE, 12, 120, {}},
        {SCM_CONTROL_SESSIONCHANGE, 0xffffffffu, 120, {}},
    };
    // Every event type from console-connect to terminate, both ends included, is answered 0 and
    // forwards the notification's session id.
    for (uint32_t type = SESSION_EVENT_CONSOLE_CONNECT; type <= SESSION_EVENT_TERMINATE; ++type) {
        cases.push_back({SCM_CONTROL_SESSIONCHANGE, type, 0, {ServiceSessionChange{SESSION}}});
    }
    // Pause, continue, parameter change, network bindings, device event,
    // hardware profile, power, time change, trigger, pre-shutdown, user codes.
    for (const uint32_t control : {0u, 2u, 3u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 15u, 16u, 32u, 64u, 128u, 200u,
                                   255u, 256u, 0xffffffffu}) {
        // Every other control answers 120 even with a valid session event type, so the event type
        // alone never makes a session change.
        cases.push_back({control, SESSION_EVENT_LOGON, 120, {}});
    }
    for (const auto& c : cases) {
        auto [sender, events] = service_events_new();
        SessionNotification notification;
        notification.session_id = SESSION;
        uint32_t answer = 0;
        {
            // Scoped so the context, and the sender it holds, are gone by the closing brace;
            // otherwise drain below would never return.
            ServiceHandlerContext context(std::move(sender));
            // The answer is kept outside the scope so it can be checked after the context is
            // destroyed.
            answer = service_control_handler(c.control, c.event_type, &notification, &context);
        }
        EXPECT_EQ(answer, c.answer) << c.control << "/" << c.event_type;
        EXPECT_EQ(drain(events), c.events) << c.control << "/" << c.event_type;
    }
}

// Stop must release the sender while the context itself stays alive, so drain returns even though
// the context still exists.
TEST(ServiceControlHandler, StopReleasesTheSenderAndLaterControlsTouchNothing) {
    auto [sender, events] = service_events_new();
    ServiceHandlerContext context(std::move(sender));
    SessionNotification notification;
    notification.session_id = 3;
    // Queued before the Stop, so drain must return it first.
    EXPECT_EQ(service_control_handler(SCM_CONTROL_SESSIONCHANGE, SESSION_EVENT_LOGON, &notification, &context), 0u);
    // Stop is passed a null notification, so the handler does not need one for stop.
    EXPECT_EQ(service_control_handler(SCM_CONTROL_STOP, 0, nullptr, &context), 0u);
    // The context is still there, but its sender is gone: the channel closes.
    EXPECT_EQ(drain(events), (std::vector<ServiceEvent>{ServiceSessionChange{3}, ServiceStop{}}));

    // With the sender gone, the answers stay the same as before: 0 for known controls and 120 for
    // pause. Nothing more is queued.
    EXPECT_EQ(service_control_handler(SCM_CONTROL_STOP, 0, nullptr, &context), 0u);
    EXPECT_EQ(service_control_handler(SCM_CONTROL_SHUTDOWN, 0, nullptr, &context), 0u);
    EXPECT_EQ(service_control_handler(SCM_CONTROL_INTERROGATE, 0, nullptr, &context), 0u);
    EXPECT_EQ(service_control_handler(SCM_CONTROL_SESSIONCHANGE, SESSION_EVENT_LOGON, &notification, &context), 0u);
    EXPECT_EQ(service_control_handler(SCM_CONTROL_PAUSE, 0, nullptr, &context), 120u);
    // send reports false once the sender has been released by Stop.
    EXPECT_FALSE(context.send(ServiceStop{}));
}

// The receiver is dropped before any control arrives; the failed sends must not change the
// answers.
TEST(ServiceControlHandler, ReceiverGoneLeavesTheAnswersAlone) {
    auto [sender, events] = service_events_new();
    ServiceHandlerContext context(std::move(sender));
    { auto drop = std::move(events); }
    SessionNotification notification;
    EXPECT_EQ(service_control_handler(SCM_CONTROL_SESSIONCHANGE, SESSION_EVENT_CONSOLE_CONNECT, &notification, &context), 0u);
    EXPECT_EQ(service_control_handler(SCM_CONTROL_SHUTDOWN, 0, nullptr, &context), 0u);
}

// First block: Stop ends the bridge thread. Second block: a closed channel ends the bridge just
// the same.
TEST(ServiceControlBridge, CountsSessionChangesAndStopsOnStopOrClose) {
    {
        auto [sender, events] = service_events_new();
        auto [shutdown, stopped] = shutdown_signal_new();
        SessionChangeCounter counter;
        // Subscribed before the counter is moved into the thread, so this watch sees every
        // increment.
        auto seen = counter.subscribe();
        std::thread bridge(run_service_control_thread, std::move(events), std::move(shutdown), std::move(counter));
        // Each change adds one to the counter: after the third send, changed_blocking wakes and
        // get() returns 3.
        for (uint64_t n = 1; n <= 3; ++n) {
            EXPECT_EQ(sender.try_send(ServiceSessionChange{7}), rt::SendStatus::sent);
            EXPECT_TRUE(seen.changed_blocking());
            EXPECT_EQ(seen.get(), n);
        }
        // Session changes alone never set the shutdown signal.
        EXPECT_FALSE(stopped.get());
        EXPECT_EQ(sender.try_send(ServiceStop{}), rt::SendStatus::sent);
        // join returns only because the Stop makes the thread end.
        bridge.join();
        EXPECT_TRUE(stopped.get());
        // The bridge let go of its receiver.
        EXPECT_EQ(sender.try_send(ServiceStop{}), rt::SendStatus::closed);
    }
    {
        // Every sender gone without a Stop: the body is still told to stop.
        auto [sender, events] = service_events_new();
        auto [shutdown, stopped] = shutdown_signal_new();
        { auto drop = std::move(sender); }
        // Called directly on this thread; it returns once the channel reports no senders, and
        // still signals shutdown.
        service_control_bridge(std::move(events), std::move(shutdown), SessionChangeCounter{});
        EXPECT_TRUE(stopped.get());
    }
}

// The report expected once the service is running. It is compared field by field with the recorded
// reports.
const ServiceStatusReport RUNNING{0x10, 4, 0x85, 0, 0, 0, 0};
// Differs from RUNNING in the second and third fields and carries exit_code fourth;
// stopped_with(1) is what every failed run in these tests reports.
ServiceStatusReport stopped_with(uint32_t exit_code) { return {0x10, 1, 0, exit_code, 0, 0, 0}; }

// A fresh start: no data folder, both slots empty.
class ServiceEntry : public ::testing::Test {
protected:
    // Both slots are emptied on entry and on exit, so a body or result stored by an earlier test
    // never reaches this one.
    ServiceEntry() {
        service_entry_slot().take();
        service_exit_slot().take();
    }
    ~ServiceEntry() override {
        service_entry_slot().take();
        service_exit_slot().take();
    }

    // Runs the service entry with a body that only notes that it ran; whether it ran.
    static bool run_with_plain_body(RecordingServiceStatus& status) {
        // Captured by reference, so this relies on run_service_entry calling the body before it
        // returns.
        bool ran = false;
        service_entry_slot().store([&](ServiceEvents) -> ServiceResult {
            ran = true;
            return Ok{};
        });
        run_service_entry(status);
        return ran;
    }

    // ProgramData is unset for every test unless a test overrides it in its own scope.
    test::ScopedProgramDataFolder program_data_{std::nullopt};
};

TEST_F(ServiceEntry, ReportsAndResultInOrder) {
    const PlatformError body_failed = PlatformError::io("relay loop failed");
    // A body that is stopped through the handler, as the service manager would.
    const auto stops_on_request = [](RecordingServiceStatus& status) -> ServiceBody {
        // The body stops itself through the handler, as the service manager would. drain then ends
        // because Stop released the handler's sender.
        return [&status](ServiceEvents events) -> ServiceResult {
            EXPECT_EQ(status.control(SCM_CONTROL_STOP), 0u);
            EXPECT_EQ(drain(events), std::vector<ServiceEvent>{ServiceStop{}});
            return Ok{};
        };
    };
    const auto fails = [&](RecordingServiceStatus&) -> ServiceBody {
        return [&](ServiceEvents) -> ServiceResult { return Err{body_failed}; };
    };
    // A failure code of 0 means that step succeeds; body_left_in_slot tells whether
    // run_service_entry left the stored body untaken.
    struct Case {
        std::string name;
        uint32_t registration_failure;
        uint32_t running_failure;
        std::function<ServiceBody(RecordingServiceStatus&)> body;  // none: the slot is empty
        std::vector<ServiceStatusReport> reports;
        ServiceResult result;
        bool body_left_in_slot;
    };
    // When registration or the Running report fails, nothing is reported and the body stays in its
    // slot. A body error or an empty slot still reports Running, then stops with exit code 1.
    const std::vector<Case> cases = {
        {"success", 0, 0, stops_on_request, {RUNNING, stopped_with(0)}, Ok{}, false},
        {"body error", 0, 0, fails, {RUNNING, stopped_with(1)}, Err{body_failed}, false},
        {"registration fails",
         5,
         0,
         fails,
         {},
         Err{PlatformError::io("failed to register service control handler: IO error in winapi call")},
         true},
        {"running report fails",
         0,
         6,
         fails,
         {},
         Err{PlatformError::io("failed to set Running service status: IO error in winapi call")},
         true},
        {"empty entry slot",
         0,
         0,
         nullptr,
         {RUNNING, stopped_with(1)},
         Err{PlatformError::io("service entry callback missing when SCM started service")},
         false},
    };
    for (const auto& c : cases) {
        RecordingServiceStatus status;
        status.fail_registration(c.registration_failure);
        status.fail_running_report(c.running_failure);
        // A null factory leaves the slot empty, which is the "empty entry slot" case.
        if (c.body) service_entry_slot().store(c.body(status));
        // An older result is replaced.
        service_exit_slot().store(Err{PlatformError::io("an older run")});

        run_service_entry(status);

        EXPECT_EQ(status.reports(), c.reports) << c.name;
        // take() also clears the slot; the outer optional tells whether any result was stored.
        const auto result = service_exit_slot().take();
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(result->has_value(), c.result.has_value()) << c.name;
        if (!c.result) {
            ASSERT_FALSE(result->has_value()) << c.name;
            EXPECT_EQ(result->error(), c.result.error()) << c.name << ": " << display(result->error());
        }
        // Taking the body here also empties the slot for the next case.
        EXPECT_EQ(service_entry_slot().take().has_value(), c.body_left_in_slot) << c.name;
        // A registration is recorded only when it does not fail, and it must use the service name.
        if (c.registration_failure == 0) {
            ASSERT_TRUE(status.registration()) << c.name;
            EXPECT_EQ(status.registration()->name, u"norva-service") << c.name;
        }
    }
}

TEST_F(ServiceEntry, DataFolderIsPreparedWhenItCanBeAndTheServiceRunsEitherWay) {
    TempDir tmp;
    // Used as ProgramData, this makes creating its norva folder fail, because the parent is a
    // plain file.
    test::write_file(tmp / "plain-file", "x");
    struct Case {
        std::string name;
        std::optional<std::string> program_data;
        std::optional<std::filesystem::path> folder;  // created and protected
    };
    // In every row the body runs and the service stops with 0, so a data folder that is missing or
    // cannot be made does not stop the service.
    const std::vector<Case> cases = {
        {"unset", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"missing parents", (tmp / "a" / "b").string(), tmp / "a" / "b" / "norva"},
        {"cannot be created", (tmp / "plain-file").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        // Overrides the fixture's unset ProgramData for this iteration only.
        test::ScopedProgramDataFolder program_data(c.program_data);
        RecordingServiceStatus status;
        const bool ran = run_with_plain_body(status);
        EXPECT_TRUE(ran) << c.name;
        EXPECT_EQ(status.reports(), (std::vector<ServiceStatusReport>{RUNNING, stopped_with(0)})) << c.name;
        if (c.folder) {
            EXPECT_TRUE(std::filesystem::is_directory(*c.folder)) << c.name;
        }
    }
    // The failed row must have created nothing under the plain file.
    EXPECT_FALSE(std::filesystem::exists(tmp / "plain-file" / "norva"));
}

#ifndef _WIN32
// Keeps the permission, setuid, setgid and sticky bits, and drops the file-type bits.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// On Linux the access rules are file modes, which shows that they were applied.
TEST_F(ServiceEntry, DataFolderAndItsFilesGetTheirRules) {
    TempDir tmp;
    test::ScopedProgramDataFolder program_data(tmp.path().string());
    const auto dir = tmp / "norva";
    // The folder and files start with other modes, so the expected modes below can only come from
    // the service entry.
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0777);
    test::write_file(dir / "identity.json", "{}");
    ::chmod((dir / "identity.json").c_str(), 0666);
    test::write_file(dir / "service.installed", "");
    ::chmod((dir / "service.installed").c_str(), 0600);

    RecordingServiceStatus status;
    (void)run_with_plain_body(status);

    // The folder ends at 0755 and identity.json at 0600, while service.installed goes from 0600 to
    // 0644.
    EXPECT_EQ(mode_of(dir), 0755u);
    EXPECT_EQ(mode_of(dir / "identity.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "service.installed"), 0644u);
    // Two reports: Running, then stopped.
    EXPECT_EQ(status.reports().size(), 2u);
}

// A data folder of another user, or a link, is refused: the body never runs,
// the service stops with an error that says why, and nothing in it changes.
TEST_F(ServiceEntry, UntrustedDataFolderIsRefused) {
    // Handing a folder to another uid needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another user";
    // Round one: a folder owned by another uid. Round two: a symlink to a folder elsewhere.
    for (const bool link : {false, true}) {
        TempDir tmp;
        test::ScopedProgramDataFolder program_data(tmp.path().string());
        const auto dir = tmp / "norva";
        // In the link round, dir is a symlink to this folder, so the modes checked belong to the
        // real folder.
        const auto planted = link ? tmp / "elsewhere" : dir;
        std::filesystem::create_directory(planted);
        test::write_file(planted / "config.json", "{}");
        ::chmod(planted.c_str(), 0777);
        if (link) {
            std::filesystem::create_directory_symlink(planted, dir);
        } else {
            // Gives the folder to a uid and gid other than the test's own.
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }

        RecordingServiceStatus status;
        const bool ran = run_with_plain_body(status);
        EXPECT_FALSE(ran) << link;
        // Running is reported before the folder is checked, and the refusal then stops the service
        // with 1.
        EXPECT_EQ(status.reports(), (std::vector<ServiceStatusReport>{RUNNING, stopped_with(1)})) << link;
        const auto result = service_exit_slot().take();
        // A result was stored, and it is an error.
        ASSERT_TRUE(result && !*result) << link;
        EXPECT_EQ(display(result->error()),
                  "storage error: the data folder " + dir.string() +
                      " is not owned by LocalSystem or the Administrators group; install the service again to set "
                      "it aside")
            << link;
        // Still 0777, so no rules were applied through the link or to the foreign folder.
        EXPECT_EQ(mode_of(planted), 0777u) << link;
        // The body never ran; whatever is left in the slot is cleared before the next round stores
        // its own.
        service_entry_slot().take();
    }
}
#endif

}  // namespace
}  // namespace norva
