// The backend task's ways into service mode: the service found at the
// start, and the install action with a fake installer (success switching
// modes on the same command queue, failures, a second click, a host loop
// that does not stop in time).
#include <future>

#include <gtest/gtest.h>

#include "gui/app_support.hpp"
#include "gui/service_support.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::BackendFixture;
using test::eventually;
using test::banner;
using test::with_shared;

TEST(ServiceAttach, AServiceAnsweringAtTheStartIsShownAndNoHostRunsHere) {
    BackendFixture f;
    test::PipeService service(f.runtime);
    f.ipc = service.connector();
    f.start();
    ASSERT_TRUE(eventually([&] {
        return with_shared(*f.shared, [](AppUiState& s) { return s.service_connected && s.service_installed; });
    }));
    // The service's status, polled over the pipe.
    ASSERT_TRUE(eventually([&] {
        return with_shared(*f.shared, [](AppUiState& s) { return s.status; }) == host_status_snapshot(*service.host);
    }));
    EXPECT_FALSE(f.host_loop_started);
    f.send(ui_cmd::InstallService{});
    EXPECT_TRUE(eventually([&] { return banner(*f.shared) == std::string("Background service is already running"); }));
}

// The installer's calls, held until released.
struct HeldInstaller {
    std::atomic<int> calls{0};
    std::promise<InstallResult> outcome;
    std::shared_future<InstallResult> result = outcome.get_future().share();

    ServiceInstaller installer() {
        return [this](std::optional<std::filesystem::path>) {
            ++calls;
            return result.get();
        };
    }
};

TEST(ServiceAttach, AnInstalledServiceTakesOverOnTheSameCommandQueue) {
    BackendFixture f;
    test::PipeService service(f.runtime);
    service.down = true;  // not there at the start
    HeldInstaller installer;
    f.ipc = service.connector();
    f.install = installer.installer();
    f.start();
    ASSERT_TRUE(eventually([&] { return f.started() && f.host_loop_started; }));
    f.send(ui_cmd::InstallService{});
    f.send(ui_cmd::InstallService{});  // ignored while the first runs
    ASSERT_TRUE(eventually([&] { return installer.calls.load() == 1; }));
    // Commands are still served meanwhile.
    const std::string password = with_shared(*f.shared, [](AppUiState& s) { return s.status.temp_password; });
    f.send(ui_cmd::RegenerateTempPassword{});
    ASSERT_TRUE(eventually([&] {
        return with_shared(*f.shared, [](AppUiState& s) { return s.status.temp_password; }) != password;
    }));
    EXPECT_EQ(installer.calls.load(), 1);
    // A portable session's traces, which the switch clears.
    with_shared(*f.shared, [](AppUiState& s) {
        s.status.in_session = true;
        s.status.active_viewer = PeerId{42};
        s.status.pending_approval = IpcApprovalPrompt{1, PeerId{42}, Key32{}};
        return 0;
    });
    service.down = false;
    installer.outcome.set_value({});
    ASSERT_TRUE(eventually([&] { return f.host_loop_stopped.load(); }));
    ASSERT_TRUE(eventually([&] {
        return banner(*f.shared) == std::string("Background service installed, started, and attached.");
    }));
    with_shared(*f.shared, [](AppUiState& s) {
        EXPECT_TRUE(s.service_installed);
        EXPECT_FALSE(s.host_transfer_hub);
        EXPECT_EQ(s.banner_kind, BannerKind::Info);
        return 0;
    });
    EXPECT_EQ(installer.calls.load(), 1);
    // The service mode polls the service and serves the same queue.
    ASSERT_TRUE(eventually([&] {
        return with_shared(*f.shared, [](AppUiState& s) { return s.status; }) == host_status_snapshot(*service.host);
    }));
    f.send(ui_cmd::InstallService{});
    EXPECT_TRUE(eventually([&] { return banner(*f.shared) == std::string("Background service is already running"); }));
}

