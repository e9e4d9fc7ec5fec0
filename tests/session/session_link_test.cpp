/*
 * Tests the session link in its relay, split and direct forms, driving each from a test relay or a
 * raw loopback socket and checking what the other side receives. Relay tests pair a host and a
 * viewer through TestRelay, inject control messages or drop connections, then check the payloads,
 * the pongs and the displayed error of the receive that ends. Split tests pass a link to
 * spawn_link_writer, which returns a read half and a writer: receives go through the half, and
 * sends go through the writer's queue. Direct tests wrap one end of a connected socket pair in a
 * FramedStream and check its 4-byte length framing and size limit.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "session/session_link.hpp"
#include "proto/session_messages.hpp"
#include "relay_fixture.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::RelayFixture;
using test::TestRelay;

// Copies the bytes as chars so that payloads can be compared with string literals and printed in
// failure messages.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Encodes i as four big-endian bytes, so 258 gives {0, 0, 1, 2}; each payload in a run is
// distinct, and its place in the order can be checked.
Bytes numbered(uint32_t i) {
    return {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
            static_cast<uint8_t>(i)};
}

// ------------------------------------------------------------ relay link --

struct LinkRelay : RelayFixture {};

TEST_F(LinkRelay, CarriesPayloadsAndAnswersPingsInTheHandshakePhase) {
    TestRelay relay;
    auto p = pair_up(relay);
    // Ahead of the viewer's payload: another session's payload (dropped), a
    // ping (answered at once), a hint and a pong (ignored).
    relay.inject(p.host_id, relay::RelayPayload{p.host.session_id + 1, bytes_of("not mine")});
    relay.inject(p.host_id, relay::Ping{7});
    relay.inject(p.host_id, relay::DirectLanHint{p.host.session_id, {}});
    relay.inject(p.host_id, relay::Pong{8});
    ASSERT_TRUE(run(session_send(p.viewer, bytes_of("init"))));
    auto got = run(session_recv(p.host));
    ASSERT_TRUE(got) << display(got.error());
    EXPECT_EQ(text_of(*got), "init");
    // The awaited pong must carry timestamp 7, which ties it to the injected ping rather than to
    // the injected Pong 8.
    EXPECT_TRUE(relay.wait_for_message<relay::Pong>(p.host_id, [](auto& m) { return m.timestamp_ms == 7; }));

    ASSERT_TRUE(run(session_send(p.host, bytes_of("ack"))));
    auto back = run(session_recv(p.viewer));
    ASSERT_TRUE(back);
    EXPECT_EQ(text_of(*back), "ack");
    // The relay forwarded the payloads unchanged, wrapped with the session ID.
    const auto sent = relay.received_from(p.viewer_id);
    // The last message the relay got from the viewer must be the wrapped payload, tagged with the
    // viewer's own session ID.
    const auto* payload = std::get_if<relay::RelayPayload>(&sent.back());
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->session_id, p.viewer.session_id);
}

// TLS 1.3 messages after the handshake (session tickets at the start, key
// updates asked for by the relay) are taken in stride by the reads, and the
// client's own key update goes out with its next write.
TEST_F(LinkRelay, KeepsWorkingThroughKeyUpdates) {
    TestRelay relay;
    auto p = pair_up(relay);
    // Only the host is split here: it receives through half and sends through writer, while the
    // viewer stays a whole link.
    auto [half, writer] = spawn_link_writer(std::move(p.host));
    // The round number is passed to request_key_update, and it is also the timestamp of the Pong
    // awaited from the host, so each round is checked against its own request.
    for (uint64_t round = 1; round <= 3; ++round) {
        ASSERT_TRUE(relay.request_key_update(p.host_id, round));
        ASSERT_TRUE(relay.request_key_update(p.viewer_id, round));
        ASSERT_TRUE(run(session_send(p.viewer, numbered(static_cast<uint32_t>(round)))));
        auto got = run(session_recv_split(half));
        ASSERT_TRUE(got) << display(got.error());
        EXPECT_EQ(*got, numbered(static_cast<uint32_t>(round)));
        // The reply is numbered 100 + round, so it cannot be mistaken for the round's own payload
        // coming back.
        ASSERT_TRUE(run(queue_link_message(*writer, numbered(100 + static_cast<uint32_t>(round)))));
        auto back = run(session_recv(p.viewer));
        ASSERT_TRUE(back) << display(back.error());
        EXPECT_EQ(*back, numbered(100 + static_cast<uint32_t>(round)));
        EXPECT_TRUE(relay.wait_for_message<relay::Pong>(p.host_id, [&](auto& m) { return m.timestamp_ms == round; }));
    }
    // A key update that either side mishandled would end its connection, so every connection log
    // must still be open.
    for (const auto& log : relay.connections()) EXPECT_FALSE(log.ended);
}

// The test relay's shaping, which other tests lean on: added latency, and a
// pause that holds everything back until it is lifted.
TEST_F(LinkRelay, TestRelayDelaysAndHolds) {
    TestRelay relay;
    auto p = pair_up(relay);
    relay.set_latency(150ms);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(session_send(p.viewer, bytes_of("late"))));
    ASSERT_TRUE(run(session_recv(p.host)));
    // Only a lower bound is checked, because scheduling can add time but cannot take it away.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);

    relay.set_latency(0ms);
    relay.set_paused(true);
    auto [half, writer] = spawn_link_writer(std::move(p.host));
    ASSERT_TRUE(run(session_send(p.viewer, bytes_of("held"))));
    // The result wraps an optional: a success holding nothing means the 100ms ran out, which the
    // pause should cause.
    auto early = run(session_recv_split_for(half, 100ms));
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    relay.set_paused(false);
    // The payload was held, not lost: the receive that timed out above must not have consumed it.
    auto got = run(session_recv_split(half));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes_of("held"));
}

// How a receive ends, in both phases.
TEST_F(LinkRelay, EndsOnCloseUnexpectedMessageOrLostRelay) {
    // Each case provokes one way of ending on a freshly paired relay, and names the exact
    // displayed error that the receive must give.
    struct Case {
        const char* name;
        std::function<void(TestRelay&, const Pair&)> provoke;
        std::string display;
    };
    const std::vector<Case> cases = {
        {"PairClosed for this session",
         [](TestRelay& r, const Pair& p) {
             // This close names another session and must be skipped; only the next one ends the
             // receive, with its reason.
             r.inject(p.host_id, relay::PairClosed{p.host.session_id + 1, "someone else"});
             r.inject(p.host_id, relay::PairClosed{p.host.session_id, "viewer closed"});
         },
         "relay session closed: viewer closed"},
        {"RegisterOk on a paired link",
         [](TestRelay& r, const Pair& p) { r.inject(p.host_id, relay::RegisterOk{PeerId{123456789}}); },
         "unexpected control message: unexpected control frame in session: RegisterOk { peer_id: "
         "PeerId(123456789) }"},
        {"relay gone", [](TestRelay& r, const Pair& p) { r.drop(p.host_id); }, "disconnected from relay"},
        {"viewer gone", [](TestRelay& r, const Pair& p) { r.drop(p.viewer_id); },
         "relay session closed: peer disconnected"},
    };
    // Every case runs against both the whole link and a split read half, so both receive paths
    // must map each ending to the same error.
    for (bool split : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (split ? ", split" : ", whole"));
            TestRelay relay;
            auto p = pair_up(relay);
            c.provoke(relay, p);
            Result<Bytes, ClientError> got = Bytes{};
            if (split) {
                // The writer lives only inside this block, until the receive on the half has
                // returned.
                auto [half, writer] = spawn_link_writer(std::move(p.host));
                got = run(session_recv_split(half));
            } else {
                got = run(session_recv(p.host));
            }
            ASSERT_FALSE(got);
            EXPECT_EQ(display(got.error()), c.display);
        }
    }
}

// ------------------------------------------------------------ split link --

struct LinkSplit : RelayFixture {};

TEST_F(LinkSplit, PingsAreAnsweredThroughTheWriterQueue) {
    TestRelay relay;
    auto p = pair_up(relay);
    auto [half, writer] = spawn_link_writer(std::move(p.host));
    // Once the link is split, the pong for this ping must leave through the writer's queue.
    relay.inject(p.host_id, relay::Ping{99});
    ASSERT_TRUE(run(session_send(p.viewer, bytes_of("after the ping"))));
    auto got = run(session_recv_split(half));
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(*got), "after the ping");
    EXPECT_TRUE(relay.wait_for_message<relay::Pong>(p.host_id, [](auto& m) { return m.timestamp_ms == 99; }));
}

// The viewer's end of a session: everything queued goes out in order,
// PairClosed last, then close_notify and the end of the TCP stream. A
// payload queued after PairClosed, which the relay would drop, is not
// written and never counts as left.
TEST_F(LinkSplit, ClosesInOrder) {
    TestRelay relay;
    auto p = pair_up(relay);
    constexpr uint32_t COUNT = 200;
    // The flag is shared so that the callback given with the late payload can set it whenever it
    // runs; the test expects it to stay false.
    auto late_written = std::make_shared<std::atomic<bool>>(false);
    {
        auto [half, writer] = spawn_link_writer(std::move(p.viewer));
        run([](const LinkWriter& w, std::shared_ptr<std::atomic<bool>> late) -> asio::awaitable<void> {
            for (uint32_t i = 0; i < COUNT; ++i) {
                auto queued = co_await queue_link_message(w, numbered(i));
                EXPECT_TRUE(queued);
            }
            co_await queue_pair_closed(w, "viewer closed");
            // This payload follows PairClosed, and its callback records whether it was ever
            // written.
            auto queueing = queue_link_message(w, numbered(COUNT), [late] { late->store(true); });
            (void)co_await std::move(queueing);
        }(*writer, late_written));
        run(finish_link(*writer, 1h));  // ends with the writer, long before
        EXPECT_TRUE(writer->task().is_finished());
    }  // the writer and the read half go here

    // The viewer's end is gone by now, yet the host must still read all COUNT payloads in order
    // and then see PairClosed with the viewer's reason.
    for (uint32_t i = 0; i < COUNT; ++i) {
        auto got = run(session_recv(p.host));
        ASSERT_TRUE(got) << i << ": " << display(got.error());
        ASSERT_EQ(*got, numbered(i));
    }
    auto end = run(session_recv(p.host));
    ASSERT_FALSE(end);
    EXPECT_EQ(display(end.error()), "relay session closed: viewer closed");

    // The second connection log is the viewer's, as checked next; waiting for it to end gives the
    // relay time to record close_notify and the FIN.
    ASSERT_TRUE(relay.wait_for([](const std::vector<test::ConnectionLog>& logs) {
        return logs.size() == 2 && logs[1].ended;
    }));
    const auto log = relay.connections().at(1);
    ASSERT_EQ(log.peer, p.viewer_id);
    // The count is checked with at least rather than exactly, and PairClosed must be the last
    // message.
    ASSERT_GE(log.received.size(), COUNT + 1);
    EXPECT_TRUE(std::holds_alternative<relay::PairClosed>(log.received.back()));
    EXPECT_TRUE(log.close_notify);
    EXPECT_TRUE(log.fin_after_close_notify);
    EXPECT_FALSE(late_written->load());
}

// A receive loop that keeps abandoning its receive for a tick loses nothing.
TEST_F(LinkSplit, NoPayloadLostToATimer) {
    using namespace asio::experimental::awaitable_operators;
    // Both loops abandon receives: one races the receive against a timer with the || operator,
    // which cancels the loser, and the other uses a time limit of 0ms.
    for (bool use_race : {false, true}) {
        SCOPED_TRACE(use_race ? "raced with a timer" : "receive with a time limit");
        TestRelay relay;
        auto p = pair_up(relay);
        auto [half, writer] = spawn_link_writer(std::move(p.host));
        constexpr uint32_t COUNT = 3000;
        // The sender runs alongside the receive loop; finish collects its result at the end.
        auto sending = start([](SessionLink& link) -> asio::awaitable<bool> {
            for (uint32_t i = 0; i < COUNT; ++i) {
                if (!co_await session_send(link, numbered(i))) co_return false;
            }
            co_return true;
        }(p.viewer));

        // Returns how many payloads arrived in order and how often the timer won; on an error or a
        // mismatch it stops early, so outcome.first shows where.
        auto outcome = run([](LinkReadHalf& h, bool race) -> asio::awaitable<std::pair<uint32_t, int>> {
            uint32_t next = 0;
            int ticks = 0;
            asio::steady_timer tick(co_await asio::this_coro::executor);
            while (next < COUNT) {
                std::optional<Bytes> payload;
                if (race) {
                    tick.expires_after(50us);
                    // When the timer wins, the receive is cancelled; any payload it had begun
                    // reading must still arrive whole on a later call.
                    auto r = co_await (session_recv_split(h) || tick.async_wait(asio::use_awaitable));
                    if (r.index() == 1) {
                        ++ticks;
                        continue;
                    }
                    auto got = std::get<0>(std::move(r));
                    if (!got) co_return std::pair(next, ticks);
                    payload = std::move(*got);
                } else {
                    // With a limit of 0ms, the receive gives up at once unless a payload is ready,
                    // so it is abandoned often.
                    auto got = co_await session_recv_split_for(h, 0ms);
                    if (!got) co_return std::pair(next, ticks);
                    if (!*got) {
                        ++ticks;
                        continue;
                    }
                    payload = std::move(**got);
                }
                // A lost or reordered payload shows up as a mismatch here.
                if (*payload != numbered(next)) co_return std::pair(next, ticks);
                ++next;
            }
            co_return std::pair(next, ticks);
        }(half, use_race));
        EXPECT_EQ(outcome.first, COUNT);
        EXPECT_GT(outcome.second, 0);  // the timer did win now and then
        EXPECT_TRUE(finish(sending));
    }
}

TEST_F(LinkSplit, QueueingAfterTheWriterEndedIsDisconnected) {
    TestRelay relay;
    auto p = pair_up(relay);
    auto [half, writer] = spawn_link_writer(std::move(p.viewer));
    relay.drop(p.viewer_id);
    auto result = run([](const LinkWriter& w) -> asio::awaitable<Result<void, ClientError>> {
        // Writes go on succeeding until the system notices the closed
        // connection; then the writer ends and the queue refuses.
        for (int i = 0; i < 100000; ++i) {
            auto r = co_await queue_link_message(w, Bytes(1024, 1));
            if (!r) co_return r;
            // Every 64 writes the loop sleeps for 1ms, which lets the writer task run and run into
            // the closed socket.
            if (i % 64 == 0) {
                asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        }
        co_return Ok{};
    }(*writer));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ClientError::Kind::Disconnected);
}

// Payloads of falling and rising sizes, each sent from a buffer the link gave
// back and received into one: every one arrives whole and exact, with nothing
// of a larger one before it.
template <class Run>
void expect_reused_buffers_carry_payloads_exactly(SessionLink from, SessionLink to, Run run) {
    // Large and small sizes alternate, so a reused buffer that still held bytes from a larger
    // payload would show them; the 3-byte payload, for example, follows the 200000-byte one.
    const std::vector<std::size_t> sizes = {200000, 3, 70000, 1, 65600, 17, 150000};
    auto payload = [](std::size_t size, std::size_t i) {
        Bytes b(size);
        // The byte pattern depends on both the offset and the payload index, so a stale byte at
        // the same offset from an earlier payload differs from the expected one.
        for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<uint8_t>(k * 7 + i);
        return b;
    };
    auto [from_half, sender] = spawn_link_writer(std::move(from));
    auto [half, receiver] = spawn_link_writer(std::move(to));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        // The payload is appended to the buffer the link gave back, so any bytes left in that
        // buffer would make the sent payload longer than expected.
        Bytes out = sender->buffers().take();
        const Bytes expected = payload(sizes[i], i);
        out.insert(out.end(), expected.begin(), expected.end());
        ASSERT_TRUE(run(queue_link_message(*sender, std::move(out))));
        auto got = run(session_recv_split(half));
        ASSERT_TRUE(got) << display(got.error());
        EXPECT_TRUE(*got == expected);
        // Giving the buffer back lets the receive side reuse it for the next payload, which has a
        // different size.
        give_back_payload(half, std::move(*got));
    }
}

TEST_F(LinkSplit, ReusedBuffersCarryPayloadsExactly) {
    TestRelay relay;
    auto p = pair_up(relay);
    expect_reused_buffers_carry_payloads_exactly(std::move(p.viewer), std::move(p.host),
                                                 [this](auto body) { return run(std::move(body)); });
}

// ----------------------------------------------------------- direct link --

// A direct link whose other end is a raw socket of the test.
struct LinkDirect : RelayFixture {
    asio::ip::tcp::socket peer{runtime.context()};
    SessionLink link;

    // Connects a loopback socket pair on a free port: one end becomes the link's direct stream,
    // and the other is the peer that the test reads and writes with blocking calls.
    void SetUp() override {
        using asio::ip::tcp;
        tcp::acceptor acceptor(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket mine(runtime.context());
        mine.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        link.direct_stream = FramedStream::start(std::move(mine));
        link.session_id = 5;
    }
    void TearDown() override {
        // Resetting the link closes its stream before the peer socket is closed; close errors are
        // ignored because the peer may have been moved into a link.
        RelayFixture::TearDown();
        link = SessionLink();
        std::error_code ignored;
        peer.close(ignored);
    }
    void peer_write(const Bytes& b) { asio::write(peer, asio::buffer(b)); }
    // Everything the peer receives until the link's side ends.
    Bytes peer_read_all() {
        Bytes all;
        std::error_code ec;
        // Reads until an error occurs; end of file is expected, which means the link's side shut
        // down its sending.
        asio::read(peer, asio::dynamic_buffer(all), ec);
        EXPECT_EQ(ec, asio::error::eof);
        return all;
    }
};

TEST_F(LinkDirect, FramesUpToTheLimit) {
    // A 4-byte big-endian length header followed by MAX_FRAME_LEN body bytes.
    Bytes big(4 + MAX_FRAME_LEN, 0x5A);
    big[0] = 0x01, big[1] = big[2] = big[3] = 0;  // exactly 16777216
    peer_write(big);
    auto got = run(session_recv(link));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), MAX_FRAME_LEN);

    peer_write({0x01, 0x00, 0x00, 0x01});  // 16777217: refused before any body byte
    auto refused = run(session_recv(link));
    ASSERT_FALSE(refused);
    EXPECT_EQ(display(refused.error()), "protocol error: frame too large: 16777217 bytes (max 16777216)");

    // The send side checks the size before writing and reports the same protocol error.
    auto too_big = run(session_send(link, Bytes(MAX_FRAME_LEN + 1)));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().protocol_error(), ProtocolError::frame_too_large(MAX_FRAME_LEN + 1));
}

TEST_F(LinkDirect, ReusedBuffersCarryPayloadsExactly) {
    SessionLink other;
    // The peer socket becomes a second direct link, so both ends use framed streams.
    other.direct_stream = FramedStream::start(std::move(peer));
    other.session_id = 5;
    expect_reused_buffers_carry_payloads_exactly(std::move(other), std::move(link),
                                                 [this](auto body) { return run(std::move(body)); });
}

TEST_F(LinkDirect, PeerClosingIsDisconnected) {
    // Shutting down the peer's sending side gives the link end of file on its next read.
    peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    auto got = run(session_recv(link));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ClientError::Kind::Disconnected);
}

TEST_F(LinkDirect, SplitLinkSendsFramesAndClosesWithoutPairClosed) {
    {
        auto [half, writer] = spawn_link_writer(std::move(link));
        run([](const LinkWriter& w) -> asio::awaitable<void> {
            EXPECT_TRUE(co_await queue_link_message(w, bytes_of("ab")));
            // On a direct link, queue_pair_closed writes nothing, so the peer sees a single frame
            // and then end of file.
            co_await queue_pair_closed(w, "not sent on a direct link");
        }(*writer));
    }
    // The frame is a 4-byte big-endian length of 2 followed by the body.
    EXPECT_EQ(peer_read_all(), (Bytes{0, 0, 0, 2, 'a', 'b'}));
}

TEST_F(LinkDirect, CloseSessionLinkSendsAPlainDisconnect) {
    run(close_session_link(std::move(link), "service shutting down"));
    const Bytes all = peer_read_all();
    ASSERT_GT(all.size(), 4u);
    // Skips the 4-byte length header and decodes the body as a session message.
    auto msg = decode_session_message(std::span(all).subspan(4));
    ASSERT_TRUE(msg);
    EXPECT_EQ(std::get<msg::Disconnect>(*msg).reason, "service shutting down");
}

TEST_F(LinkRelay, CloseSessionLinkSendsPairClosed) {
    TestRelay relay;
    auto p = pair_up(relay);
    run(close_session_link(std::move(p.host), "host session worker unavailable: x"));
    auto got = run(session_recv(p.viewer));
    ASSERT_FALSE(got);
    EXPECT_EQ(display(got.error()), "relay session closed: host session worker unavailable: x");
}

}  // namespace
}  // namespace norva
