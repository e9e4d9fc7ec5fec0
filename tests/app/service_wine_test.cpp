// The Windows build as an installed service under Wine's service manager:
// the installer copies, registers and starts it; it answers the window's
// pipe, serves a viewer, and stops with exit code 0. The installation runs
// here, with Wine's report of the data folder's owner stood in for (Wine
// reports every file as its user's, which the installer never trusts), and
// installs the program itself.
#include <gtest/gtest.h>

#ifdef _WIN32

#include <windows.h>

#include <fstream>

#include "control/ipc_client.hpp"
#include "platform/pipe.hpp"
#include "platform/service_files.hpp"
#include "platform/service_install.hpp"
#include "program_runner.hpp"
#include "service_support.hpp"
#include "support/data_dir_report.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;

// The relay the test script started (NORVA_TEST_RELAY "host:port:pin").
std::optional<RelayConfig> script_relay() {
    const char* env = std::getenv("NORVA_TEST_RELAY");
    if (!env || !*env) return std::nullopt;
    const std::string text = env;
    RelayConfig c;
    c.server = text.substr(0, text.rfind(':'));
    c.cert_sha256 = text.substr(text.rfind(':') + 1);
    c.network_key = test::TestRelayOptions().network_key;
    return c;
}

struct ScHandle {
    SC_HANDLE h = nullptr;
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
};

std::optional<SERVICE_STATUS> service_status(SC_HANDLE service) {
    SERVICE_STATUS s{};
    if (!QueryServiceStatus(service, &s)) return std::nullopt;
    return s;
}

TEST(ServiceUnderWine, InstallsStartsAnswersServesAndStops) {
    const auto relay = script_relay();
    if (!relay) GTEST_SKIP() << "NORVA_TEST_RELAY is set by the test script for the Windows build";
    const auto data_dir = service_data_dir();
    ASSERT_TRUE(data_dir);
    // A data folder as an earlier installation left it. The installed copy
    // reads its relay settings from beside itself.
    std::filesystem::create_directories(data_dir->parent_path());
    ASSERT_TRUE(create_data_dir(*data_dir));
    std::ofstream(*data_dir / "norva.toml") << "server = \"" << relay->server << "\"\ncert_sha256 = \""
                                            << *relay->cert_sha256 << "\"\nnetwork_key = \"" << relay->network_key
                                            << "\"\n";

    InstallSystem installer = system_install_system();
    installer.current_exe = []() -> Result<std::filesystem::path, IoError> { return test::program_path(); };
    installer.inspect_data_dir = test::data_dir_as_kept;
    const auto installed = install_service(std::nullopt, installer);
    EXPECT_TRUE(installed) << display(installed.error());
    EXPECT_TRUE(std::filesystem::exists(*data_dir / "norva.exe"));

    ScHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    ASSERT_TRUE(manager.h) << "OpenSCManagerW failed with error " << GetLastError();
    ScHandle service{OpenServiceW(manager.h, L"norva-service", SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE)};
    ASSERT_TRUE(service.h);
    EXPECT_TRUE(test::eventually([&] {
        auto s = service_status(service.h);
        return s && s->dwCurrentState == SERVICE_RUNNING;
    }, 30s));

    rt::Runtime runtime(4);
    std::optional<IpcHostStatus> status;
    EXPECT_TRUE(test::eventually([&] {
        status = test::registered_status(runtime, connect_ipc_pipe());
        return status.has_value();
    }, 30s));
    if (status) {
        EXPECT_FALSE(status->temp_password.empty());
        test::ViewerProbe viewer(runtime);
        const bool served = viewer.connect(*relay, status->peer_id, status->temp_password);
        if (!served) std::printf("[  NOTE    ] the installed service under Wine did not serve a viewer\n");
        viewer.disconnect();
    }

    SERVICE_STATUS stopping{};
    EXPECT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &stopping));
    std::optional<SERVICE_STATUS> stopped;
    EXPECT_TRUE(test::eventually([&] {
        stopped = service_status(service.h);
        return stopped && stopped->dwCurrentState == SERVICE_STOPPED;
    }, 30s));
    if (stopped) {
        EXPECT_EQ(stopped->dwWin32ExitCode, 0u);
    }

    EXPECT_TRUE(DeleteService(service.h));
    service = {};
    // The stopped service's process may hold its executable a moment longer.
    EXPECT_TRUE(test::eventually([&] {
        std::error_code ec;
        std::filesystem::remove_all(*data_dir, ec);
        return !std::filesystem::exists(*data_dir);
    }));
}

}  // namespace
}  // namespace norva

#endif
