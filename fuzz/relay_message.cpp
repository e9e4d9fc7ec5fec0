// Relay messages as they come from the relay: decoding never fails in any
// other way than with an error, and what decodes encodes and decodes again to
// the same message.
#include "fuzz_support.hpp"
#include "proto/relay_messages.hpp"

using namespace norva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto msg = decode_relay_message(fuzz::bytes(data, size));
    if (!msg) return 0;
    (void)relay_message_debug(*msg);
    auto encoded = encode_relay_message(*msg);
    fuzz::check(encoded.has_value(), "a decoded relay message encodes");
    auto again = decode_relay_message(*encoded);
    fuzz::check(again.has_value(), "an encoded relay message decodes");
    fuzz::check(*again == *msg, "relay message round trip");
    fuzz::check(encoded->size() <= size, "re-encoding is never longer than the input");
    return 0;
}
