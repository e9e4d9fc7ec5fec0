/*
 * Tries to replace the relay with a direct TCP link between the two peers. The listening side
 * binds a system-chosen port on its relay connection's local IP and announces it in a
 * DirectLanHint. The connecting side reads relay frames until that hint arrives, answering pings
 * on the way, then tries each announced address. Both sides then exchange the same 16-byte hello.
 * try_direct_link bounds the whole attempt with rt::within and, on success, starts a FramedStream
 * on the socket as link.direct_stream.
 */
#include "session/direct_link.hpp"

#include <variant>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proto/overloaded.hpp"
#include "session/net_util.hpp"
#include "proto/secret.hpp"
#include "runtime/time_limit.hpp"

namespace norva {

namespace {

using asio::ip::tcp;

asio::awaitable<std::optional<tcp::socket>> listen_for_peer(FramedStream& relay, uint64_t session_id,
                                                            asio::ip::address local_ip) {
    auto ex = co_await asio::this_coro::executor;
    std::error_code ec;
    tcp::acceptor acceptor(ex);
    // Port 0 lets the system choose a free port; local_endpoint reads the chosen port back so the
    // hint can announce it.
    const tcp::endpoint bind_to(local_ip, 0);
    acceptor.open(bind_to.protocol(), ec);
    if (!ec) acceptor.bind(bind_to, ec);
    if (!ec) acceptor.listen(128, ec);
    // Any failure to open, bind or listen ends the attempt quietly, and the session stays on the
    // relay.
    if (ec) co_return std::nullopt;
    const auto listening = acceptor.local_endpoint(ec);
    if (ec) co_return std::nullopt;

    // The hint carries one address: the relay connection's local IP with the port just chosen.
    const RelayMessage hint = relay::DirectLanHint{session_id, {socket_addr_from_endpoint(listening)}};
    if (!co_await write_relay_message(relay, hint)) co_return std::nullopt;

    tcp::socket peer(ex);
    // Only this single connection is accepted; the acceptor is closed when the coroutine returns.
    co_await acceptor.async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    tune_tcp_socket(peer);
    // One accept only: a wrong hello ends the attempt.
    if (!co_await lan_hello(peer, session_id)) co_return std::nullopt;
    co_return std::move(peer);
}

asio::awaitable<std::optional<tcp::socket>> connect_to_peer(FramedStream& relay, uint64_t session_id) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<SocketAddr> addrs;
    // Reads relay frames one at a time until a hint for this session arrives; a failed read or an
    // undecodable frame ends the attempt.
    for (bool waiting = true; waiting;) {
        auto frame = co_await relay.recv();
        if (!frame) co_return std::nullopt;
        auto msg = decode_relay_message(*frame);
        if (!msg) co_return std::nullopt;
        // drop covers hints for another session and every message other than a hint, a ping or
        // PairClosed; such a frame is discarded and reading goes on.
        enum class Step { hint, pong, closed, drop };
        std::optional<uint64_t> ping_ts;
        const Step step = std::visit(Overloaded{
                                         [&](relay::DirectLanHint& hint) {
                                             if (hint.session_id != session_id) return Step::drop;
                                             addrs = std::move(hint.addrs);
                                             return Step::hint;
                                         },
                                         [&](const relay::Ping& ping) {
                                             ping_ts = ping.timestamp_ms;
                                             return Step::pong;
                                         },
                                         [](const relay::PairClosed&) { return Step::closed; },
                                         [](const auto&) { return Step::drop; },  // anything else
                                     },
                                     *msg);
        if (step == Step::hint) {
            waiting = false;
        } else if (step == Step::pong) {
            // The Pong echoes the ping's timestamp; whether the write succeeds is ignored, and
            // waiting continues either way.
            const RelayMessage pong = relay::Pong{*ping_ts};
            (void)co_await write_relay_message(relay, pong);
        } else if (step == Step::closed) {
            // The pairing is over; leave the notice for the session's receive.
            relay.unget(std::move(*frame));
            co_return std::nullopt;
        }
    }
    // Addresses are tried in the order the hint lists them. A refused connect or a failed hello
    // moves on to the next address, and the socket of a failed try closes as it goes out of scope.
    for (const auto& addr : addrs) {
        tcp::socket peer(ex);
        std::error_code ec;
        co_await peer.async_connect(endpoint_from_socket_addr(addr), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) continue;
        tune_tcp_socket(peer);
        if (co_await lan_hello(peer, session_id)) co_return std::move(peer);
    }
    co_return std::nullopt;
}

}  // namespace

LanHello lan_hello_bytes(uint64_t session_id) {
    LanHello hello{};
    std::copy(LAN_HELLO_TAG.begin(), LAN_HELLO_TAG.end(), hello.begin());
    // The most significant byte comes first: session_id 0x0102030405060708 fills bytes 8 to 15
    // with 01 02 03 04 05 06 07 08.
    for (int i = 0; i < 8; ++i) hello[8 + i] = static_cast<uint8_t>(session_id >> (56 - 8 * i));
    return hello;
}

asio::awaitable<bool> lan_hello(tcp::socket& socket, uint64_t session_id) {
    const LanHello mine = lan_hello_bytes(session_id);
    LanHello theirs{};
    std::error_code ec;
    // Both sides write first; 16 bytes fit in any socket buffer.
    co_await asio::async_write(socket, asio::buffer(mine), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    co_await asio::async_read(socket, asio::buffer(theirs), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // Both peers send identical bytes, so a peer with another session ID, or anything that is not
    // this protocol, fails here.
    co_return ct_equal(mine, theirs);
}

asio::awaitable<std::optional<tcp::socket>> negotiate_direct_link(FramedStream& relay, uint64_t session_id,
                                                                  bool is_initiator, asio::ip::address local_ip) {
    // The initiator connects and the other side listens, so exactly one side sends the hint.
    if (is_initiator) return connect_to_peer(relay, session_id);
    return listen_for_peer(relay, session_id, std::move(local_ip));
}

asio::awaitable<bool> try_direct_link(SessionLink& link, std::chrono::milliseconds limit) {
    // Without a local address there is no IP to listen on, so no attempt is made.
    if (!link.local_addr) co_return false;
    const asio::ip::address local_ip = endpoint_from_socket_addr(*link.local_addr).address();

    // The race below only ever throws away the attempt itself: relay frames
    // are taken from and handed to the connection's own reader and writer
    // whole, so the deadline cannot cut one, and a socket the attempt holds
    // when the deadline wins is closed with it.
    auto negotiating = negotiate_direct_link(*link.relay_stream, link.session_id, link.is_initiator, local_ip);
    auto racing = rt::within(limit, std::move(negotiating));
    auto attempt = co_await std::move(racing);
    // False when the time limit won or when the negotiation returned no socket; in both cases the
    // link stays on the relay.
    if (!attempt || !*attempt) co_return false;
    // From here the link carries a direct stream; link.relay_stream itself is left untouched.
    link.direct_stream = FramedStream::start(std::move(**attempt));
    co_return true;
}

}  // namespace norva
