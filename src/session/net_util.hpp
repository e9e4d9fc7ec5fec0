// TCP helpers of the relay and direct-link connections: socket tuning and
// conversions between Asio endpoints and protocol socket addresses.
#pragma once

#include <chrono>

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

// Nagle's algorithm off and keep-alive on with the timings above; failures
// are ignored.
void tune_tcp_socket(asio::ip::tcp::socket& socket);

SocketAddr socket_addr_from_endpoint(const asio::ip::tcp::endpoint& ep);
// IPv6 with flow information and scope identifier 0.
asio::ip::tcp::endpoint endpoint_from_socket_addr(const SocketAddr& addr);

}  // namespace norva
