// The window against the program's own service, end to end: natively
// `norva --service` runs in the background; the window finds it at its
// start, shows its host, carries out a command through it, and shows it
// lost once it has stopped.
#include <gtest/gtest.h>

#ifndef _WIN32

#include "app/program_runner.hpp"
#include "gui/app_support.hpp"
#include "session/relay_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_pipes.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::with_shared;

TEST(ServiceProgramWindow, TheWindowShowsTheRunningServiceAndSeesItGo) {
    test::TestRelay relay;
    test::TempDir program_data;
    test::ScopedEnv program_data_env("ProgramData", program_data.path().string());
    const RelayConfig relay_config = test::config_for(relay);
    const pid_t pid = test::spawn_program({"--service", "--server", relay_config.server, "--server-cert",
                                           *relay_config.cert_sha256, "--network-key", relay_config.network_key});
    ASSERT_GT(pid, 0);
    // Started once the service answers on its pipe.
    rt::Runtime probe(1);
    const bool answering = test::eventually([&] {
        try {
            return test::block_on_within(probe, connect_ipc_pipe(), "the connection to the service's pipe").has_value();
        } catch (const test::WaitRanOut&) {
            return false;  // the test has failed; the service is stopped below
        }
    });
    if (!answering) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "the service does not answer on its pipe";
    }

    test::BackendFixture f;
    f.ipc = {};  // the real pipe
    f.start();
    const auto shown = [&](auto field) { return with_shared(*f.shared, field); };
    ASSERT_TRUE(test::eventually([&] {
        return shown([](AppUiState& s) {
            return s.service_connected && std::holds_alternative<relay_status::Connected>(s.status.relay_status);
        });
    }));
    EXPECT_FALSE(f.host_loop_started);
    const IpcHostStatus first = shown([](AppUiState& s) { return s.status; });
    EXPECT_NE(first.peer_id, peer_id_from_pubkey(test::test_identity().public_key()));  // the service's own
    f.send(ui_cmd::RegenerateTempPassword{});
    EXPECT_TRUE(test::eventually([&] {
        return shown([](AppUiState& s) { return s.status.temp_password; }) != first.temp_password;
    }));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(test::wait_exit(pid, 20s), 0);
    EXPECT_TRUE(test::eventually([&] {
        return shown([](AppUiState& s) { return s.banner == std::string(SERVICE_LOST_TEXT); });
    }));
    EXPECT_FALSE(shown([](AppUiState& s) { return s.service_connected; }));
}

}  // namespace
}  // namespace norva

#endif