TEST(ServiceAttach, AHostLoopThatDoesNotStopInTimeIsAborted) {
    BackendFixture f;
    test::PipeService service(f.runtime);
    f.ipc = service.connector();
    service.down = true;
    f.host_loop_ignores_stop = true;
    f.stop_grace = 50ms;
    f.install = [&](std::optional<std::filesystem::path>) -> InstallResult {
        service.down = false;
        return {};
    };
    f.start();
    ASSERT_TRUE(eventually([&] { return f.started() && f.host_loop_started; }));
    f.send(ui_cmd::InstallService{});
    ASSERT_TRUE(eventually([&] {
        return banner(*f.shared) == std::string("Background service installed, started, and attached.");
    }));
    EXPECT_FALSE(f.host_loop_stopped.load());  // it never saw its stop
    EXPECT_TRUE(eventually([&] { return with_shared(*f.shared, [](AppUiState& s) { return s.service_connected; }); }));
}

TEST(ServiceAttach, FailuresShowTheirTextAndAnotherInstallIsAccepted) {
    BackendFixture f;
    std::atomic<int> calls{0};
    f.install = [&](std::optional<std::filesystem::path>) -> InstallResult {
        if (++calls == 1) return Err{std::string("IO error in winapi call")};
        throw std::runtime_error("kaput");
    };
    f.start();
    ASSERT_TRUE(eventually([&] { return f.started(); }));
    f.send(ui_cmd::InstallService{});
    ASSERT_TRUE(eventually([&] { return banner(*f.shared).has_value(); }));
    EXPECT_EQ(banner(*f.shared), "Service install failed: IO error in winapi call");
    EXPECT_EQ(with_shared(*f.shared, [](AppUiState& s) { return s.banner_kind; }), BannerKind::Error);
    f.send(ui_cmd::InstallService{});
    ASSERT_TRUE(eventually([&] { return calls.load() == 2 && banner(*f.shared) != "Service install failed: IO error in winapi call"; }));
    const std::string text = *banner(*f.shared);
    EXPECT_EQ(text.rfind("Service install failed: Service install error: task ", 0), 0u) << text;
    EXPECT_NE(text.find(" panicked with message kaput"), std::string::npos) << text;
    EXPECT_FALSE(f.host_loop_stopped.load());  // still portable
}

// The installer goes on after the cancel; the cancelled task reports at
// once, while the installer still runs, so its outcome never competes.
TEST(ServiceAttach, ACancelledInstallJobIsReportedAsCancelled) {
    struct Held {
        std::promise<void> entered, release;
        std::shared_future<void> released = release.get_future().share();
    };
    auto held = std::make_shared<Held>();
    auto entered = held->entered.get_future();
    rt::Runtime runtime(2);
    auto [tx, rx] = rt::make_channel<InstallResult>(1);
    ServiceInstaller installer = [held](std::optional<std::filesystem::path>) -> InstallResult {
        held->entered.set_value();
        held->released.wait();
        return {};
    };
    auto task = runtime.spawn(spawn_install_service(installer, std::nullopt, tx));
    entered.wait();
    task.abort();
    auto result = rx.recv_for(10s);
    held->release.set_value();
    ASSERT_TRUE(result) << "the cancelled task waited for the installer";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().rfind("Service install error: task ", 0), 0u) << result->error();
    EXPECT_NE(result->error().find(" was cancelled"), std::string::npos) << result->error();
}

// Closing the window while the installer waits (in the elevation prompt,
// or for the service to answer) ends the window's runtime at once; the
// installer finishes by itself.
TEST(ServiceAttach, TheWindowClosesAtOnceWhileAnInstallationRuns) {
    struct Held {
        std::atomic<int> calls{0};
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    auto held = std::make_shared<Held>();
    auto f = std::make_unique<BackendFixture>();
    f->install = [held](std::optional<std::filesystem::path>) -> InstallResult {
        ++held->calls;
        held->released.wait();
        return {};
    };
    f->start();
    ASSERT_TRUE(eventually([&] { return f->started(); }));
    f->send(ui_cmd::InstallService{});
    ASSERT_TRUE(eventually([&] { return held->calls.load() == 1; }));

    auto closing = std::async(std::launch::async, [&] { f.reset(); });
    const bool closed = closing.wait_for(10s) == std::future_status::ready;
    held->release.set_value();
    closing.wait();
    EXPECT_TRUE(closed) << "closing waited for the installer";
}

}  // namespace
}  // namespace norva
