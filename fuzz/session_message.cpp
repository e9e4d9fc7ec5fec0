// Session messages as they come from a peer: decoding never fails in any
// other way than with an error, and what decodes encodes and decodes again to
// the same message.
#include "fuzz_support.hpp"
#include "proto/session_messages.hpp"

using namespace norva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto msg = decode_session_message(fuzz::bytes(data, size));
    if (!msg) return 0;
    (void)session_message_debug(*msg);
    auto encoded = encode_session_message(*msg);
    fuzz::check(encoded.has_value(), "a decoded session message encodes");
    auto again = decode_session_message(*encoded);
    fuzz::check(again.has_value(), "an encoded session message decodes");
    // NaN floats compare unequal to themselves: compare the bytes instead.
    auto twice = encode_session_message(*again);
    fuzz::check(twice.has_value() && *twice == *encoded, "session message round trip");
    fuzz::check(encoded->size() <= size, "re-encoding is never longer than the input");
    return 0;
}
