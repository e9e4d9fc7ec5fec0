#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "session/net_util.hpp"

// The ideal-send-backlog query of Windows Vista and later; older SDK headers
// do not name it.
#ifndef SIO_IDEAL_SEND_BACKLOG_QUERY
#define SIO_IDEAL_SEND_BACKLOG_QUERY _IOR('t', 123, ULONG)
#endif

namespace norva {

// Windows has no limit on unsent bytes alone, so the whole send buffer is
// bounded instead: to the backlog the system finds ideal for the
// connection's bandwidth and delay when that is larger (a fast link stays
// busy), else to four times `bytes` (unsent and unacknowledged bytes share
// the buffer).
bool set_tcp_unsent_limit(asio::ip::tcp::socket& socket, std::size_t bytes) {
    const SOCKET s = socket.native_handle();
    ULONG ideal = 0;
    DWORD returned = 0;
    const bool known =
        WSAIoctl(s, SIO_IDEAL_SEND_BACKLOG_QUERY, nullptr, 0, &ideal, sizeof ideal, &returned, nullptr, nullptr) == 0;
    const std::size_t buffer = std::max<std::size_t>(known ? ideal : 0, 4 * bytes);
    const int size = static_cast<int>(std::min<std::size_t>(buffer, 1u << 24));
    return setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size) == 0;
}

}  // namespace norva
