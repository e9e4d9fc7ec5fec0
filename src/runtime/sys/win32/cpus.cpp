#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "runtime/cpus.hpp"

namespace norva::rt {

std::size_t usable_cpus() noexcept {
    std::size_t n = 0;
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        n = static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process_mask)));
    }
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    // A job with a hard CPU-rate cap (in 1/100 of a percent of the machine)
    // gets no more than its share of the machine's processors.
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr) &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) != 0 &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) != 0) {
        const std::size_t machine = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        const std::size_t share = (machine * rate.CpuRate + 9999) / 10000;
        n = std::min(n, std::max<std::size_t>(1, share));
    }
    return n;
}

std::size_t cpu_pool_threads(std::size_t most) noexcept { return std::clamp<std::size_t>(usable_cpus(), 1, most); }

}  // namespace norva::rt
