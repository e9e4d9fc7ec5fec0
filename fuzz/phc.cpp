// PHC strings as a host's prefix or a stored hash: parsing never fails in any
// other way than with an error, and the prefix of a computed hash gives that
// hash back. Argon2 runs only for cheap parameters; the limits on costly
// ones have tests of their own.
#include <charconv>
#include <optional>

#include "fuzz_support.hpp"
#include "proto/password.hpp"

using namespace norva;

namespace {

// The value of "<name>=" in the text, when it is a plain number.
std::optional<uint64_t> param(std::string_view s, std::string_view name) {
    const std::string key = std::string(name) + "=";
    for (size_t at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1)) {
        if (at > 0 && s[at - 1] != '$' && s[at - 1] != ',') continue;
        uint64_t v = 0;
        const char* begin = s.data() + at + key.size();
        if (std::from_chars(begin, s.data() + s.size(), v).ec == std::errc()) return v;
    }
    return std::nullopt;
}

bool cheap(std::string_view prefix) {
    const auto m = param(prefix, "m"), t = param(prefix, "t"), p = param(prefix, "p");
    return m && t && p && *m <= 64 && *t <= 2 && *p <= 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view s = fuzz::text(data, size);
    auto prefix = phc_prefix_from_hash(s);
    if (!cheap(s)) return 0;
    auto hashed = hash_with_phc_prefix("pw", prefix ? std::string_view(*prefix) : s);
    if (!hashed) return 0;
    // A prefix carries no output length: only 32-byte hashes (43 characters)
    // come back from their prefix.
    if (hashed->size() - hashed->rfind('$') - 1 != 43) return 0;
    auto again = phc_prefix_from_hash(*hashed);
    fuzz::check(again.has_value(), "a computed hash has a prefix");
    fuzz::check(hash_with_phc_prefix("pw", *again).value_or("") == *hashed, "hash, prefix, hash round trip");
    return 0;
}
