#include <gtest/gtest.h>

#include <chrono>

#include "session/auth_rate_limiter.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using Duration = AuthRateLimiter::Duration;

class RateLimit : public ::testing::Test {
protected:
    AuthRateLimiter::Instant now{std::chrono::hours(1000)};
    AuthRateLimiter limiter{[this] { return now; }};

    void fail(uint32_t peer, int times = 1) {
        for (int i = 0; i < times; ++i) rate_limit_record_failure(limiter, PeerId{peer});
    }
    std::optional<Duration> check(uint32_t peer) { return rate_limit_check(limiter, PeerId{peer}); }
};

constexpr uint32_t A = 111111111, B = 222222222, C = 333333333;

TEST_F(RateLimit, FifthFailureLocksThePeerForThirtySeconds) {
    fail(A, 4);
    EXPECT_EQ(check(A), std::nullopt);
    fail(A);
    EXPECT_EQ(check(A), Duration(30s));
    EXPECT_EQ(check(B), std::nullopt);

    now += 29s + 600ms;
    EXPECT_EQ(check(A), Duration(400ms));
    now += 400ms;  // a lock whose instant equals now is no longer in force
    EXPECT_EQ(check(A), std::nullopt);

    // The expiry reset the count: four more failures before the next lock.
    fail(A, 4);
    EXPECT_EQ(check(A), std::nullopt);
    fail(A);
    EXPECT_EQ(check(A), Duration(30s));
}

TEST_F(RateLimit, LaterFailuresAtTheLimitRestartTheLock) {
    fail(A, 5);
    now += 10s;
    fail(A);
    EXPECT_EQ(check(A), Duration(30s));
}

TEST_F(RateLimit, FailuresWithoutALockNeverExpire) {
    fail(A, 3);
    now += 1h;
    EXPECT_EQ(check(A), std::nullopt);
    fail(A, 2);
    EXPECT_EQ(check(A), Duration(30s));
}

TEST_F(RateLimit, FifteenFailuresOfAllPeersLockEveryone) {
    for (uint32_t p = 1; p <= 5; ++p) fail(p, 3);  // none reaches five
    EXPECT_EQ(check(C), Duration(30s));
    now += 12s;
    EXPECT_EQ(check(1), Duration(18s));
    now += 18s;
    EXPECT_EQ(check(C), std::nullopt);

    // The global count restarted at 0; the peers keep theirs.
    for (uint32_t p = 6; p <= 12; ++p) fail(p, 2);
    EXPECT_EQ(check(C), std::nullopt);
    fail(1, 1);
    EXPECT_EQ(check(C), Duration(30s));
}

TEST_F(RateLimit, SuccessForgetsThePeerAndTheGlobalCount) {
    fail(A, 3);
    fail(B, 4);
    fail(C, 2);
    rate_limit_clear(limiter, PeerId{A});
    EXPECT_EQ(limiter.tracked_peers(), 2u);
    // The global count is 0 again: 14 more failures do not lock everyone.
    for (uint32_t p = 1; p <= 7; ++p) fail(p, 2);
    EXPECT_EQ(check(A), std::nullopt);
    // B kept its four: one more locks it.
    fail(B);
    EXPECT_EQ(check(B), Duration(30s));
    EXPECT_EQ(check(A), Duration(30s));  // the 15th failure locked everyone

    // A success lifts a global lock in force, but not another peer's own lock.
    rate_limit_clear(limiter, PeerId{C});
    EXPECT_EQ(check(A), std::nullopt);
    EXPECT_EQ(check(B), Duration(30s));
    // A starts from nothing: four failures do not lock it.
    fail(A, 4);
    EXPECT_EQ(check(A), std::nullopt);
}

TEST_F(RateLimit, FullMapIsPrunedForANewPeer) {
    // 1024 unlocked entries: a new peer's failure empties them all.
    for (uint32_t p = 0; p < 1024; ++p) {
        fail(1000 + p);
        rate_limit_clear(limiter, PeerId{999});  // keep the global count low
    }
    ASSERT_EQ(limiter.tracked_peers(), 1024u);
    fail(1000);  // a peer already there: only its entry changes
    EXPECT_EQ(limiter.tracked_peers(), 1024u);
    fail(A);
    EXPECT_EQ(limiter.tracked_peers(), 1u);
    fail(A, 3);
    EXPECT_EQ(check(A), std::nullopt);  // A's count started at 1
    fail(A);
    EXPECT_NE(check(A), std::nullopt);
}

TEST_F(RateLimit, FullMapOfLockedPeersIsForgotten) {
    for (uint32_t p = 0; p < 1024; ++p) {
        fail(1000 + p, 5);
        rate_limit_clear(limiter, PeerId{999});
    }
    ASSERT_EQ(check(1000), Duration(30s));
    fail(B);
    EXPECT_EQ(limiter.tracked_peers(), 1u);
    EXPECT_EQ(check(1000), std::nullopt);
    EXPECT_EQ(check(2023), std::nullopt);
}

TEST(RateLimitClock, RealClockIsMonotonicAndUsable) {
    AuthRateLimiter limiter;
    for (int i = 0; i < 5; ++i) rate_limit_record_failure(limiter, PeerId{A});
    auto left = rate_limit_check(limiter, PeerId{A});
    ASSERT_TRUE(left);
    EXPECT_GT(*left, Duration(29s));
    EXPECT_LE(*left, Duration(30s));
}

}  // namespace
}  // namespace norva
