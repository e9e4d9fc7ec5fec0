// os_random backend: ProcessPrng from bcryptprimitives.dll when the system has
// it (Windows 10 and later), else BCryptGenRandom with the system RNG.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstddef>

#include "proto/sys/os_random_sys.hpp"

namespace norva::sys {

namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFn load_process_prng() noexcept {
    // Only from System32, so a DLL planted beside the executable is never used.
    // The module stays loaded for the life of the process.
    HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return nullptr;
    FARPROC proc = ::GetProcAddress(module, "ProcessPrng");
    if (proc == nullptr) return nullptr;
    return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void (*)()>(proc));
}

ProcessPrngFn process_prng() noexcept {
    static const ProcessPrngFn fn = load_process_prng();
    return fn;
}

bool bcrypt_fill(uint8_t* p, size_t left) noexcept {
    while (left > 0) {
        const ULONG n = static_cast<ULONG>(std::min<size_t>(left, ULONG_MAX));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) return false;
        p += n;
        left -= n;
    }
    return true;
}

}  // namespace

bool os_random_fill(std::span<uint8_t> out) noexcept {
    if (ProcessPrngFn fn = process_prng()) return fn(out.data(), out.size()) != FALSE;
    return bcrypt_fill(out.data(), out.size());
}

std::string_view os_random_source() noexcept {
    return process_prng() != nullptr ? "ProcessPrng" : "BCryptGenRandom";
}

}  // namespace norva::sys
