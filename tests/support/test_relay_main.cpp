// The test relay as a program of its own, for tests that run in another
// process (the Windows build under Wine). Prints "port <n>" and "pin <hex>"
// on standard output, then serves until it is killed.
//
//   norva_test_relay [--bind 127.0.0.1|::1] [--network-key K] [--ping-ms N]
//                    [--plain] [--expired-cert] [--tls12]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "support/test_relay.hpp"

int main(int argc, char** argv) {
    norva::test::TestRelayOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--bind" && has_value) {
            options.bind_address = argv[++i];
        } else if (arg == "--network-key" && has_value) {
            options.network_key = argv[++i];
        } else if (arg == "--ping-ms" && has_value) {
            options.ping_interval = std::chrono::milliseconds(std::atoi(argv[++i]));
        } else if (arg == "--plain") {
            options.plain_tcp = true;
        } else if (arg == "--expired-cert") {
            options.expired_certificate = true;
        } else if (arg == "--tls12") {
            options.tls12_only = true;
        } else {
            std::fprintf(stderr, "norva_test_relay: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    try {
        norva::test::TestRelay relay(options);
        std::printf("port %u\npin %s\n", static_cast<unsigned>(relay.port()), relay.pin_hex().c_str());
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "norva_test_relay: %s\n", e.what());
        return 1;
    }
}
