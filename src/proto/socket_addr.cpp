/*
 * Builds SocketAddr values and formats them as text. IPv4 is formatted by hand from the first four
 * bytes, and IPv6 goes through asio's address_v6. to_string brackets IPv6 so the colon before the
 * port stays unambiguous.
 */
#include "proto/socket_addr.hpp"

#include <algorithm>

#include <asio/ip/address.hpp>

#include <fmt/format.h>

namespace norva {

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> a, uint16_t port) {
    SocketAddr s;
    s.family = Family::V4;
    // Only the first four bytes are written; the other twelve stay zero from the default.
    std::copy(a.begin(), a.end(), s.addr.begin());
    s.port = port;
    return s;
}

SocketAddr SocketAddr::v6(std::array<uint8_t, 16> a, uint16_t port) {
    SocketAddr s;
    s.family = Family::V6;
    s.addr = a;
    s.port = port;
    return s;
}

std::string SocketAddr::ip_string() const {
    if (is_v4()) return fmt::format("{}.{}.{}.{}", addr[0], addr[1], addr[2], addr[3]);
    asio::ip::address_v6::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    return asio::ip::address_v6(b).to_string();
}

std::string SocketAddr::to_string() const {
    if (is_v4()) return fmt::format("{}:{}", ip_string(), port);
    return fmt::format("[{}]:{}", ip_string(), port);
}

}  // namespace norva
