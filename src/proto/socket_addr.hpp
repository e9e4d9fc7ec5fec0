// An IPv4 or IPv6 socket address as the relay protocol carries it (no IPv6
// flow information or scope identifier).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/wire.hpp"

namespace norva {

struct SocketAddr {
    enum class Family : uint8_t { V4, V6 };

    Family family = Family::V4;
    // Address bytes in network order; an IPv4 address uses the first four.
    std::array<uint8_t, 16> addr{};
    uint16_t port = 0;

    static SocketAddr v4(std::array<uint8_t, 4> a, uint16_t port);
    static SocketAddr v6(std::array<uint8_t, 16> a, uint16_t port);

    bool is_v4() const { return family == Family::V4; }
    // "192.168.1.20:40123" or "[fe80::1]:40123".
    std::string to_string() const;
    // The address without the port ("192.168.1.20", "fe80::1").
    std::string ip_string() const;

    bool operator==(const SocketAddr& o) const {
        return family == o.family && port == o.port &&
               (is_v4() ? std::equal(addr.begin(), addr.begin() + 4, o.addr.begin()) : addr == o.addr);
    }
};

// The most addresses an address list may hold.
inline constexpr uint64_t MAX_SOCKET_ADDRS = 64;

namespace wire {
template <>
struct SequenceLimit<SocketAddr> {
    static constexpr uint64_t value = MAX_SOCKET_ADDRS;
};

template <>
struct Codec<SocketAddr> {
    static void encode(Writer& w, const SocketAddr& a) {
        w.varint(a.is_v4() ? 0 : 1);
        w.raw(a.addr.data(), a.is_v4() ? 4 : 16);
        w.varint(a.port);
    }
    static void decode(Reader& r, SocketAddr& a) {
        auto tag = r.varint<32>();
        if (!r.ok()) return;
        if (tag > 1) {
            r.fail(REASON_VARIANT);
            return;
        }
        a = SocketAddr{};
        a.family = tag == 0 ? SocketAddr::Family::V4 : SocketAddr::Family::V6;
        size_t n = tag == 0 ? 4 : 16;
        if (const uint8_t* p = r.take(n)) std::copy(p, p + n, a.addr.begin());
        if (r.ok()) a.port = static_cast<uint16_t>(r.varint<16>());
    }
    static void debug(std::string& out, const SocketAddr& a) { out += a.to_string(); }
};
}  // namespace wire

}  // namespace norva
