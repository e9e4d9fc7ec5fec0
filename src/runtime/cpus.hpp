// How many CPUs this process may run on, for sizing thread pools.
#pragma once

#include <cstddef>

namespace norva::rt {

// The CPUs the process may use: on Linux its affinity mask; on Windows its
// processor affinity, lowered by a hard CPU-rate limit of its job. Falls back
// to the machine's hardware threads, and never gives less than 1.
std::size_t usable_cpus() noexcept;

// Threads for a pool of CPU-bound work: usable_cpus() within [1, `most`].
std::size_t cpu_pool_threads(std::size_t most) noexcept;

}  // namespace norva::rt
