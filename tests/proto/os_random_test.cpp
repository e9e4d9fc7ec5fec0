/*
 * Tests the system random source. Two 32-byte draws must be filled and must differ, and an empty
 * buffer must succeed. The reported backend name must match the platform, and a buffer too big for
 * one getrandom call must be filled to its end. A ScopedRandomFailure guard must make draws fail
 * on every thread until the last nested guard ends.
 */
#include "proto/os_random.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "proto/crypto_oracle.hpp"
#include "proto/os_random_testing.hpp"

namespace norva {
namespace {

using test::all_zero;

TEST(OsRandom, FillsAndDrawsDiffer) {
    std::array<uint8_t, 32> a{}, b{};
    ASSERT_TRUE(os_random(a));
    ASSERT_TRUE(os_random(b));
    EXPECT_FALSE(all_zero(a));
    // Two independent 32-byte draws match only with chance 2^-256, so equality would mean the
    // source repeats.
    EXPECT_NE(a, b);
    // An empty span has nothing to fill and must still report success.
    EXPECT_TRUE(os_random(std::span<uint8_t>{}));

    const std::string_view source = os_random_source();
    ::testing::Test::RecordProperty("os_random_source", std::string(source));
    std::cout << "[     NOTE ] system random source: " << source << std::endl;
#ifdef _WIN32
    EXPECT_THAT(source, ::testing::AnyOf("ProcessPrng", "BCryptGenRandom"));
#else
    EXPECT_EQ(source, "getrandom");
#endif
}

// Larger than one getrandom call can return (32 MiB - 1), so the tail is only
// filled when the backend loops over partial results.
TEST(OsRandom, LargeBufferIsFilledToTheEnd) {
    std::vector<uint8_t> buf(33554432 + 4096, 0);
    ASSERT_TRUE(os_random(buf));
    EXPECT_FALSE(all_zero(std::span(buf).first(4096)));
    EXPECT_FALSE(all_zero(std::span(buf).last(4096)));
}

TEST(OsRandom, ScopedFailureFailsOnEveryThreadUntilReleased) {
    std::array<uint8_t, 16> buf{};
    {
        ScopedRandomFailure outer;
        {
            ScopedRandomFailure inner;
            EXPECT_FALSE(os_random(buf));
        }
        // Only the inner guard has ended, so the outer one keeps draws failing.
        EXPECT_FALSE(os_random(buf)) << "guards nest";
        bool other_thread_ok = true;
        // The draw runs on a new thread, so the guard's effect is not limited to the thread that
        // made it.
        std::thread([&] { other_thread_ok = os_random(buf); }).join();
        EXPECT_FALSE(other_thread_ok);
    }
    EXPECT_TRUE(os_random(buf));
}

}  // namespace
}  // namespace norva
