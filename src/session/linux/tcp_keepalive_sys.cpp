/*
 * Linux keep-alive setup: turns SO_KEEPALIVE on, then sets idle time, probe interval and probe
 * count on the native descriptor, in whole seconds.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "session/net_util.hpp"

namespace norva {

bool set_tcp_keepalive(asio::ip::tcp::socket& socket, std::chrono::seconds idle, std::chrono::seconds interval,
                       int probes) {
    const int fd = socket.native_handle();
    const int on = 1;
    const int idle_s = static_cast<int>(idle.count());
    const int interval_s = static_cast<int>(interval.count());
    bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    // Each setting is still tried after an earlier failure; `&& ok` keeps any failure in the
    // result.
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) == 0 && ok;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) == 0 && ok;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 && ok;
    return ok;
}

}  // namespace norva
