#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include "session/net_util.hpp"

// Per-socket keep-alive options of Windows 10 1709 and later; older SDK
// headers do not name them.
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif

namespace norva {

bool set_tcp_keepalive(asio::ip::tcp::socket& socket, std::chrono::seconds idle, std::chrono::seconds interval,
                       int probes) {
    const SOCKET s = socket.native_handle();
    const BOOL on = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) != 0) return false;

    const DWORD idle_s = static_cast<DWORD>(idle.count());
    const DWORD interval_s = static_cast<DWORD>(interval.count());
    const DWORD count = static_cast<DWORD>(probes);
    const bool per_option =
        setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<const char*>(&idle_s), sizeof idle_s) == 0 &&
        setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, reinterpret_cast<const char*>(&interval_s), sizeof interval_s) ==
            0 &&
        setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count) == 0;
    if (per_option) return true;

    // Older systems: idle time and interval in one call; the probe count
    // stays the system's (10).
    tcp_keepalive vals{};
    vals.onoff = 1;
    vals.keepalivetime = static_cast<ULONG>(idle_s * 1000);
    vals.keepaliveinterval = static_cast<ULONG>(interval_s * 1000);
    DWORD returned = 0;
    return WSAIoctl(s, SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr, nullptr) == 0;
}

}  // namespace norva
