// Session messages as they come from a peer.
#include "message_round_trip.hpp"
#include "proto/session_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace norva;
    fuzz::check_round_trip(fuzz::bytes(data, size), decode_session_message, encode_session_message,
                           session_message_debug);
    return 0;
}
