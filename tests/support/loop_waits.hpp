// For the host loops' tests: their waits recorded and let pass on demand,
// and relay settings where nothing listens.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "session/relay_config.hpp"

namespace norva::test {

// The loop's waits, recorded; the first `free` pass at once, the others
// last until the race that waits for them is decided otherwise.
struct Waits {
    std::mutex mu;
    std::vector<std::chrono::milliseconds> seen;
    int free = 0;

    static asio::awaitable<void> wait(Waits* self, std::chrono::milliseconds duration) {
        bool pass = false;
        {
            std::lock_guard lk(self->mu);
            self->seen.push_back(duration);
            pass = self->free > 0;
            if (pass) --self->free;
        }
        if (pass) co_return;
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await never.async_wait(asio::use_awaitable);
    }
    std::vector<std::chrono::milliseconds> recorded() {
        std::lock_guard lk(mu);
        return seen;
    }
    void allow(int n) {
        std::lock_guard lk(mu);
        free += n;
    }
};

// A relay address where nothing listens (the pin is never reached).
inline RelayConfig unreachable(uint16_t port) {
    RelayConfig c;
    c.server = fmt::format("127.0.0.1:{}", port);
    c.network_key = "norva-test";
    c.cert_sha256 = std::string(64, 'a');
    return c;
}

inline uint16_t closed_port() {
    asio::io_context ctx;
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

}  // namespace norva::test
