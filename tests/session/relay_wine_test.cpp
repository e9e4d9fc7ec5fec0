// One whole run of both endpoints: registration, pairing, payloads over the
// relay, the direct link and the end of the session. With NORVA_TEST_RELAY
// set ("host:port:pin", a relay started by the test script, for instance a
// native norva_test_relay for the Windows build under Wine) it runs against
// that relay; otherwise against the in-process relay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "session/direct_link.hpp"
#include "relay_fixture.hpp"

namespace norva {
namespace {

using test::bytes_of;

struct RelayWine : test::RelayFixture {};

TEST_F(RelayWine, RegistersPairsAndTalks) {
    std::unique_ptr<test::TestRelay> local;
    auto config = test::relay_from_env();
    if (config) {
        std::cout << "relay from NORVA_TEST_RELAY: " << config->server << "\n";
    } else {
#ifdef _WIN32
        std::cout << "NORVA_TEST_RELAY not set: using the in-process relay\n";
#endif
        local = std::make_unique<test::TestRelay>();
        config = test::config_for(*local);
    }

    auto host = must_register(*config, test::new_identity());
    auto viewer = must_register(*config, test::new_identity());
    auto waiting = start(wait_for_pairing(host));
    auto asked = run(request_pairing(viewer, host.peer_id));
    ASSERT_TRUE(asked) << display(asked.error());
    auto got = finish(waiting);
    ASSERT_TRUE(got) << display(got.error());
    ASSERT_EQ(asked->session_id, got->session_id);
    auto host_link = make_session_link(std::move(host), *got);
    auto viewer_link = make_session_link(std::move(viewer), *asked);

    // Over the relay.
    ASSERT_TRUE(run(session_send(viewer_link, bytes_of("over the relay"))));
    auto on_host = run(session_recv(host_link));
    ASSERT_TRUE(on_host) << display(on_host.error());
    EXPECT_EQ(*on_host, bytes_of("over the relay"));

    // Directly, on loopback.
    auto host_try = start(try_direct_link(host_link, DIRECT_LINK_LIMIT));
    auto viewer_try = start(try_direct_link(viewer_link, DIRECT_LINK_LIMIT));
    const bool host_direct = finish(host_try);
    const bool viewer_direct = finish(viewer_try);
    EXPECT_TRUE(host_direct);
    EXPECT_TRUE(viewer_direct);
    ASSERT_EQ(host_direct, viewer_direct);
    ASSERT_TRUE(run(session_send(host_link, bytes_of("direct"))));
    auto on_viewer = run(session_recv(viewer_link));
    ASSERT_TRUE(on_viewer) << display(on_viewer.error());
    EXPECT_EQ(*on_viewer, bytes_of("direct"));

    // The viewer ends the session; the host's receive loop sees it.
    auto [host_half, host_writer] = spawn_link_writer(std::move(host_link));
    {
        auto [half, writer] = spawn_link_writer(std::move(viewer_link));
        run(queue_pair_closed(*writer, "viewer closed"));
    }
    auto end = run(session_recv_split(host_half));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), host_direct ? ClientError::Kind::Disconnected : ClientError::Kind::SessionClosed)
        << display(end.error());
}

}  // namespace
}  // namespace norva
