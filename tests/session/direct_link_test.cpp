#include <gtest/gtest.h>

#include <algorithm>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "session/direct_link.hpp"
#include "session/net_util.hpp"
#include "relay_fixture.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::HintPolicy;
using test::RelayFixture;
using test::TestRelay;

bool relay_saw_payloads(const TestRelay& relay, PeerId peer) {
    for (const auto& m : relay.received_from(peer)) {
        if (std::holds_alternative<relay::RelayPayload>(m)) return true;
    }
    return false;
}

struct DirectLink : RelayFixture {
    // Both sides try at once, as host and viewer do right after PairReady;
    // by default for a limit that an attempt that can succeed never reaches,
    // however slow the machine.
    std::pair<bool, bool> attempt(Pair& p, std::chrono::milliseconds limit = test::STALL_PROOF_LIMIT) {
        auto host = start(try_direct_link(p.host, limit));
        auto viewer = start(try_direct_link(p.viewer, limit));
        return {finish(host), finish(viewer)};
    }

    // The session's first messages, whichever way the link runs.
    void exchange(Pair& p) {
        ASSERT_TRUE(run(session_send(p.viewer, bytes_of("HandshakeInit"))));
        auto got = run(session_recv(p.host));
        ASSERT_TRUE(got) << display(got.error());
        EXPECT_EQ(*got, bytes_of("HandshakeInit"));
        ASSERT_TRUE(run(session_send(p.host, bytes_of("HandshakeAck"))));
        auto back = run(session_recv(p.viewer));
        ASSERT_TRUE(back) << display(back.error());
        EXPECT_EQ(*back, bytes_of("HandshakeAck"));
    }
};

TEST_F(DirectLink, ReplacesTheRelayOnOneNetwork) {
    TestRelay relay;
    auto p = pair_up(relay);
    auto [host_direct, viewer_direct] = attempt(p);
    EXPECT_TRUE(host_direct);
    EXPECT_TRUE(viewer_direct);
    exchange(p);
    EXPECT_FALSE(relay_saw_payloads(relay, p.host_id));
    EXPECT_FALSE(relay_saw_payloads(relay, p.viewer_id));
    // The hint carried the relay connection's local IP and a system-chosen port.
    const auto sent = relay.received_from(p.host_id);
    const auto* hint = std::get_if<relay::DirectLanHint>(&sent.back());
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->session_id, p.host.session_id);
    ASSERT_EQ(hint->addrs.size(), 1u);
    EXPECT_EQ(hint->addrs[0].ip_string(), "127.0.0.1");
    EXPECT_NE(hint->addrs[0].port, 0);
}

TEST_F(DirectLink, ListensOnIpv6WhenTheRelayConnectionUsesIt) {
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io);
        std::error_code ec;
        probe.open(asio::ip::tcp::v6(), ec);
        if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
        if (ec) GTEST_SKIP() << "no IPv6 loopback here";
    }
    test::TestRelayOptions options;
    options.bind_address = "::1";
    TestRelay relay(options);
    auto p = pair_up(relay);
    auto [host_direct, viewer_direct] = attempt(p);
    EXPECT_TRUE(host_direct);
    EXPECT_TRUE(viewer_direct);
    const auto sent = relay.received_from(p.host_id);
    const auto* hint = std::get_if<relay::DirectLanHint>(&sent.back());
    ASSERT_TRUE(hint);
    EXPECT_FALSE(hint->addrs.at(0).is_v4());
    exchange(p);
}

