/*
 * Routes every random draw through a process-wide counter of forced failures, checked before the
 * platform fill; ScopedRandomFailure guards raise and lower it.
 */
#include "proto/os_random.hpp"

#include <atomic>

#include "proto/os_random_testing.hpp"
#include "proto/sys/os_random_sys.hpp"

namespace norva {

namespace {
std::atomic<int> g_forced_failures{0};
}  // namespace

bool os_random(std::span<uint8_t> out) noexcept {
    // The forced failure is checked before the empty-buffer case, so under a guard even an empty
    // request fails.
    if (g_forced_failures.load(std::memory_order_acquire) > 0) return false;
    if (out.empty()) return true;
    return sys::os_random_fill(out);
}

std::string_view os_random_source() noexcept { return sys::os_random_source(); }

ScopedRandomFailure::ScopedRandomFailure() noexcept {
    g_forced_failures.fetch_add(1, std::memory_order_acq_rel);
}

ScopedRandomFailure::~ScopedRandomFailure() {
    g_forced_failures.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace norva
