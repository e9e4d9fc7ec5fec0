// The property both message sets share: decoding fails only with an error,
// and a decoded message encodes and decodes again to the same message.
#pragma once

#include "fuzz_support.hpp"

namespace norva::fuzz {

template <class Decode, class Encode, class Debug>
void check_round_trip(std::span<const uint8_t> in, Decode decode, Encode encode, Debug debug) {
    auto msg = decode(in);
    if (!msg) return;
    (void)debug(*msg);
    auto encoded = encode(*msg);
    check(encoded.has_value(), "a decoded message encodes");
    check(encoded->size() <= in.size(), "re-encoding is never longer than the input");
    auto again = decode(*encoded);
    check(again.has_value(), "an encoded message decodes");
    // Compared as bytes: a NaN float is not equal to itself.
    auto twice = encode(*again);
    check(twice.has_value() && *twice == *encoded, "message round trip");
}

}  // namespace norva::fuzz
