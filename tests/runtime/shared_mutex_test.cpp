#include "runtime/shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

namespace rt = norva::rt;

TEST(RuntimeSharedMutex, ReadersShareAndAWriterExcludesEveryone) {
    rt::SharedMutex mu;
    {
        std::shared_lock a(mu);
        std::shared_lock b(mu, std::try_to_lock);
        EXPECT_TRUE(b.owns_lock()) << "readers share";
        EXPECT_FALSE(mu.try_lock()) << "a writer waits for the readers";
    }
    {
        std::unique_lock w(mu);
        EXPECT_FALSE(mu.try_lock_shared());
        EXPECT_FALSE(mu.try_lock());
    }
    EXPECT_TRUE(mu.try_lock_shared());
    mu.unlock_shared();

    // A writer waiting for a reader holds back new readers.
    mu.lock_shared();
    std::thread writer([&] { std::unique_lock w(mu); });
    while (mu.try_lock_shared()) mu.unlock_shared();  // until the writer waits
    mu.unlock_shared();
    writer.join();
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
}

// Locks used for the first time by two threads at once (as a session's
// tasks do when it starts) exclude each other from the first use on. The
// threads start each round together, spinning; each round is short, since
// every wait for a lock taken by the other thread costs a trip through the
// Wine server, which busy cores make slow.
TEST(RuntimeSharedMutex, ExcludesFromTheFirstUseOnByTwoThreadsAtOnce) {
    constexpr int rounds = 300;
    constexpr int uses = 4;  // the first, and a few after it
    std::vector<rt::SharedMutex> locks(rounds);
    std::atomic<int> go{-1};
    std::atomic<int> done{0};
    std::atomic<int> readers{0};
    std::atomic<bool> writing{false};
    std::atomic<int> overlaps{0};
    auto user = [&](bool writer) {
        for (int i = 0; i < rounds; ++i) {
            while (go.load() < i) std::this_thread::yield();
            for (int k = 0; k < uses; ++k) {
                if (writer) {
                    std::unique_lock w(locks[i]);
                    if (writing.exchange(true) || readers.load() > 0) ++overlaps;
                    std::this_thread::yield();
                    writing.store(false);
                } else {
                    std::shared_lock r(locks[i]);
                    ++readers;
                    if (writing.load()) ++overlaps;
                    std::this_thread::yield();
                    --readers;
                }
            }
            ++done;
        }
    };
    std::thread a(user, true);
    std::thread b(user, false);
    for (int i = 0; i < rounds; ++i) {
        go.store(i);
        while (done.load() < 2 * (i + 1)) std::this_thread::yield();
    }
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
