// Test hook: makes the system random source fail.
#pragma once

namespace norva {

// While at least one guard is alive, os_random fails on every thread (the code
// under test may draw on worker threads). Guards nest.
class ScopedRandomFailure {
public:
    ScopedRandomFailure() noexcept;
    ~ScopedRandomFailure();
    ScopedRandomFailure(const ScopedRandomFailure&) = delete;
    ScopedRandomFailure& operator=(const ScopedRandomFailure&) = delete;
};

}  // namespace norva
