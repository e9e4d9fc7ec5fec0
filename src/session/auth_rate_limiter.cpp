/*
 * Enforces lockouts after failed authentications, both per peer and across all peers, with all
 * state guarded by one mutex. rate_limit_record_failure counts failures and sets lock instants.
 * rate_limit_check reports how long a caller must still wait and lifts expired locks lazily.
 * rate_limit_clear forgets a peer and resets the global tally after a success.
 */
#include "session/auth_rate_limiter.hpp"

#include <limits>

namespace norva {

namespace {

// Counters stop at the uint32 maximum instead of wrapping to zero, which would drop them back
// below the limits.
void saturating_increment(uint32_t& n) {
    if (n != std::numeric_limits<uint32_t>::max()) ++n;
}

// A lock is in force while now lies strictly before its instant.
bool in_force(const std::optional<AuthRateLimiter::Instant>& until, AuthRateLimiter::Instant now) {
    return until && now < *until;
}

}  // namespace

// steady_clock never goes backwards, so lock expiry is unaffected by changes to the wall clock.
AuthRateLimiter::AuthRateLimiter() : AuthRateLimiter([] { return std::chrono::steady_clock::now(); }) {}

AuthRateLimiter::AuthRateLimiter(Clock clock) : clock_(std::move(clock)) {}

size_t AuthRateLimiter::tracked_peers() const {
    std::lock_guard g(lock_);
    return peers_.size();
}

std::optional<AuthRateLimiter::Duration> rate_limit_check(AuthRateLimiter& l, PeerId peer) {
    const auto now = l.clock_();
    std::lock_guard g(l.lock_);
    // The global lock is checked first: while it holds, every peer is refused whatever its own
    // count. Once it has expired, the global count restarts from zero.
    if (l.global_locked_until_) {
        if (in_force(l.global_locked_until_, now)) return *l.global_locked_until_ - now;
        l.global_failures_ = 0;
        l.global_locked_until_.reset();
    }
    auto it = l.peers_.find(peer);
    if (it != l.peers_.end() && it->second.locked_until) {
        if (in_force(it->second.locked_until, now)) return *it->second.locked_until - now;
        it->second.failures = 0;
        it->second.locked_until.reset();
    }
    return std::nullopt;
}

void rate_limit_record_failure(AuthRateLimiter& l, PeerId peer) {
    const auto now = l.clock_();
    std::lock_guard g(l.lock_);
    // Only a new peer can grow the map past 1024 entries. Unlocked and expired entries go first,
    // and if locked entries alone still fill the map, it is emptied.
    if (l.peers_.size() >= AuthRateLimiter::MAX_TRACKED_PEERS && !l.peers_.contains(peer)) {
        std::erase_if(l.peers_, [&](const auto& entry) { return !in_force(entry.second.locked_until, now); });
        if (l.peers_.size() >= AuthRateLimiter::MAX_TRACKED_PEERS) l.peers_.clear();
    }
    auto& entry = l.peers_[peer];
    saturating_increment(entry.failures);
    // With the limits of 5 and 15, a peer's fifth failure locks it for 30 seconds, and the
    // fifteenth failure overall locks everyone. Each further recorded failure moves the lock's end
    // to now plus 30 seconds.
    if (entry.failures >= l.per_peer_limit_) entry.locked_until = now + l.lockout_;
    saturating_increment(l.global_failures_);
    if (l.global_failures_ >= l.global_limit_) l.global_locked_until_ = now + l.lockout_;
}

void rate_limit_clear(AuthRateLimiter& l, PeerId peer) {
    std::lock_guard g(l.lock_);
    l.peers_.erase(peer);
    // Success lifts the global count and lock as well, but the entries of other peers remain.
    l.global_failures_ = 0;
    l.global_locked_until_.reset();
}

}  // namespace norva
