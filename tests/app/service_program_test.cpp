// The program as a service, end to end: natively `norva --service` runs as a
// foreground daemon (SIGTERM stops it), registers with the test relay,
// answers the window's pipe, and serves a viewer through a session worker
// of its own on this machine's desktop.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "control/ipc_client.hpp"
#include "platform/pipe.hpp"
#include "platform/storage.hpp"
#include "program_runner.hpp"
#include "service_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_pipes.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;

using test::spawn_program;
using test::wait_exit;

TEST(ServiceProgram, ServesAViewerThroughItsWorkerAndStopsOnSigterm) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: the session worker needs an X server";
    test::TestRelay relay;
    test::TempDir program_data, console;
    std::ofstream(console / "session") << "1";
    std::ofstream(console / "input-desktop") << "WinSta0\\Default";
    test::ScopedEnv program_data_env("ProgramData", program_data.path().string());
    test::ScopedEnv console_env("NORVA_CONSOLE_DIR", console.path().string());
    const RelayConfig relay_config = test::config_for(relay);
    const pid_t pid = spawn_program(
        {"--service", "--server", relay_config.server, "--server-cert", *relay_config.cert_sha256, "--network-key",
         relay_config.network_key});
    ASSERT_GT(pid, 0);

    // The window's view of the service: registered, with a temporary password.
    rt::Runtime runtime(4);
    std::optional<IpcHostStatus> status;
    const bool registered = test::eventually([&] {
        status = test::registered_status(runtime, connect_ipc_pipe());
        return status.has_value();
    }, 30s);
    if (!registered) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "the service did not register with the relay";
    }
    EXPECT_TRUE(std::filesystem::exists(program_data / "norva" / "identity.json"));

    {
        test::ViewerProbe viewer(runtime);
        EXPECT_TRUE(viewer.connect(relay_config, status->peer_id, status->temp_password));
        viewer.disconnect();
        // The host registers anew once the pairing is over.
        EXPECT_TRUE(test::eventually([&] {
            size_t live = 0;
            for (const auto& c : relay.connections()) live += c.peer == status->peer_id && !c.ended ? 1 : 0;
            return live == 1 && relay.connections().size() >= 3;
        }, 20s));
    }

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid, 20s), 0);
}

}  // namespace
}  // namespace norva

#endif
