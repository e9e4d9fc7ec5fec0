// TCP helpers of the relay and direct-link connections: socket tuning and
// conversions between Asio endpoints and protocol socket addresses.
#pragma once

#include <chrono>
#include <cstddef>

#include <asio/ip/tcp.hpp>

#include "proto/socket_addr.hpp"

namespace norva {

// Keep-alive probing of relay and direct-link connections: a peer that has
// vanished without closing (a sleeping laptop, a pulled cable) is noticed
// after about 30 s instead of never, so a host waiting for a pairing does
// not stay "connected" on a dead connection.
inline constexpr std::chrono::seconds TCP_KEEPALIVE_IDLE{15};
inline constexpr std::chrono::seconds TCP_KEEPALIVE_INTERVAL{5};
inline constexpr int TCP_KEEPALIVE_PROBES = 3;

// Turns TCP keep-alive on with the given idle time, probe interval and
// number of unanswered probes after which the connection is dropped. Best
// effort: false when the system refused a setting (the connection works all
// the same, with the system's own keep-alive timing or none). Implemented
// per system (linux/, win32/).
bool set_tcp_keepalive(asio::ip::tcp::socket& socket, std::chrono::seconds idle, std::chrono::seconds interval,
                       int probes);

// Bytes a relay or direct-link socket may hold that TCP has not sent yet.
// Kept small so that a slow link fills the sender's own queue within a frame
// or two: the pacer then merges frames instead of the system buffering
// seconds of stale pictures.
inline constexpr std::size_t TCP_UNSENT_LIMIT = 16 * 1024;

// Limits the bytes the system holds unsent on the socket to about `bytes`
// (Linux: TCP_NOTSENT_LOWAT; Windows: a send buffer of the ideal send
// backlog). Best effort: false when the system refused. Implemented per
// system (linux/, win32/).
bool set_tcp_unsent_limit(asio::ip::tcp::socket& socket, std::size_t bytes);

// Nagle's algorithm off, keep-alive on with the timings above and the unsent
// bytes limited to TCP_UNSENT_LIMIT; failures are ignored.
void tune_tcp_socket(asio::ip::tcp::socket& socket);

SocketAddr socket_addr_from_endpoint(const asio::ip::tcp::endpoint& ep);
// IPv6 with flow information and scope identifier 0.
asio::ip::tcp::endpoint endpoint_from_socket_addr(const SocketAddr& addr);

}  // namespace norva
