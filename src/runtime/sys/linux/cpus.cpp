/*
 * Counts the CPUs this process may run on, from its affinity mask or else the hardware thread
 * count, and caps pool sizes by that count.
 */
#include <sched.h>

#include <algorithm>
#include <thread>

#include "runtime/cpus.hpp"

namespace norva::rt {

std::size_t usable_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    // hardware_concurrency() may report 0, so max keeps the result at least 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

// With 8 usable CPUs and most = 4, this gives 4.
std::size_t cpu_pool_threads(std::size_t most) noexcept { return std::clamp<std::size_t>(usable_cpus(), 1, most); }

}  // namespace norva::rt
