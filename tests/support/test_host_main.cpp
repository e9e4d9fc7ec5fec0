// A host of our own program as a process of its own, for the Windows build's
// viewer under Wine: registers with the relay given as "host:port:pin",
// prints "peer <id>" and "password <temporary password>", then serves host
// sessions on the fake desktop one after another until it is killed.
//
//   norva_test_host 127.0.0.1:40123:<pin hex>
#include <cstdio>
#include <exception>
#include <string>

#include "proto/identity.hpp"
#include "runtime/runtime.hpp"
#include "session/file_receive.hpp"
#include "session/transfer_hub.hpp"
#include "support/fake_desktop.hpp"
#include "support/host_loop.hpp"
#include "support/test_relay.hpp"

namespace {

// Every session this process serves checks this text, and the same text is printed to stdout for
// the viewer's side.
constexpr const char* PASSWORD = "tmpPass9";

// Each loop turn registers anew with a clone of the one identity, serves one host session and then
// goes round again. It returns 1 only when a registration fails, and never returns otherwise.
asio::awaitable<int> serve(norva::RelayConfig config) {
    using namespace norva;
    Identity identity = generate_identity().value();
    bool announced = false;
    for (;;) {
        auto registering = connect_and_register(config, identity.clone());
        auto conn = co_await std::move(registering);
        if (!conn) {
            std::fprintf(stderr, "norva_test_host: %s\n", display(conn.error()).c_str());
            co_return 1;
        }
        // Only the first registration is printed. Later turns use the same identity, so the
        // printed lines stay good for the whole run.
        if (!announced) {
            std::printf("peer %u\npassword %s\n", conn->peer_id.value, PASSWORD);
            // The lines are flushed so that a process reading this one's output gets both of them
            // before the first session starts.
            std::fflush(stdout);
            announced = true;
        }
        auto desk = std::make_shared<test::FakeDesktopState>();
        desk->monitors = {test::fake_monitor(0, 320, 200, true)};
        auto [session_half, engine_half] = new_session_channels();
        auto ex = co_await asio::this_coro::executor;
        // The file-transfer task is held in `files` only until the end of this loop turn, so each
        // session gets its own task and transfer hub.
        rt::AbortOnDrop<void> files = rt::spawn(
            ex, service_file_transfer_task(std::move(engine_half.inbound),
                                           new_transfer_hub(std::filesystem::temp_directory_path()),
                                           std::move(engine_half.outbound)));
        HostAuthSettings auth{std::string(PASSWORD), std::nullopt, false};
        auto running = test::host_side(std::move(*conn), auth, HostSessionConfig{}, test::make_fake_desktop(desk),
                                       std::make_shared<AuthRateLimiter>(), identity.clone(), nullptr,
                                       std::move(session_half));
        (void)co_await std::move(running);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: norva_test_host host:port:pin\n");
        return 2;
    }
    const std::string text = argv[1];
    const size_t last = text.rfind(':');
    if (last == std::string::npos || last == 0) return 2;
    norva::RelayConfig config;
    config.server = text.substr(0, last);
    config.cert_sha256 = text.substr(last + 1);
    // The network key is the one from TestRelayOptions' defaults, so registration passes against a
    // relay built with default options.
    config.network_key = norva::test::TestRelayOptions().network_key;
    try {
        norva::rt::Runtime runtime(2);
        // serve's int becomes the exit code.
        return runtime.block_on(serve(std::move(config)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "norva_test_host: %s\n", e.what());
        return 1;
    }
}
