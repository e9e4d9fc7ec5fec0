#include "runtime/cpus.hpp"

#include <gtest/gtest.h>

#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace norva::rt {
namespace {

#ifdef __linux__
// Pools follow the affinity mask, not the machine: a process allowed on one
// CPU of many gets one thread per pool (within the pool's bounds).
TEST(UsableCpus, FollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    const int all = CPU_COUNT(&saved);
    EXPECT_EQ(usable_cpus(), static_cast<std::size_t>(all));

    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::size_t limited = usable_cpus();
    const std::size_t pool = cpu_pool_threads(8);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);

    EXPECT_EQ(limited, 1u);
    EXPECT_EQ(pool, 1u);
}
#endif

TEST(UsableCpus, PoolSizeStaysWithinItsBounds) {
    const std::size_t n = usable_cpus();
    EXPECT_GE(n, 1u);
    EXPECT_EQ(cpu_pool_threads(1), 1u);
    EXPECT_EQ(cpu_pool_threads(1024), n);
}

}  // namespace
}  // namespace norva::rt
