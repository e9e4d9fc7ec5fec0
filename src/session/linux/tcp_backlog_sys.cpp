/*
 * Linux unsent-bytes limit: sets TCP_NOTSENT_LOWAT on the native descriptor and reports whether
 * setsockopt accepted it.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "session/net_util.hpp"

namespace norva {

bool set_tcp_unsent_limit(asio::ip::tcp::socket& socket, std::size_t bytes) {
    const int limit = static_cast<int>(bytes);
    return setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit) == 0;
}

}  // namespace norva
