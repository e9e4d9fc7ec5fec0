#include "proto/secret.hpp"

#include <cstdint>

#include <sodium/core.h>
#include <sodium/randombytes.h>

#include "proto/sys/os_random_sys.hpp"

namespace norva {

namespace {

// libsodium's own generator opens its source inside sodium_init and aborts when
// it cannot; this one draws from the system source on demand. libsodium's
// contract for randombytes_buf has no failure path, so a failing draw there
// still ends in sodium_misuse; our code draws through os_random instead.
const char* rng_name() { return "norva-os"; }

void rng_buf(void* buf, size_t size) {
    if (size == 0) return;
    if (!sys::os_random_fill({static_cast<uint8_t*>(buf), size})) sodium_misuse();
}

uint32_t rng_random() {
    uint32_t v = 0;
    rng_buf(&v, sizeof v);
    return v;
}

randombytes_implementation g_rng = {
    rng_name,
    rng_random,
    nullptr,  // stir: nothing to reseed
    nullptr,  // uniform: libsodium's generic rejection sampling over random()
    rng_buf,
    nullptr,  // close
};

bool init_sodium() noexcept {
    randombytes_set_implementation(&g_rng);
    return sodium_init() >= 0;
}

}  // namespace

bool ensure_sodium() noexcept {
    static const bool ok = init_sodium();
    return ok;
}

// sodium_memcmp and sodium_memzero do not depend on sodium_init.
bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace norva