// Addresses that do not lead to the host are skipped: a listener that
// answers with a wrong hello, and a port where nothing listens.
TEST_F(DirectLink, ConnectorMovesOnToTheNextAddress) {
    using asio::ip::tcp;
    tcp::acceptor impostor(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
    tcp::acceptor closed(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto impostor_addr = socket_addr_from_endpoint(impostor.local_endpoint());
    const auto closed_addr = socket_addr_from_endpoint(closed.local_endpoint());
    closed.close();
    auto fake = start([](tcp::acceptor& acceptor) -> asio::awaitable<void> {
        std::error_code ec;
        auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto hello = lan_hello_bytes(1);  // another session's hello
        co_await asio::async_write(s, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
        std::array<uint8_t, 16> theirs{};
        co_await asio::async_read(s, asio::buffer(theirs), asio::redirect_error(asio::use_awaitable, ec));
    }(impostor));

    TestRelay relay;
    HintPolicy policy;
    policy.rewrite = [&](relay::DirectLanHint& h) {
        h.addrs.insert(h.addrs.begin(), {closed_addr, impostor_addr});
    };
    relay.set_hint_policy(policy);
    auto p = pair_up(relay);
    auto [host_direct, viewer_direct] = attempt(p);
    EXPECT_TRUE(test::join_within(runtime, fake, "the impostor's accept and hello"));
    EXPECT_TRUE(host_direct);
    EXPECT_TRUE(viewer_direct);
    exchange(p);
}

// Every way the attempt can fail leaves the session on the relay.
TEST_F(DirectLink, FailureLeavesTheSessionOnTheRelay) {
    struct Case {
        const char* name;
        HintPolicy policy;
        bool late = false;  // the host's hint reaches the viewer once both have given up
    };
    HintPolicy dropped;
    dropped.drop = true;
    HintPolicy wrong_session;
    wrong_session.rewrite = [](relay::DirectLanHint& h) { h.session_id += 1; };
    const std::vector<Case> cases = {
        {"hint dropped", dropped},
        {"hint too late", dropped, true},
        {"hint for another session", wrong_session},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        relay.set_hint_policy(c.policy);
        auto p = pair_up(relay);
        const auto began = std::chrono::steady_clock::now();
        auto [host_direct, viewer_direct] = attempt(p, DIRECT_LINK_LIMIT);
        // Ended by the limit, not by some wait of seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - began, DIRECT_LINK_LIMIT + 10s);
        EXPECT_FALSE(host_direct);
        EXPECT_FALSE(viewer_direct);
        EXPECT_FALSE(p.host.is_direct());
        if (c.late) {
            const auto sent = relay.received_from(p.host_id);
            const auto hint = std::find_if(sent.begin(), sent.end(), [](const RelayMessage& m) {
                return std::holds_alternative<relay::DirectLanHint>(m);
            });
            ASSERT_NE(hint, sent.end());
            ASSERT_TRUE(relay.inject(p.viewer_id, *hint));
        }
        exchange(p);
        EXPECT_TRUE(relay_saw_payloads(relay, p.viewer_id));
    }
}

// The attempts below are given a limit that the test's own wait runs out
// long before: they return only when they end without it.
constexpr std::chrono::hours NEVER_REACHED{1};

TEST_F(DirectLink, ViewerAnswersPingsAndStopsAtPairClosed) {
    TestRelay relay;
    HintPolicy dropped;
    dropped.drop = true;
    relay.set_hint_policy(dropped);
    auto p = pair_up(relay);
    relay.inject(p.viewer_id, relay::Ping{31});
    relay.inject(p.viewer_id, relay::PairClosed{p.viewer.session_id, "host left"});
    EXPECT_FALSE(run(try_direct_link(p.viewer, NEVER_REACHED)));
    EXPECT_TRUE(relay.wait_for_message<relay::Pong>(p.viewer_id, [](auto& m) { return m.timestamp_ms == 31; }));
    // The close is not lost with the attempt.
    auto next = run(session_recv(p.viewer));
    ASSERT_FALSE(next);
    EXPECT_EQ(display(next.error()), "relay session closed: host left");
}

TEST_F(DirectLink, NoLocalAddressMeansNoAttempt) {
    TestRelay relay;
    auto p = pair_up(relay);
    p.host.local_addr.reset();
    EXPECT_FALSE(run(try_direct_link(p.host, NEVER_REACHED)));
    for (const auto& m : relay.received_from(p.host_id)) EXPECT_FALSE(std::holds_alternative<relay::DirectLanHint>(m));
}

// The relay stream stays usable whatever moment the limit strikes: the
// limit never cuts a relay frame, on the listener's write or on the
// connector's read, even when the relay is slow.
TEST_F(DirectLink, LimitNeverCutsARelayFrame) {
    TestRelay relay;
    auto p = pair_up(relay);
    relay.set_bandwidth(20000);  // the 16 KiB frame takes about 0.8 s
    relay.inject(p.viewer_id, relay::RelayPayload{p.viewer.session_id, Bytes(16384, 7)});
    EXPECT_FALSE(run(try_direct_link(p.viewer, 50ms)));
    relay.set_bandwidth(0);
    auto got = run(session_recv(p.viewer));
    ASSERT_TRUE(got) << display(got.error());
    EXPECT_EQ(*got, Bytes(16384, 7));
}

TEST(RelayKeepAlive, SystemTakesTheSettings) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket s(io);
    s.connect(acceptor.local_endpoint());
    EXPECT_TRUE(set_tcp_keepalive(s, TCP_KEEPALIVE_IDLE, TCP_KEEPALIVE_INTERVAL, TCP_KEEPALIVE_PROBES));
}

}  // namespace
}  // namespace norva
