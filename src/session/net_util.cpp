/*
 * Portable side of the TCP helpers: applies socket tuning through the per-system setters and
 * converts between Asio endpoints and protocol socket addresses by copying raw address bytes.
 */
#include "session/net_util.hpp"

#include <algorithm>

namespace norva {

void tune_tcp_socket(asio::ip::tcp::socket& socket) {
    // Errors land in `ignored`, so a refused option neither throws nor skips the later settings.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    (void)set_tcp_keepalive(socket, TCP_KEEPALIVE_IDLE, TCP_KEEPALIVE_INTERVAL, TCP_KEEPALIVE_PROBES);
    (void)set_tcp_unsent_limit(socket, TCP_UNSENT_LIMIT);
}

SocketAddr socket_addr_from_endpoint(const asio::ip::tcp::endpoint& ep) {
    const auto ip = ep.address();
    if (ip.is_v4()) return SocketAddr::v4(ip.to_v4().to_bytes(), ep.port());
    return SocketAddr::v6(ip.to_v6().to_bytes(), ep.port());
}

asio::ip::tcp::endpoint endpoint_from_socket_addr(const SocketAddr& addr) {
    if (addr.is_v4()) {
        asio::ip::address_v4::bytes_type b;
        // An IPv4 address occupies only the first four bytes of `addr`.
        std::copy(addr.addr.begin(), addr.addr.begin() + 4, b.begin());
        return {asio::ip::address_v4(b), addr.port};
    }
    asio::ip::address_v6::bytes_type b;
    std::copy(addr.addr.begin(), addr.addr.end(), b.begin());
    return {asio::ip::address_v6(b), addr.port};
}

}  // namespace norva
