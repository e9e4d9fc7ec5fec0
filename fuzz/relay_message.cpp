// Relay messages as they come from the relay.
#include "message_round_trip.hpp"
#include "proto/relay_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace norva;
    fuzz::check_round_trip(fuzz::bytes(data, size), decode_relay_message, encode_relay_message, relay_message_debug);
    return 0;
}
