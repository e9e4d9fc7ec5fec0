// The failed-attempt limiter of the host: failed authentications are counted
// per viewer and for all viewers together, and too many of them lock the
// viewer (or everyone) out for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "proto/peer_id.hpp"

namespace norva {

class AuthRateLimiter {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    // A monotonic clock; tests pass a fake one.
    using Clock = std::function<Instant()>;

    static constexpr std::chrono::seconds LOCKOUT{30};
    static constexpr uint32_t PER_PEER_LIMIT = 5;
    static constexpr uint32_t GLOBAL_LIMIT = 15;
    static constexpr size_t MAX_TRACKED_PEERS = 1024;

    AuthRateLimiter();
    explicit AuthRateLimiter(Clock clock);
    AuthRateLimiter(const AuthRateLimiter&) = delete;
    AuthRateLimiter& operator=(const AuthRateLimiter&) = delete;

    // The remaining lockout when the viewer must be refused now; nothing when
    // it may try. An expired lock is lifted here and its counter reset.
    friend std::optional<Duration> rate_limit_check(AuthRateLimiter& limiter, PeerId peer);
    // Counts one refused authentication of the viewer.
    friend void rate_limit_record_failure(AuthRateLimiter& limiter, PeerId peer);
    // After a successful authentication: forgets the viewer and lifts the
    // global count and lock.
    friend void rate_limit_clear(AuthRateLimiter& limiter, PeerId peer);

    // Entries currently tracked (for tests and diagnostics).
    size_t tracked_peers() const;

private:
    struct PeerFailures {
        std::optional<Instant> locked_until;
        uint32_t failures = 0;
    };

    const Clock clock_;
    const Duration lockout_ = LOCKOUT;
    const uint32_t per_peer_limit_ = PER_PEER_LIMIT;
    const uint32_t global_limit_ = GLOBAL_LIMIT;

    mutable std::mutex lock_;
    std::optional<Instant> global_locked_until_;
    std::unordered_map<PeerId, PeerFailures> peers_;
    uint32_t global_failures_ = 0;
};

std::optional<AuthRateLimiter::Duration> rate_limit_check(AuthRateLimiter& limiter, PeerId peer);
void rate_limit_record_failure(AuthRateLimiter& limiter, PeerId peer);
void rate_limit_clear(AuthRateLimiter& limiter, PeerId peer);

}  // namespace norva
