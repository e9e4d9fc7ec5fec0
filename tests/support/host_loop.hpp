// What a host loop does with one registration, for tests and benchmarks that
// run a host against a viewer: wait for the viewer, try the direct link (for
// at most `direct_link_limit`), run the session.
#pragma once

#include <asio/awaitable.hpp>

#include "session/direct_link.hpp"
#include "session/host_session.hpp"

namespace norva::test {

inline asio::awaitable<Result<void, SessionError>> host_side(RelayConnection conn, HostAuthSettings auth,
                                                             HostSessionConfig config, DesktopBackend desktop,
                                                             std::shared_ptr<AuthRateLimiter> limiter,
                                                             Identity identity,
                                                             std::shared_ptr<ApprovalHandler> approval,
                                                             SessionFileChannels files,
                                                             std::chrono::milliseconds direct_link_limit =
                                                                 DIRECT_LINK_LIMIT) {
    auto waiting = wait_for_pairing(conn);
    auto ready = co_await std::move(waiting);
    if (!ready) co_return Err{SessionError::transport(std::move(ready).error())};
    SessionLink link = make_session_link(std::move(conn), *ready);
    auto trying = try_direct_link(link, direct_link_limit);
    (void)co_await std::move(trying);
    auto running = host_session_run(std::move(link), std::move(auth), std::move(config), std::move(desktop),
                                    std::move(limiter), std::move(identity), std::move(approval), std::move(files));
    co_return co_await std::move(running);
}

}  // namespace norva::test
