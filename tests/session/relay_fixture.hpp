// Shared by the relay-client, session-link and direct-link tests: a runtime
// to drive the client, the in-process test relay, and small helpers.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "session/relay_client.hpp"
#include "session/session_link.hpp"
#include "proto/identity.hpp"
#include "runtime/runtime.hpp"
#include "support/bounded_wait.hpp"
#include "support/runtime_end.hpp"
#include "support/test_relay.hpp"

namespace norva::test {

inline RelayConfig config_for(const TestRelay& relay) {
    RelayConfig c;
    c.server = relay.address();
    c.network_key = relay.options().network_key;
    c.cert_sha256 = relay.pin_hex();
    return c;
}

// The relay named by NORVA_TEST_RELAY ("host:port:pin", a relay started by
// the test script, for instance a native norva_test_relay for the Windows
// build under Wine) with the test relay's default network key; nothing when
// it is not set.
inline std::optional<RelayConfig> relay_from_env() {
    const char* env = std::getenv("NORVA_TEST_RELAY");
    if (!env || !*env) return std::nullopt;
    const std::string text = env;
    const size_t last = text.rfind(':');
    if (last == std::string::npos || last == 0) return std::nullopt;
    RelayConfig c;
    c.server = text.substr(0, last);
    c.cert_sha256 = text.substr(last + 1);
    c.network_key = TestRelayOptions().network_key;
    return c;
}

inline Identity new_identity() {
    auto id = generate_identity();
    if (!id) throw std::runtime_error("no identity");
    return std::move(*id);
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class RelayFixture : public ::testing::Test {
protected:
    // The runtime ends last, once the derived fixture's members are gone.
    ~RelayFixture() override {
        note_step("the fixture's end: its runtime's stop");
        end_runtime(std::move(owned_runtime_));
    }
    void TearDown() override { note_step("the fixture's end"); }

private:
    std::unique_ptr<rt::Runtime> owned_runtime_ = std::make_unique<rt::Runtime>(4);

protected:
    rt::Runtime& runtime = *owned_runtime_;

    // Runs `body` and waits for its value, at most WAIT_LIMIT (see
    // bounded_wait.hpp); a wait that runs out fails the test naming the line
    // it was made on.
    template <class T>
    T run(asio::awaitable<T> body, std::source_location where = std::source_location::current()) {
        return block_on_within(runtime, std::move(body), "the wait at " + wait_site(where));
    }
    template <class T>
    rt::TaskHandle<T> start(asio::awaitable<T> body) {
        return runtime.spawn(std::move(body));
    }
    // Waits for a task's value, at most `limit` (failing the test and
    // throwing if it ended otherwise or not in time).
    template <class T>
    T finish(const rt::TaskHandle<T>& task, std::chrono::seconds limit = std::chrono::seconds(20),
             std::source_location where = std::source_location::current()) {
        const std::string what = "the task awaited at " + wait_site(where);
        auto r = join_within(runtime, task, what, limit);
        if (!r) {
            ADD_FAILURE() << what << " ended without its value";
            throw std::runtime_error("task did not finish");
        }
        return std::move(*r);
    }

    RelayConnection must_register(const RelayConfig& config, Identity id) {
        auto conn = run(connect_and_register(config, std::move(id)));
        if (!conn) throw std::runtime_error("registration failed: " + display(conn.error()));
        return std::move(*conn);
    }

    // A host and a viewer registered with `relay` and paired.
    struct Pair {
        SessionLink host;
        SessionLink viewer;
        PeerId host_id;
        PeerId viewer_id;
    };
    Pair pair_up(const TestRelay& relay) {
        auto config = config_for(relay);
        Pair p;
        auto host = must_register(config, new_identity());
        auto viewer = must_register(config, new_identity());
        p.host_id = host.peer_id;
        p.viewer_id = viewer.peer_id;
        auto waiting = start(wait_for_pairing(host));
        auto asked = run(request_pairing(viewer, p.host_id));
        auto got = finish(waiting);
        if (!asked || !got) throw std::runtime_error("pairing failed");
        p.host = make_session_link(std::move(host), *got);
        p.viewer = make_session_link(std::move(viewer), *asked);
        return p;
    }
};

}  // namespace norva::test
