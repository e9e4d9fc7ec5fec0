// os_random backend: getrandom(2).
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "proto/sys/os_random_sys.hpp"

namespace norva::sys {

bool os_random_fill(std::span<uint8_t> out) noexcept {
    // getrandom returns at most 32 MiB - 1 per call and may return fewer
    // bytes when a signal arrives, so keep asking until the buffer is full.
    constexpr size_t max_per_call = 33554431;
    uint8_t* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        const ssize_t n = ::getrandom(p, std::min(left, max_per_call), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string_view os_random_source() noexcept { return "getrandom"; }

}  // namespace norva::sys
